/*
 * Guards requests by their Host header. check_host sorts the header against the loopback names and
 * the optional bound address. host_check_layer wraps that in a Layer whose coroutine answers 400
 * or 403, or passes the unchanged request to the next handler.
 */
#include "web/host_check.h"

#include <memory>

#include "web/net_text.h"

namespace kestrune::web {

namespace {

async::Task<Response> host_check(std::shared_ptr<const std::optional<std::string>> bound, Request request,
                                 Handler next) {
  switch (check_host(request, *bound)) {
    case HostVerdict::Missing:
      co_return Response::text(400, "missing or unreadable Host header");
    case HostVerdict::Refused:
      co_return Response::text(403, "Host not allowed: this server answers only requests addressed to it");
    case HostVerdict::Admitted:
      break;
  }
  co_return co_await next(std::move(request));
}

}  // namespace

HostVerdict check_host(const Request& request, const std::optional<std::string>& bound_address) {
  auto values = request.headers.get_all("host");
  // Exactly one Host field is needed. Two fields, even equal ones, count as Missing, as does any
  // byte outside visible ASCII and tab.
  if (values.size() != 1 || values.front().empty() || !is_visible_ascii(values.front())) return HostVerdict::Missing;
  std::string_view host = host_of_authority(values.front());
  // A Host such as ":8080" or "[]" leaves an empty host part.
  if (host.empty()) return HostVerdict::Missing;
  if (is_loopback_host_name(host)) return HostVerdict::Admitted;
  if (bound_address && same_ip_address(host, *bound_address)) return HostVerdict::Admitted;
  return HostVerdict::Refused;
}

Layer host_check_layer(std::optional<std::string> bound_address) {
  // The bound address is stored once and shared by every request's coroutine through the captured
  // pointer.
  auto bound = std::make_shared<const std::optional<std::string>>(std::move(bound_address));
  return [bound](Request request, Handler next) { return host_check(bound, std::move(request), std::move(next)); };
}

}  // namespace kestrune::web
