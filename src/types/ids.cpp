#include "types/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrune::types {

void os_random_bytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", std::strerror(errno));
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::array<uint8_t, 16> random_uuid_bytes() {
  std::array<uint8_t, 16> b{};
  os_random_bytes(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string hex_lower(const void* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}

namespace {
std::string prefixed(std::string_view prefix) {
  auto b = random_uuid_bytes();
  std::string out(prefix);
  out += hex_lower(b.data(), b.size());
  return out;
}
}  // namespace

std::string new_session_id() { return prefixed("sess_"); }
std::string new_message_id() { return prefixed("msg_"); }
std::string new_provider_id() { return prefixed("prov_"); }
std::string new_mcp_server_id() { return prefixed("mcp_"); }
std::string new_user_id() { return prefixed("usr_"); }

std::string uuid_to_string(const std::array<uint8_t, 16>& b) {
  std::string h = hex_lower(b.data(), b.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string new_uuid_v4() { return uuid_to_string(random_uuid_bytes()); }

bool parse_uuid(std::string_view s, std::array<uint8_t, 16>& out) {
  if (s.size() != 36) return false;
  size_t j = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      ++i;
      continue;
    }
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

}  // namespace kestrune::types
