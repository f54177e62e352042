/*
 * A middleware layer that logs each request's start and finish at debug level, with method,
 * target, latency and status. It adds an error line when the status is 500 or above.
 */
#include "api/trace.h"

#include <fmt/format.h>

#include <chrono>

#include "log/log.h"

namespace kestrune::api {

namespace {

constexpr std::string_view kTraceLogTarget = "kestrune_api::trace";

async::Task<Response> trace(Request request, Handler next) {
  auto start = std::chrono::steady_clock::now();
  // These are copied before the request is moved into next, because the later log lines still need
  // them.
  std::string method = request.method;
  std::string uri = request.target();
  log::debug(kTraceLogTarget, "started processing request", {{"method", method}, {"uri", uri}});
  Response response = co_await next(std::move(request));
  // The steady clock is truncated to whole milliseconds, so 1.9 ms logs as "1 ms".
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string latency_text = fmt::format("{} ms", latency.count());
  log::debug(kTraceLogTarget, "finished processing request",
             {{"method", method}, {"uri", uri}, {"latency", latency_text}, {"status", response.status}});
  if (response.status >= 500) {
    log::error(kTraceLogTarget, "response failed",
               {{"method", method},
                {"uri", uri},
                {"classification", fmt::format("Status code: {}", response.status)},
                {"latency", latency_text}});
  }
  co_return response;
}

}  // namespace

Layer trace_layer() { return &trace; }

}  // namespace kestrune::api
