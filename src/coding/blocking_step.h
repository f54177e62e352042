// File-system steps of the coding layer on the runtime's blocking pool.
// Internal to the coding module.
#pragma once

#include <filesystem>
#include <type_traits>
#include <utility>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "coding/coding_error.h"

namespace kestrune::coding::detail {

// Runs `fn` on the blocking pool and yields its result. A CodingError it
// throws passes unchanged; anything else escaping the task means the task
// itself failed, reported as Io at `path` with "background task failed".
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> blocking_step(std::filesystem::path path, F fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await async::run_blocking(std::move(fn));
      co_return;
    } else {
      co_return co_await async::run_blocking(std::move(fn));
    }
  } catch (const CodingError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  throw CodingError::io(std::move(path), OsError::background_task_failed());
}

}  // namespace kestrune::coding::detail
