/*
 * Encodes bytes as base64 and decodes them strictly, in either alphabet, with or without padding.
 * Decoding first validates length, padding and characters, then packs sextets into bytes and
 * refuses leftover non-zero bits, so each byte string has one accepted text.
 */
#include "types/base64.h"

#include <fmt/format.h>

#include <cstdint>

namespace kestrune::types {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Letters and digits are shared; only positions 62 and 63 differ between the alphabets. "=" and
// any other character give -1.
int sextet(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const char* table = alphabet == Base64Alphabet::Standard ? kStandard : kUrl;
  if (c == table[62]) return 62;
  if (c == table[63]) return 63;
  return -1;
}

}  // namespace

std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* table = alphabet == Base64Alphabet::Standard ? kStandard : kUrl;
  std::string out;
  // The padded length; the unpadded form is never longer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes give 24 bits, read as four 6-bit indices.
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  size_t rest = bytes.size() - i;
  bool pad = padding == Base64Padding::Canonical;
  // One leftover byte gives two characters and two "="; two leftover bytes give three characters
  // and one "=".
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view in, Base64Alphabet alphabet, Base64Padding padding,
                                         std::string& out) {
  size_t data_len = in.size();
  if (padding == Base64Padding::Canonical) {
    if (in.size() % 4 != 0) return fmt::format("invalid length {}", in.size());
    while (data_len > 0 && in.size() - data_len < 2 && in[data_len - 1] == '=') --data_len;
    size_t pads = in.size() - data_len;
    size_t expected = data_len % 4 == 2 ? 2 : data_len % 4 == 3 ? 1 : 0;
    if (pads != expected) return fmt::format("invalid padding at offset {}", data_len);
  }
  for (size_t i = 0; i < data_len; ++i) {
    if (sextet(in[i], alphabet) < 0) {
      if (in[i] == '=') return fmt::format("invalid padding at offset {}", i);
      return fmt::format("invalid character at offset {}", i);
    }
  }
  // A single character in the last group carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return fmt::format("invalid length {}", in.size());
  out.clear();
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  // Each byte is emitted once 8 bits have gathered, and acc keeps only the leftover bits. "QQ"
  // gives 0x41 with leftover 0000 and is accepted; "QR" leaves 0001 and is refused below.
  for (size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(sextet(in[i], alphabet));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      acc &= (1u << bits) - 1;
    }
  }
  // The bits of the last character that do not make a whole byte must be
  // zero, so that every byte string has exactly one encoding.
  if (bits > 0 && acc != 0) return fmt::format("non-zero trailing bits at offset {}", data_len - 1);
  return std::nullopt;
}

}  // namespace kestrune::types
