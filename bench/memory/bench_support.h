// A migrated store in a directory of its own for the memory benchmarks, and
// the one runtime they drive coroutines on.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "async/runtime.h"
#include "storage/db.h"
#include "storage/migrate.h"

namespace kestrune::memory_bench {

inline async::Runtime& runtime() {
  static auto* rt = new async::Runtime(async::RuntimeOptions{2, 2});
  return *rt;
}

// A fresh migrated store file named `name` under the process's bench directory.
inline std::string fresh_store(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("kestrune-memory-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / name).string();
  std::filesystem::remove(file);
  auto pool = storage::open_store_blocking(file, 1);
  storage::run_migrations_blocking(pool);
  return file;
}

}  // namespace kestrune::memory_bench
