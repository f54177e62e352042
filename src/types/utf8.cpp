/*
 * Decodes, checks, repairs, trims and encodes UTF-8 byte by byte. utf8_decode is the only decoder:
 * the length, validity, lossy and trim functions all treat its result of 0 as ill-formed. So one
 * set of rules applies everywhere: no overlong forms, no surrogates, nothing above U+10FFFF and no
 * cut-off tail.
 */
#include "types/utf8.h"

namespace kestrune::types {

size_t utf8_decode(std::string_view s, size_t i, uint32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t len;
  uint32_t min;
  // The lead byte sets the sequence length and the smallest code point that length may encode. A
  // continuation byte (10xxxxxx), or 0xF8 to 0xFF, as a lead byte fails here.
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // For example, C0 80 decodes to 0, but a 2-byte form needs at least 0x80, so this overlong form
  // is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

size_t utf8_sequence_length(std::string_view s, size_t i) {
  uint32_t cp = 0;
  return utf8_decode(s, i, cp);
}

size_t first_invalid_utf8(std::string_view s) {
  // Stops at the first sequence utf8_decode rejects. An empty string gives npos.
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    // Only the one byte is replaced, and decoding restarts at the next byte. So E2 82 followed by
    // 'A' gives one replacement for E2, one for 82, then 'A'.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_unicode_white_space(uint32_t cp) noexcept {
  // Besides ASCII white space, this set includes NEL, the no-break spaces and the ideographic
  // space.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  uint32_t cp = 0;
  while (!s.empty()) {
    size_t len = utf8_decode(s, 0, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to find the lead byte of the last sequence. If that
    // sequence is ill-formed or is not white space, trimming stops there.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (utf8_decode(s, start, cp) == 0 || !is_unicode_white_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Picks 1 to 4 bytes by the code point's range. For example, U+00E9 gives 0xC3 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace kestrune::types
