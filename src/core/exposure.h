// The rule against serving the API unauthenticated to the network: without
// owner credentials the server binds only a loopback host, unless the owner
// explicitly allows it (KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK).
#pragma once

#include <string>
#include <string_view>

namespace kestrune::core {

// On the host text exactly as configured (not trimmed): "localhost" in any
// letter case; a whole dotted IPv4 address in 127.0.0.0/8; the whole IPv6
// address ::1 without brackets. Everything else is not loopback: other
// names, 0.0.0.0, ::, "[::1]", "::ffff:127.0.0.1", "localhost.", the empty
// text.
bool is_loopback_host(std::string_view host);

// The refusal text for `host`.
std::string exposure_refusal(std::string_view host);

// Passes when owner authentication is configured, or the host is loopback,
// or allow_unauthenticated_nonloopback() (read only in that last case);
// otherwise throws types::Error with exposure_refusal(host).
void check_exposure(std::string_view host, bool owner_auth_configured);

}  // namespace kestrune::core
