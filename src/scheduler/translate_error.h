// Translating one component's errors into another's at an await.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestrune::scheduler {

// Awaits `work`; an exception of type From that it throws is replaced by
// `translate(e)`. Everything else (cancellation included) passes unchanged.
// `translate` is a plain function: a lambda written inside a co_await
// expression is destroyed twice by g++ 12.
template <typename From, typename T, typename To>
boost::asio::awaitable<T> translate_error(boost::asio::awaitable<T> work, To (*translate)(const From&)) {
  std::optional<To> failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(work);
      co_return;
    } catch (const From& e) {
      failure.emplace(translate(e));
    }
    throw std::move(*failure);
  } else {
    std::optional<T> out;
    try {
      out.emplace(co_await std::move(work));
    } catch (const From& e) {
      failure.emplace(translate(e));
    }
    if (failure) throw std::move(*failure);
    co_return std::move(*out);
  }
}

}  // namespace kestrune::scheduler
