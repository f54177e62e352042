/*
 * Converts between Bech32 text and bytes. decode_bech32 checks characters and case, splits at the
 * separator, verifies the checksum and regroups 5-bit values into bytes. encode_bech32 does the
 * reverse: both share the alphabet, the checksum routine and the expansion of the human-readable
 * part.
 */
#include "age/bech32.h"

#include <array>

#include "age/age.h"

namespace kestrune::age {

namespace {

// A character's index is its 5-bit value; there is no '1' in it, so the last '1' in a string is
// the separator.
constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Folds each 5-bit value into a running checksum; encode_bech32 xors its result with 1, so a
// well-formed string yields exactly 1 here.
uint32_t bech32_polymod(const std::vector<uint8_t>& values) {
  constexpr std::array<uint32_t, 5> kGen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Each character gives its high three bits, then a zero, then every character's low five bits.
std::vector<uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

[[noreturn]] void invalid_bech32() { throw AgeError("invalid Bech32 encoding"); }

}  // namespace

Bech32Text decode_bech32(std::string_view text) {
  bool lower = false;
  bool upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) invalid_bech32();
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  // Mixed case is refused before folding to lower case, so only uniform-case text gets through.
  if (lower && upper) invalid_bech32();
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t sep = s.rfind('1');
  // Position 0 means an empty human-readable part; sep + 7 > size means fewer than six checksum
  // characters follow.
  if (sep == std::string::npos || sep == 0 || sep + 7 > s.size()) invalid_bech32();
  Bech32Text out;
  out.hrp = s.substr(0, sep);
  std::vector<uint8_t> values = hrp_expand(out.hrp);
  std::vector<uint8_t> data;
  for (size_t i = sep + 1; i < s.size(); ++i) {
    size_t v = kBech32Charset.find(s[i]);
    if (v == std::string_view::npos) invalid_bech32();
    data.push_back(static_cast<uint8_t>(v));
  }
  values.insert(values.end(), data.begin(), data.end());
  if (bech32_polymod(values) != 1) invalid_bech32();
  // The last six values are the checksum just verified and carry no data.
  data.resize(data.size() - 6);
  // Regroup 5-bit values into bytes; leftover bits must be fewer than five
  // and all zero.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : data) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.bytes.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Example: a 32-byte key is 52 values, 260 bits; 256 become bytes and the 4 left over must be
  // zero.
  if (bits >= 5 || ((acc << (8 - bits)) & 0xff) != 0) invalid_bech32();
  return out;
}

std::string encode_bech32(std::string_view hrp, const std::vector<uint8_t>& bytes, bool upper) {
  std::string lower_hrp(hrp);
  for (char& c : lower_hrp) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<uint8_t> data;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      data.push_back(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  // Pads the last partial group with zeros: 32 bytes give 51 full values plus one bit, padded to a
  // 52nd.
  if (bits > 0) data.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));
  std::vector<uint8_t> values = hrp_expand(lower_hrp);
  values.insert(values.end(), data.begin(), data.end());
  values.insert(values.end(), 6, 0);
  uint32_t mod = bech32_polymod(values) ^ 1;
  // The 30-bit checksum goes out as six 5-bit values, highest bits first.
  for (int i = 0; i < 6; ++i) data.push_back(static_cast<uint8_t>((mod >> (5 * (5 - i))) & 31));
  std::string out = lower_hrp + "1";
  for (uint8_t v : data) out.push_back(kBech32Charset[v]);
  if (upper) {
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

}  // namespace kestrune::age
