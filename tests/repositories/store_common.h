// What the store fixtures of the repository tests share: the migrated
// store every test store starts as a copy of, and the error an operation
// ends with.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "storage/error.h"
#include "storage/migrate.h"
#include "storage/support.h"

namespace kestrune::storage::testing {

// The file of a store with every migration applied. Migrating takes most
// of a test's time: it is done once per process, and every store starts as
// a copy of this one.
inline const std::string& migrated_template() {
  static TempDir dir;
  static const std::string file = [] {
    auto path = dir.file("template.db");
    auto pool = open_store_blocking(path, 1);
    run_migrations_blocking(pool);
    pool.run_blocking([](Connection& c) { c.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
    return path;
  }();
  return file;
}

// The StorageError an operation ends with, or nullopt when it succeeds.
template <typename T>
std::optional<StorageError> failure_of(boost::asio::awaitable<T> op) {
  try {
    run_async(std::move(op));
  } catch (const StorageError& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace kestrune::storage::testing
