// Small URL texts: where a URL points, and percent-encoding of the values a
// client places into a path segment, a query or a form body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::http {

// The URL's host is this machine: "localhost" (any case), an IPv4 address
// in 127.0.0.0/8, ::1 or an IPv4-mapped 127.x address. A URL without
// "scheme://" is not.
bool is_loopback_url(std::string_view url);

// The URL's scheme in lower case ("http"), or empty when it has none.
std::string url_scheme(std::string_view url);

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX, so the
// value stays one path segment or one query value whatever it holds.
std::string percent_encode(std::string_view value);

// application/x-www-form-urlencoded: as percent_encode, but a blank is "+".
std::string form_encode(std::string_view value);

// The parts of an absolute URL as libcurl's parser reads them (host as
// written, IPv6 in brackets; query and fragment without "?"/"#"; `url` the
// parser's serialised form).
struct UrlParts {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;
};

// nullopt (and the parser's message in `error`) when `url` is not an
// absolute URL.
std::optional<UrlParts> parse_url(std::string_view url, std::string* error = nullptr);

// `url` as written with `pairs` (already encoded) after its query ("?" or
// "&"), the fragment kept at the end; nullopt when `url` does not parse.
std::optional<std::string> url_with_query(std::string_view url, std::string_view pairs);

}  // namespace kestrune::http
