// Bech32 (BIP 173) as the age key encodings use it: no length limit, the
// human-readable part and the data in one uniform case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::age {

struct Bech32Text {
  std::string hrp;             // lower case
  std::vector<uint8_t> bytes;  // the data part regrouped into 8-bit bytes
};

// Throws AgeError "invalid Bech32 encoding" on mixed case, a character
// outside the alphabet, a bad checksum or padding bits that are not zero.
Bech32Text decode_bech32(std::string_view text);

// The lower-case encoding, or upper case when `upper` is set.
std::string encode_bech32(std::string_view hrp, const std::vector<uint8_t>& bytes, bool upper);

}  // namespace kestrune::age
