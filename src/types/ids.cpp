/*
 * Makes identifiers and UUIDs from the operating system's random source, which `os_random_bytes`
 * reads for every random value here. Version-4 bytes are random with the version and variant bits
 * forced, version-5 bytes come from a SHA-1 digest through OpenSSL, and version-7 bytes combine
 * the clock with a process-wide last value kept under a mutex so that each new value sorts after
 * the one before. `hex_lower` gives the text of all of them. Two parsers read the text back: a
 * strict hyphenated one and one that accepts every standard form with a reason on failure.
 */
#include "types/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace kestrune::types {

// getrandom may return fewer bytes than asked, so the loop advances through the buffer until all
// `n` are filled; EINTR retries and any other failure aborts.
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
  // High nibble of byte 6 becomes 4 (the version); the top two bits of byte 8 become 10 (the RFC
  // variant).
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

// Two digits per byte, high nibble first: 0xA5 gives "a5".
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

// The 32 digits are cut at 8, 12, 16 and 20, giving 36 characters.
std::string uuid_to_string(const std::array<uint8_t, 16>& b) {
  std::string h = hex_lower(b.data(), b.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string new_uuid_v4() { return uuid_to_string(random_uuid_bytes()); }

namespace {

// The 74 bits after the time (12 of rand_a, 62 of rand_b), as one number
// split over two words: hi holds the upper 10 bits, lo the lower 64.
struct V7Random {
  uint64_t hi = 0;  // < 2^10
  uint64_t lo = 0;
};

// Shared by every caller; last_ms and last describe the value handed out most recently, which the
// next call must exceed.
struct V7State {
  std::mutex mu;
  uint64_t last_ms = 0;
  V7Random last{};
};

V7State& v7_state() {
  static V7State s;
  return s;
}

}  // namespace

std::array<uint8_t, 16> new_uuid_v7_bytes() {
  // Masked to the 48 bits the UUID's time field holds.
  uint64_t now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()) &
                    0xFFFF'FFFF'FFFFull;
  // Drawn before the lock is taken, so the system call never runs while other threads wait.
  uint64_t rnd[2];
  os_random_bytes(rnd, sizeof rnd);

  uint64_t ms;
  V7Random r;
  {
    auto& s = v7_state();
    std::lock_guard lock(s.mu);
    if (now_ms > s.last_ms) {
      ms = now_ms;
      // A fresh value leaves the top bit clear, so the steps that follow in
      // the same millisecond have room.
      r.hi = rnd[0] & 0x1FF;
      r.lo = rnd[1];
    } else {
      // Same millisecond, or the clock went back: step forward from the last
      // value by 1..2^32.
      ms = s.last_ms;
      // The upper 32 bits of rnd[0] give 0..2^32-1, so the step is 1..2^32 and never zero.
      uint64_t step = (rnd[0] >> 32) + 1;
      r = s.last;
      uint64_t lo = r.lo + step;
      // A wrap of lo carries into hi: lo = 2^64-1 plus step 1 gives lo 0 and hi + 1.
      if (lo < r.lo) ++r.hi;
      r.lo = lo;
      if (r.hi >= 1024) {  // the random field ran over: borrow the next millisecond
        ++ms;
        // The borrowed millisecond may lie ahead of the clock; it is stored as last_ms, so later
        // calls keep stepping from it until the clock passes it.
        r.hi = rnd[0] & 0x1FF;
        r.lo = rnd[1];
      }
    }
    s.last_ms = ms;
    s.last = r;
  }

  // 74 bits = rand_a (12 bits: hi's 10 and lo's top 2) + rand_b (lo's low 62).
  uint16_t rand_a = static_cast<uint16_t>((r.hi << 2) | (r.lo >> 62));
  uint64_t rand_b = r.lo & 0x3FFF'FFFF'FFFF'FFFFull;
  std::array<uint8_t, 16> b{};
  // The 48-bit time goes big-endian into bytes 0..5: i = 0 shifts by 40, i = 5 by 15.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  // Version 7 takes the high nibble; below it go the top 4 of rand_a's 12 bits.
  b[6] = static_cast<uint8_t>(0x70 | (rand_a >> 8));
  b[7] = static_cast<uint8_t>(rand_a);
  // Variant bits 10, then rand_b's top 6 bits; bytes 9..15 take its remaining 56 bits big-endian.
  b[8] = static_cast<uint8_t>(0x80 | (rand_b >> 56));
  for (int i = 9; i < 16; ++i) b[i] = static_cast<uint8_t>(rand_b >> (8 * (15 - i)));
  return b;
}

std::string new_uuid_v7() { return uuid_to_string(new_uuid_v7_bytes()); }

// `out` is filled as the digits are read, so a false return can leave it partly written.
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
    // Each group has an even number of digits, so a pair never straddles a hyphen and i + 1 stays
    // below 36.
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

namespace {

int uuid_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, with hyphens exactly after digits 8, 12, 16 and 20
// when `hyphenated`.
std::optional<std::array<uint8_t, 16>> parse_digits(std::string_view s, bool hyphenated, std::string& error) {
  std::array<uint8_t, 16> out{};
  size_t digit = 0;
  // The caller passes only 36 (hyphenated) or 32 characters, so exactly 32 digits fill the 16
  // bytes; positions in errors are 1-based.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') {
        error = fmt::format("invalid group layout: expected `-` at {}", i + 1);
        return std::nullopt;
      }
      continue;
    }
    int v = uuid_hex_value(c);
    if (v < 0) {
      error = fmt::format("invalid character: expected [0-9a-fA-F], found `{}` at {}", c, i + 1);
      return std::nullopt;
    }
    // An even digit starts a byte as its high nibble; the odd one that follows ORs in the low
    // nibble.
    if (digit % 2 == 0) out[digit / 2] = static_cast<uint8_t>(v << 4);
    else out[digit / 2] |= static_cast<uint8_t>(v);
    ++digit;
  }
  return out;
}

}  // namespace

std::optional<std::array<uint8_t, 16>> parse_uuid_text(std::string_view text, std::string& error) {
  std::string_view s = text;
  constexpr std::string_view kUrn = "urn:uuid:";
  // The prefix matches in any case; a match is cut off, and the braces check below also applies to
  // what remains.
  if (s.size() >= kUrn.size()) {
    bool urn = true;
    for (size_t i = 0; i < kUrn.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUrn[i]) urn = false;
    }
    if (urn) s.remove_prefix(kUrn.size());
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 36) return parse_digits(s, true, error);
  if (s.size() == 32) return parse_digits(s, false, error);
  // The length reported is that of the whole text as given, before any prefix or braces were
  // removed.
  error = fmt::format("invalid length: expected 32 hexadecimal digits (hyphenated, braced or as a URN), found {} bytes",
                      text.size());
  return std::nullopt;
}

// SHA-1 runs over the 16 namespace bytes followed by the name; only the first 16 of the 20 digest
// bytes are kept.
std::array<uint8_t, 16> uuid_v5(const std::array<uint8_t, 16>& name_space, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, name_space.data(), name_space.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || length < 16) {
    std::fprintf(stderr, "SHA-1 digest unavailable\n");
    std::abort();
  }
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), digest, out.size());
  // Version 5 in the high nibble of byte 6; variant 10 in the top bits of byte 8.
  out[6] = static_cast<uint8_t>((out[6] & 0x0f) | 0x50);
  out[8] = static_cast<uint8_t>((out[8] & 0x3f) | 0x80);
  return out;
}

}  // namespace kestrune::types
