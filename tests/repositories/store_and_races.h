// Fixtures of the loop, HOTL escalation and redaction rule store tests: a
// migrated store in a temporary directory, raw SQL on it, UUID and instant
// helpers, and a starting line for two racing operations.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <utility>

#include "storage/db.h"
#include "storage/repositories/uuid_blob.h"
#include "storage/support.h"
#include "store_common.h"
#include "types/ids.h"
#include "types/time.h"

namespace kestrune::storage::testing::races {

using testing::failure_of;

// A store with every migration applied, in a directory of its own.
class Store {
 public:
  explicit Store(uint32_t connections = 4) {
    std::filesystem::copy_file(migrated_template(), dir_.file("data.db"));
    PoolOptions options;
    options.max_connections = connections;
    pool_.emplace(open_store_blocking(dir_.file("data.db"), options));
  }
  const StorePool& pool() const { return *pool_; }

  // Runs statements that return nothing, bypassing the repositories.
  void exec(const std::string& sql) const {
    pool_->run_blocking_raw([&](Connection& c) { c.execute(sql); });
  }
  // As exec, with the CHECK constraints off: writes rows the schema refuses.
  void exec_unchecked(const std::string& sql) const {
    pool_->run_blocking_raw([&](Connection& c) {
      c.execute("PRAGMA ignore_check_constraints = ON");
      try {
        c.execute(sql);
      } catch (...) {
        c.execute("PRAGMA ignore_check_constraints = OFF");
        throw;
      }
      c.execute("PRAGMA ignore_check_constraints = OFF");
    });
  }
  // The first column of the first row as text, "NULL", or "<no row>".
  std::string text(const std::string& sql) const {
    return pool_->run_blocking_raw([&](Connection& c) {
      auto st = c.prepare(sql);
      if (!st.step()) return std::string("<no row>");
      if (st.is_null(0)) return std::string("NULL");
      return st.get_text(0);
    });
  }
  int64_t count(const std::string& sql) const {
    return pool_->run_blocking_raw([&](Connection& c) {
      auto st = c.prepare(sql);
      st.step_one();
      return st.get_int(0);
    });
  }

 private:
  TempDir dir_;
  std::optional<StorePool> pool_;
};

inline Uuid new_uuid() { return types::random_uuid_bytes(); }

// The SQL literal of a UUID's 16 bytes, X'...'.
inline std::string blob_literal(const Uuid& id) { return "X'" + types::hex_lower(id.data(), id.size()) + "'"; }

// 2025-03-01 at the given time of day, UTC.
inline types::Timestamp at(unsigned hour, unsigned minute, unsigned second, uint32_t nanos = 0) {
  return *types::Timestamp::from_civil(2025, 3, 1, hour, minute, second, nanos);
}

// Calls `a` and `b` on two threads released together and returns both
// results. Each call drives its own io_context (run_async); the store is
// shared.
template <typename A, typename B>
auto race(A a, B b) {
  std::latch start(2);
  auto run = [&start](auto fn) {
    start.arrive_and_wait();
    return fn();
  };
  auto fa = std::async(std::launch::async, run, std::move(a));
  auto fb = std::async(std::launch::async, run, std::move(b));
  auto ra = fa.get();
  auto rb = fb.get();
  return std::make_pair(std::move(ra), std::move(rb));
}

}  // namespace kestrune::storage::testing::races
