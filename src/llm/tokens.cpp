/*
 * Estimates tokens by counting code points and charging a quarter of each field, rounded up, plus
 * a fixed 4 per message. Every addition saturates instead of wrapping.
 */
#include "llm/tokens.h"

#include <limits>
#include <string_view>

namespace kestrune::llm {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Saturates instead of wrapping: add(kMax - 1, 5) returns kMax.
uint64_t add(uint64_t a, uint64_t b) noexcept { return b > kMax - a ? kMax : a + b; }

// Code points of a UTF-8 text: every byte that does not continue a sequence.
uint64_t code_points(std::string_view text) noexcept {
  uint64_t n = 0;
  // Only continuation bytes are skipped, so "é" (0xC3 0xA9) counts as one code point.
  for (unsigned char c : text) n += (c & 0xC0u) != 0x80u;
  return n;
}

uint64_t quarter_up(std::string_view text) noexcept {
  uint64_t c = code_points(text);
  // Rounds up: 5 code points give 1 + 1 = 2, while 8 give exactly 2, so a message whose content is
  // "hello" costs 4 + 2 = 6.
  return c / 4 + (c % 4 != 0);
}

}  // namespace

uint64_t estimate_tokens(std::span<const types::Message> messages) noexcept {
  uint64_t total = 0;
  for (const auto& m : messages) {
    total = add(total, 4);
    total = add(total, quarter_up(m.content));
    for (const auto& call : m.tool_calls) {
      total = add(total, quarter_up(call.name));
      total = add(total, quarter_up(call.arguments));
    }
    if (m.tool_call_id) total = add(total, quarter_up(*m.tool_call_id));
  }
  return total;
}

}  // namespace kestrune::llm
