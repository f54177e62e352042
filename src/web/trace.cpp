#include "web/trace.h"

#include <fmt/format.h>

#include <chrono>

#include "log/log.h"

namespace kestrune::web {

namespace {

constexpr std::string_view kTraceLogTarget = "kestrune_api::trace";

async::Task<Response> trace(Request request, Handler next) {
  const auto start = std::chrono::steady_clock::now();
  // The fields are built only for events that pass the filter: most runs log
  // neither, and this layer sees every request.
  const bool debug = log::enabled(kTraceLogTarget, log::Level::Debug);
  std::string method;
  std::string uri;
  if (debug || log::enabled(kTraceLogTarget, log::Level::Error)) {
    method = request.method;
    uri = request.target();
  }
  // A head checked before its body is traced only when it is answered there;
  // otherwise the whole request that follows is.
  const bool head_only = request.body_withheld;
  if (debug && !head_only) {
    log::write(kTraceLogTarget, log::Level::Debug, "started processing request", {{"method", method}, {"uri", uri}});
  }
  Response response = co_await next(std::move(request));
  if (head_only && response.status == 100) co_return response;
  auto latency = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return fmt::format("{} ms", ms.count());
  };
  if (debug) {
    log::write(kTraceLogTarget, log::Level::Debug, "finished processing request",
               {{"method", method}, {"uri", uri}, {"latency", latency()}, {"status", response.status}});
  }
  if (response.status >= 500) {
    log::error(kTraceLogTarget, "response failed",
               {{"method", method},
                {"uri", uri},
                {"classification", fmt::format("Status code: {}", response.status)},
                {"latency", latency()}});
  }
  co_return response;
}

}  // namespace

Layer trace_layer() { return &trace; }

}  // namespace kestrune::web
