/*
 * URL text helpers that work on the string alone: is_loopback_url and url_scheme find parts by
 * searching for delimiters, and both encoders share encode, which keeps only unreserved bytes.
 */
#include "http/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace kestrune::http {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encode(std::string_view value, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      // Upper-case hex of each nibble: a blank without blank_as_plus becomes %20, and the byte
      // 0xC3 becomes %C3.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string host;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = authority.substr(close + 1);
    // After the closing bracket only a ":port" may follow; anything else makes the host
    // unreadable.
    if (!rest.empty() && !rest.starts_with(':')) return false;
    host = std::string(authority.substr(1, close - 1));
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  host = std::string(authority.substr(0, authority.find(':')));
  std::transform(host.begin(), host.end(), host.begin(), ascii_lower);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

std::string url_scheme(std::string_view url) {
  size_t colon = url.find(':');
  // The first colon ends the scheme, so "localhost:8080" yields "localhost".
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return {};
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
  return scheme;
}

std::string percent_encode(std::string_view value) { return encode(value, false); }

std::string form_encode(std::string_view value) { return encode(value, true); }

}  // namespace kestrune::http
