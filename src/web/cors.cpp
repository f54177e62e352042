/*
 * Implements the CORS layer and the choice of origin policy declared in web/cors.h. cors_layer
 * wraps the policy in a shared pointer that every request's cors coroutine holds. The coroutine
 * reads the Origin header once, then either answers an OPTIONS request itself or awaits the next
 * handler. Either way, add_cors_headers asks cors_admits whether to echo the origin. The policy
 * comes from the environment through cors_origin_policy_from_value, which falls back to loopback
 * origins when the value is unset, not UTF-8 or blank.
 */
#include "web/cors.h"

#include <cstdlib>
#include <memory>

#include "log/log.h"
#include "types/utf8.h"
#include "web/net_text.h"

namespace kestrune::web {

namespace {

constexpr std::string_view kAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Rejects control bytes other than tab, so a configured origin can never put such bytes into a
// response header.
bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

void add_cors_headers(Response& response, const CorsOriginPolicy& policy, const std::optional<std::string>& origin) {
  if (origin && cors_admits(policy, *origin)) response.headers.set("access-control-allow-origin", *origin);
  // Vary is added even when the origin is not admitted, because the answer depends on the Origin
  // header in both cases.
  response.headers.add("vary", std::string(kVary));
}

async::Task<Response> cors(std::shared_ptr<const CorsOriginPolicy> policy, Request request, Handler next) {
  std::optional<std::string> origin;
  // The origin is copied out before the request is moved into next, because the request cannot be
  // read after the move.
  if (auto o = request.headers.get("origin")) origin = std::string(*o);
  // Preflight requests never reach the wrapped handler.
  if (request.method == "OPTIONS") {
    Response r = Response::empty(200);
    add_cors_headers(r, *policy, origin);
    r.headers.add("access-control-allow-methods", std::string(kAllowMethods));
    r.headers.add("access-control-allow-headers", "*");
    co_return r;
  }
  Response r = co_await next(std::move(request));
  add_cors_headers(r, *policy, origin);
  co_return r;
}

}  // namespace

bool is_loopback_origin(std::string_view origin) {
  if (!is_visible_ascii(origin)) return false;
  auto scheme_end = origin.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? origin : origin.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  return is_loopback_host_name(host_of_authority(authority));
}

CorsOriginPolicy cors_origin_policy_from_env() {
  const char* raw = std::getenv(std::string(kCorsOriginsEnv).c_str());
  return cors_origin_policy_from_value(raw ? std::optional<std::string>(raw) : std::nullopt);
}

CorsOriginPolicy cors_origin_policy_from_value(const std::optional<std::string>& raw) {
  if (!raw || !types::is_valid_utf8(*raw)) return CorsLoopbackOrigins{};
  if (types::trim_unicode_white_space(*raw).empty()) return CorsLoopbackOrigins{};
  CorsAllowList list;
  std::string_view rest = *raw;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = types::trim_unicode_white_space(rest.substr(0, comma));
    if (is_header_value(piece)) list.origins.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The loop breaks at the first "*", so the warning is logged once however many there are.
  for (const auto& o : list.origins) {
    if (o == "*") {
      log::warn("kestrune_api::routes",
                "KESTRUNE_CORS_ALLOWED_ORIGINS holds \"*\", which matches only an Origin header that is literally "
                "\"*\" (no wildcard); list the allowed origins instead");
      break;
    }
  }
  return list;
}

bool cors_admits(const CorsOriginPolicy& policy, std::string_view origin) {
  if (const auto* list = std::get_if<CorsAllowList>(&policy)) {
    for (const auto& o : list->origins) {
      if (o == origin) return true;
    }
    return false;
  }
  return is_loopback_origin(origin);
}

Layer cors_layer(CorsOriginPolicy policy) {
  auto shared = std::make_shared<const CorsOriginPolicy>(std::move(policy));
  // Coroutine parameters are copied into the frame, so each request keeps its own reference to the
  // policy across suspension.
  return [shared](Request request, Handler next) { return cors(shared, std::move(request), std::move(next)); };
}

}  // namespace kestrune::web
