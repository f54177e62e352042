// Fixtures of the HOTL tests: a migrated store (the repository tests'
// Store), captured log lines, and a way to run a coroutine to its end.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "repositories/fixture_repo8.h"
#include "repositories/fixture_repo9.h"
#include "storage/support.h"

namespace kestrune::hotl::testing {

using storage::testing::run_async;
using storage::testing::TempDir;
using storage::testing::repo9::blob_literal;
using storage::testing::repo9::race;
using storage::testing::repo9::Store;
using storage::testing_repo8::LogCapture;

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
