// Small fixtures shared by the store's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "storage/scoped_fixtures.h"

namespace kestrune::storage::testing {

template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

// Runs a coroutine to completion on an io_context driven by `threads`
// threads and returns its result (or rethrows its exception). Returns once
// everything the coroutine spawned on the context has finished too.
template <typename T>
T run_async(boost::asio::awaitable<T> aw, int threads = 1) {
  boost::asio::io_context io(threads);
  auto run = [&io, threads](auto fut) {
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    return fut.get();
  };
  if constexpr (std::is_void_v<T>) {
    run(boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future));
  } else {
    // use_future needs a default-constructible result.
    return std::move(*run(boost::asio::co_spawn(io, as_optional(std::move(aw)), boost::asio::use_future)));
  }
}

}  // namespace kestrune::storage::testing
