// Driving the API router from a fuzz target.
#pragma once

#include "fuzz_async.h"
#include "web/router.h"

// Answers one request and reads a streamed body to its end (into `body`).
inline kestrune::asio::awaitable<kestrune::web::Response> fuzz_answer(const kestrune::web::Router& router,
                                                                      kestrune::web::Request request) {
  kestrune::web::Response response = co_await router.handle(std::move(request));
  if (response.stream) {
    while (auto chunk = co_await response.stream->chunks().recv()) response.body += *chunk;
    response.stream.reset();
  }
  co_return response;
}
