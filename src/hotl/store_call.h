// Internal: runs one store job and reports its failures in a component's
// own error type.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/awaitable.h"
#include "storage/db.h"

namespace kestrune::hotl {

// Runs `fn` on a pooled connection. An `E` the job throws passes as it is;
// a cancelled wait stays a cancellation; any other failure (the database
// layer's DbError, a pool that hands out no connection) becomes
// `E::backend(<its display text>)`.
template <typename E, typename F>
auto store_call(const storage::StorePool& pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&, storage::Connection&>> {
  try {
    co_return co_await pool.run_raw(std::move(fn));
  } catch (const E&) {
    throw;
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    throw E::backend(e.what());
  }
}

}  // namespace kestrune::hotl
