// Racing work against a CancellationToken.
//
//   std::optional<Chunk> c = co_await async::until_cancelled(token, stream.next());
//   if (!c) { /* cancelled */ }
//
// Unlike `a || b` from awaitable_operators, which keeps waiting for the other
// side when one side fails, the race ends as soon as either side ends: an
// exception from the work is rethrown at once, and cancelling the token
// cancels the work. A result the work produced in the same instant as the
// cancellation is still returned rather than lost.
//
// Include only where needed: this header pulls in Asio's parallel groups.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancellation.h"

namespace kestrune::async {

namespace detail {

template <typename T>
asio::awaitable<std::optional<T>> into_optional(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

inline asio::awaitable<bool> into_flag(asio::awaitable<void> work) {
  co_await std::move(work);
  co_return true;
}

template <typename R>
asio::awaitable<R> race_token(CancellationToken token, asio::awaitable<R> work) {
  if (token.is_cancelled()) co_return R{};
  auto ex = co_await asio::this_coro::executor;
  // Built outside the co_await expression: g++ 12 mishandles temporaries there.
  auto wait = token.wait();
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, std::move(wait), asio::deferred));
  auto [order, work_error, result, wait_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)wait_error;
  if (!work_error) co_return std::move(result);
  if (token.is_cancelled()) co_return R{};
  std::rethrow_exception(work_error);
}

}  // namespace detail

// Runs `work` until it ends or `token` is cancelled; nullopt when cancelled
// first. Rethrows what `work` throws.
template <typename T>
asio::awaitable<std::optional<T>> until_cancelled(CancellationToken token, asio::awaitable<T> work) {
  return detail::race_token<std::optional<T>>(token, detail::into_optional<T>(std::move(work)));
}

// As above for work without a value: true when it finished, false when cancelled first.
inline asio::awaitable<bool> until_cancelled(CancellationToken token, asio::awaitable<void> work) {
  return detail::race_token<bool>(token, detail::into_flag(std::move(work)));
}

}  // namespace kestrune::async
