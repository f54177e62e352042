/*
 * Decides whether a request that may change data can proceed, given its Origin header.
 * check_origin admits safe methods and requests without Origin, and refuses several Origin fields.
 * Otherwise it tries the CORS policy and then is_own_origin. That function parses the origin's
 * scheme, host and port with read_host_and_port and compares them with the request's single Host
 * field and with the local address and port the connection reached. origin_check_layer shares one
 * immutable policy among the coroutines of refuse_foreign_origin, which answers 403 or hands the
 * request on.
 */
#include "web/origin_check.h"

#include <memory>
#include <optional>

#include "web/net_text.h"

namespace kestrune::web {

namespace {

struct HostAndPort {
  std::string_view host;  // IPv6 without its brackets
  uint32_t port = 0;
};

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// At most five digits keep the value below 100000, so the sum cannot overflow before the 65535
// check; leading zeros such as "080" are accepted.
std::optional<uint32_t> read_authority_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// "host", "host:port" or "[v6]:port", nothing else (no user part, path or
// blank); `default_port` when the port is left out.
std::optional<HostAndPort> read_host_and_port(std::string_view authority, uint32_t default_port) {
  // On every failure the whole authority is rejected, never trimmed.
  HostAndPort out;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:8080" gives host "::1" and rest ":8080". rest keeps its colon in both branches, so a
    // single check below handles both forms.
    out.host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host) {
    if (c <= ' ' || c > '~' || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']') {
      return std::nullopt;
    }
  }
  if (rest.empty()) {
    out.port = default_port;
    return out;
  }
  // Text after "]" must start with ":", so "[::1]x" fails.
  if (rest.front() != ':') return std::nullopt;
  auto port = read_authority_port(rest.substr(1));
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

bool same_origin_host(std::string_view a, std::string_view b) {
  // Names match without regard to case, and addresses in any text form, so "::1" and
  // "0:0:0:0:0:0:0:1" match.
  return same_ignoring_case(a, b) || same_ip_address(a, b);
}

// The origin's host and port equal the request's Host, or name the address
// and port the connection reached.
bool is_own_origin(std::string_view origin, const Request& request) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  const bool http = same_ignoring_case(scheme, "http");
  if (!http && !same_ignoring_case(scheme, "https")) return false;
  auto own = read_host_and_port(origin.substr(sep + 3), http ? 80 : 443);
  if (!own) return false;

  auto hosts = request.headers.get_all("host");
  if (hosts.size() == 1) {
    auto addressed = read_host_and_port(hosts.front(), http ? 80 : 443);
    if (addressed && addressed->port == own->port && same_origin_host(addressed->host, own->host)) return true;
  }
  if (http && request.local_port != 0 && own->port == request.local_port) {
    if (same_ignoring_case(own->host, "localhost")) return true;
    if (!request.local_address.empty() && same_ip_address(own->host, request.local_address)) return true;
  }
  return false;
}

async::Task<Response> refuse_foreign_origin(std::shared_ptr<const CorsOriginPolicy> policy, Request request,
                                            Handler next) {
  if (check_origin(request, *policy) == OriginVerdict::Refused) {
    co_return Response::text(403,
                             "Forbidden: cross-site request refused. A request that changes data must come from this "
                             "server's own pages, an origin listed in KESTRUNE_CORS_ALLOWED_ORIGINS, or a client "
                             "that sends no Origin header.");
  }
  co_return co_await next(std::move(request));
}

}  // namespace

bool is_safe_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

OriginVerdict check_origin(const Request& request, const CorsOriginPolicy& policy) {
  // Safe methods and requests without Origin pass before any header text is parsed.
  if (is_safe_method(request.method)) return OriginVerdict::Admitted;
  auto origins = request.headers.get_all("origin");
  if (origins.empty()) return OriginVerdict::Admitted;
  // Two Origin fields are refused even when each alone would be trusted.
  if (origins.size() != 1) return OriginVerdict::Refused;
  std::string_view origin = origins.front();
  if (cors_admits(policy, origin)) return OriginVerdict::Admitted;
  // The policy sees the origin before this byte check. An origin such as "null" has no "://", so
  // it is refused here unless the policy admits it.
  if (is_visible_ascii(origin) && is_own_origin(origin, request)) return OriginVerdict::Admitted;
  return OriginVerdict::Refused;
}

Layer origin_check_layer(CorsOriginPolicy policy) {
  // The policy is stored once and shared by every request's coroutine through the captured
  // pointer.
  auto shared = std::make_shared<const CorsOriginPolicy>(std::move(policy));
  return [shared](Request request, Handler next) {
    return refuse_foreign_origin(shared, std::move(request), std::move(next));
  };
}

}  // namespace kestrune::web
