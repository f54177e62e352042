// Awaits a store call and turns the store's own error type into the API
// error a route answers with; every other exception passes through.
#pragma once

#include <utility>

#include "web/error.h"
#include "web/router.h"

namespace kestrune::api {

template <typename StoreError, typename T, typename Map>
async::Task<T> answer_store_call(async::Task<T> op, Map to_api_error) {
  try {
    co_return co_await std::move(op);
  } catch (const StoreError& e) {
    throw to_api_error(e);
  }
}

}  // namespace kestrune::api
