/*
 * Parses and compares host texts. host_of_authority cuts the host out of an authority.
 * parse_strict_ipv4 and the inet_pton-based IPv6 parser turn address text into numbers, and
 * is_loopback_host_name and same_ip_address compare those numbers rather than the texts.
 */
#include "web/net_text.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace kestrune::web {

namespace {

std::optional<in6_addr> parse_ipv6(std::string_view s) {
  std::string text(s);
  // inet_pton reads a C string, so an embedded NUL would end the text early and "::1\0x" would
  // parse as ::1; such input is refused.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::nullopt;
  return addr;
}

// Only `a` is lowered, so `b` must already be lowercase, as "localhost" is.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    // Tab passes; DEL (0x7F) and every byte from 0x80 up fail.
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  }
  return true;
}

std::string_view host_of_authority(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    authority.remove_prefix(1);
    // "[::1]:8080" gives "::1"; "[::1" without a closing bracket also gives "::1".
    return authority.substr(0, authority.find(']'));
  }
  // "example.test:80" gives "example.test"; text without ":" comes back whole.
  return authority.substr(0, authority.find(':'));
}

std::optional<uint32_t> parse_strict_ipv4(std::string_view s) {
  uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t digits = 0;
    uint32_t value = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
      value = value * 10 + static_cast<uint32_t>(s[digits] - '0');
      ++digits;
      // Stopping at a fourth digit keeps value at most 9999, far from overflow.
      if (digits > 3) return std::nullopt;
    }
    // "01" and "256" fail here, while "0" passes.
    if (digits == 0 || (digits > 1 && s.front() == '0') || value > 255) return std::nullopt;
    out = (out << 8) | value;
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

bool is_loopback_host_name(std::string_view host) {
  if (equals_ignore_case(host, "localhost")) return true;
  if (auto v4 = parse_strict_ipv4(host)) return (*v4 >> 24) == 127;
  if (auto v6 = parse_ipv6(host)) return std::memcmp(&*v6, &in6addr_loopback, sizeof(in6_addr)) == 0;
  return false;
}

bool same_ip_address(std::string_view a, std::string_view b) {
  auto a4 = parse_strict_ipv4(a);
  auto b4 = parse_strict_ipv4(b);
  if (a4 || b4) return a4 && b4 && *a4 == *b4;
  auto a6 = parse_ipv6(a);
  auto b6 = parse_ipv6(b);
  return a6 && b6 && std::memcmp(&*a6, &*b6, sizeof(in6_addr)) == 0;
}

}  // namespace kestrune::web
