// Fixtures of the provider, token usage and MCP server store tests: a
// migrated store in a temporary directory, raw SQL on it, and captured log
// lines.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "storage/db.h"
#include "storage/support.h"
#include "store_common.h"

// A namespace of their own: other repository tests link into the same
// binary with fixtures of the same names.
namespace kestrune::storage::testing::log_capture {

using testing::run_async;
using testing::ScopedEnv;
using testing::TempDir;

// A store with every migration applied, in a directory of its own: a copy
// of the migrated template.
struct MigratedStore {
  TempDir dir;
  StorePool pool;
  MigratedStore() : pool(open_copy(dir)) {}

  static StorePool open_copy(const TempDir& dir) {
    std::filesystem::copy_file(migrated_template(), dir.file("data.db"));
    return open_store_blocking(dir.file("data.db"), 2);
  }

  // Runs statements that return nothing.
  void exec(const std::string& sql) const {
    pool.run_blocking([&](Connection& c) { c.execute(sql); });
  }
  // The first column of the first row as text: "NULL" for NULL, integers
  // in decimal.
  std::string text(const std::string& sql) const {
    return pool.run_blocking([&](Connection& c) -> std::string {
      auto st = c.prepare(sql);
      if (!st.step()) return "<no row>";
      switch (st.column_type(0)) {
        case ColumnType::Null: return "NULL";
        case ColumnType::Integer: return std::to_string(st.get_int(0));
        case ColumnType::Text: return st.get_text(0);
        default: return "<not text>";
      }
    });
  }
  int64_t count(const std::string& sql) const {
    return pool.run_blocking([&](Connection& c) {
      auto st = c.prepare(sql);
      st.step_one();
      return st.get_int(0);
    });
  }
};

// Captures every log line written while it lives (all levels).
class LogCapture {
 public:
  LogCapture() {
    log::set_filter("trace");
    log::set_capture(&LogCapture::add, this);
  }
  ~LogCapture() {
    log::set_capture(nullptr, nullptr);
    log::set_filter("info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  static void add(void* ctx, std::string_view line) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestrune::storage::testing::log_capture
