/*
 * Helpers the platform adapters share: the debug text and stub answer for a reply, a
 * case-insensitive header lookup, the current Unix second, and the byte comparison, signed decimal
 * parser and time-window test used by signature checks.
 */
#include "im_gateway/provider.h"

#include <charconv>
#include <chrono>
#include <limits>

#include "log/log.h"
#include "types/error.h"

namespace kestrune::im_gateway {

std::string debug_form(const OutgoingReply& reply) {
  return "OutgoingReply { conversation_id: " + types::debug_quote(reply.conversation_id) +
         ", text: " + types::debug_quote(reply.text) + " }";
}

types::Json stub_reply(std::string_view target, std::string_view message, const OutgoingReply& reply) {
  log::debug(target, message, {{"out", debug_form(reply)}});
  types::Json stubbed = types::Json::object();
  stubbed["status"] = "stubbed";
  return stubbed;
}

namespace {
// Folds only A-Z; every other byte, non-ASCII included, compares as it is.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The first match wins, so the later values of a repeated header are never returned.
    if (ascii_equal_folded(n, name)) return v;
  }
  return std::nullopt;
}

int64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR-ing each byte's XOR into diff makes the loop run the full length whatever differs; only a
  // length mismatch returns early.
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

// Worked cases: "+12" gives 12 and "-7" gives -7, while "", "++1", "+-7", "-" and "1a" give none,
// and "9223372036854775808" fails in from_chars as out of range.
std::optional<int64_t> parse_signed_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  // from_chars reads "-" itself; "+" is taken off above.
  if (digits.front() == '-' && digits.size() == 1) return std::nullopt;
  for (size_t i = digits.front() == '-' ? 1 : 0; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
  }
  // The digit loop lets a leading "-" through even after a stripped "+", so "+-7" is turned away
  // here.
  if (text.front() == '+' && digits.front() == '-') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool within_window(int64_t a, int64_t b, uint64_t limit) {
  // Subtracting as unsigned keeps the gap exact: a = INT64_MAX and b = INT64_MIN give 2^64 - 1,
  // which still fits in uint64_t.
  uint64_t diff = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                         : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return diff <= limit;
}

}  // namespace kestrune::im_gateway
