// The Host check of a loopback server that runs without owner
// authentication: a web page on another site could otherwise reach the API
// through a DNS name that resolves to 127.0.0.1 (DNS rebinding). Requests
// whose Host names anything but this machine are refused before any other
// layer or handler sees them.
//
// Serve applies it with Router::guard_layer over the whole assembled router
// (API, provider, branding and web UI routes; routes that check a token or
// signature of their own are marked self_guarded and pass), inside the
// security headers, only when owner authentication is off and the server is
// bound to a loopback address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/router.h"

namespace kestrune::web {

enum class HostVerdict { Admitted, Missing, Refused };

// Admits a Host whose host part (port ignored, IPv6 brackets removed) is
// "localhost" in any case, an IPv4 address in 127.0.0.0/8, ::1, or the
// address the server is bound to (`bound_address`: the IP address text, no
// port, no brackets). A missing, repeated, empty or unreadable
// Host is Missing; any other Refused.
HostVerdict check_host(const Request& request, const std::optional<std::string>& bound_address);

// 400 (Missing) or 403 (Refused), plain text; otherwise the request goes on.
Layer host_check_layer(std::optional<std::string> bound_address);

}  // namespace kestrune::web
