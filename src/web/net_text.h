// Host texts of HTTP headers (Origin, Host) and the loopback rule they share.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::web {

// Every byte in 0x20..0x7E, or a tab.
bool is_visible_ascii(std::string_view s);

// The host of an authority ("host", "host:port", "[v6]:port"): for "[" the
// text up to the first "]" (all of it without one), else up to the first
// ":". Whatever follows is ignored.
std::string_view host_of_authority(std::string_view authority);

// Dotted-decimal IPv4: four numbers 0..255 of one to three digits, no
// leading zeros, nothing else. The address in host byte order.
std::optional<uint32_t> parse_strict_ipv4(std::string_view s);

// "localhost" in any letter case, an IPv4 address in 127.0.0.0/8, or the
// IPv6 address ::1 (in any of its text forms, without brackets).
bool is_loopback_host_name(std::string_view host);

// Two IP address texts naming the same address (IPv4 strictly, IPv6 in any
// text form); false when either is no address.
bool same_ip_address(std::string_view a, std::string_view b);

}  // namespace kestrune::web
