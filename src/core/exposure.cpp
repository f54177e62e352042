/*
 * Implements the loopback test and the start-up exposure check. The check throws the refusal text
 * unless owner auth, a loopback host or the opt-out switch allows the bind.
 */
#include "core/exposure.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "core/env_switches.h"
#include "types/error.h"

namespace kestrune::core {

bool is_loopback_host(std::string_view host) {
  // "localhost" is matched case-insensitively, length first. "localhost." or "LOCALHOST " fall
  // through to address parsing, which also rejects them.
  if (host.size() == 9) {
    bool same = true;
    for (size_t i = 0; i < 9 && same; ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == "localhost"[i];
    }
    if (same) return true;
  }
  // inet_pton needs a NUL-terminated text; one inside the host is no address.
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

std::string exposure_refusal(std::string_view host) {
  return fmt::format(
      "refusing to start: binding non-loopback host `{}` with owner auth DISABLED would expose the entire /v1 API "
      "to the network unauthenticated. Fix one of:\n"
      "  1) set auth.username + auth.password (KESTRUNE_AUTH__USERNAME / __PASSWORD), or\n"
      "  2) bind loopback (KESTRUNE_SERVER__HOST=127.0.0.1), or\n"
      "  3) (NOT recommended — only behind a trusted proxy) set KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK=1",
      host);
}

void check_exposure(std::string_view host, bool owner_auth_configured) {
  if (owner_auth_configured || is_loopback_host(host)) return;
  // The switch is read only when both earlier tests fail.
  if (allow_unauthenticated_nonloopback()) return;
  throw types::Error(exposure_refusal(host));
}

}  // namespace kestrune::core
