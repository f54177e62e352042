// Awaits a step and wraps anything it throws under a context message, the
// coroutine form of types::with_context.
#pragma once

#include <exception>
#include <string>

#include "async/awaitable.h"
#include "types/error.h"

namespace kestrune::core {

template <typename T>
async::Task<T> in_context(std::string context, async::Task<T> body) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  throw types::ContextError(std::move(context), failure);
}

}  // namespace kestrune::core
