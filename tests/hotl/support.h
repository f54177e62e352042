// Fixtures of the HOTL tests: a migrated store (the repository tests'
// Store), captured log lines, and a way to run a coroutine to its end.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "repositories/store_and_log_capture.h"
#include "repositories/store_and_races.h"
#include "storage/support.h"

namespace kestrune::hotl::testing {

using storage::testing::run_async;
using storage::testing::TempDir;
using storage::testing::races::blob_literal;
using storage::testing::races::race;
using storage::testing::races::Store;
using storage::testing::log_capture::LogCapture;

// The exception of type E an operation ends with, or nullopt when it
// succeeds.
template <typename E, typename T>
std::optional<E> failure_of(boost::asio::awaitable<T> op) {
  try {
    run_async(std::move(op));
  } catch (const E& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace kestrune::hotl::testing
