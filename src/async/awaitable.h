// The coroutine vocabulary every async module shares.
//
// Coroutines are `asio::awaitable<T>` running on an executor of the runtime's
// multi-threaded io_context. Code that awaits more than one operation at once
// (`a || b` from asio::experimental::awaitable_operators) must run on a strand:
// tasks started with spawn_task() and Runtime::run() always do.
#pragma once

#include <exception>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrune {
namespace asio = boost::asio;
}  // namespace kestrune

namespace kestrune::async {

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// True for the exception a cancelled wait throws
// (boost::system::system_error carrying asio::error::operation_aborted).
bool is_cancellation(const std::exception_ptr& e) noexcept;

}  // namespace kestrune::async
