#include "http/utf8.h"

#include <fmt/format.h>

namespace kestrune::http {

namespace {

// Length of the valid sequence starting at text[i]; 0 with `bad_len` set to
// the length of the maximal invalid prefix (at least 1), or with `cut` set
// when the text ends inside an otherwise valid prefix.
size_t sequence_at(std::string_view text, size_t i, size_t& bad_len, bool& cut) {
  auto b0 = static_cast<unsigned char>(text[i]);
  cut = false;
  bad_len = 1;
  if (b0 < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) {
      cut = true;
      return 0;
    }
    auto b = static_cast<unsigned char>(text[i + k]);
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      bad_len = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::string Utf8Fault::describe() const {
  if (length) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *length, index);
  return fmt::format("incomplete utf-8 byte sequence from index {}", index);
}

std::optional<Utf8Fault> check_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      __builtin_memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad_len;
    bool cut;
    size_t len = sequence_at(text, i, bad_len, cut);
    if (len == 0) {
      Utf8Fault f;
      f.index = i;
      if (!cut) f.length = bad_len;
      return f;
    }
    i += len;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view text) {
  if (!check_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    size_t bad_len;
    bool cut;
    size_t len = sequence_at(text, i, bad_len, cut);
    if (len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += cut ? text.size() - i : bad_len;
    }
  }
  return out;
}

}  // namespace kestrune::http
