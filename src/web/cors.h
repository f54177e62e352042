// Which web origins may call the API from a browser, and the CORS layer.
//
// The policy is chosen once, when the router is built: the explicit list of
// KESTRUNE_CORS_ALLOWED_ORIGINS (exact, byte-for-byte matches), or else any
// origin whose host is this machine (is_loopback_origin). The policy never
// refuses a request: an origin it does not admit only gets no
// Access-Control-Allow-Origin, so the browser withholds the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/router.h"

namespace kestrune::web {

inline constexpr std::string_view kCorsOriginsEnv = "KESTRUNE_CORS_ALLOWED_ORIGINS";

struct CorsAllowList {
  std::vector<std::string> origins;
};
struct CorsLoopbackOrigins {};

using CorsOriginPolicy = std::variant<CorsAllowList, CorsLoopbackOrigins>;

// True when the origin's host is "localhost" (any case), an IPv4 address in
// 127.0.0.0/8 or the IPv6 address ::1, whatever the scheme and port. Values
// with bytes outside visible ASCII (tab allowed) are never loopback.
bool is_loopback_origin(std::string_view origin);

// Reads KESTRUNE_CORS_ALLOWED_ORIGINS from the process environment.
CorsOriginPolicy cors_origin_policy_from_env();
// The policy for the variable's raw value (nullopt: unset). Unset, not UTF-8
// or blank: the loopback origins. Otherwise the comma-separated pieces,
// trimmed, that are valid header values; an empty list admits nothing. An
// entry "*" is no wildcard: it is kept as a literal and logged at WARN once.
CorsOriginPolicy cors_origin_policy_from_value(const std::optional<std::string>& raw);

bool cors_admits(const CorsOriginPolicy& policy, std::string_view origin);

// The API's CORS layer: answers every OPTIONS request itself (200, empty
// body, Allow-Origin when admitted, Allow-Methods
// "GET,POST,PUT,PATCH,DELETE,OPTIONS", Allow-Headers "*"); adds Allow-Origin
// to other responses when admitted; adds Vary "origin,
// access-control-request-method, access-control-request-headers" to both.
Layer cors_layer(CorsOriginPolicy policy);

}  // namespace kestrune::web
