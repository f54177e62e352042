// Driving the API router from a fuzz target.
#pragma once

#include "api/router.h"
#include "fuzz_async.h"

// Answers one request and reads a streamed body to its end (into `body`).
inline kestrune::asio::awaitable<kestrune::api::Response> fuzz_answer(const kestrune::api::Router& router,
                                                                       kestrune::api::Request request) {
  kestrune::api::Response response = co_await router.handle(std::move(request));
  if (response.stream) {
    while (auto chunk = co_await response.stream->chunks().recv()) response.body += *chunk;
    response.stream.reset();
  }
  co_return response;
}
