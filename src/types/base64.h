// Base64 (RFC 4648), standard and URL-safe alphabets, strict when reading:
// every byte string has exactly one accepted encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::types {

enum class Base64Alphabet {
  Standard,  // A-Z a-z 0-9 + /
  Url,       // A-Z a-z 0-9 - _
};

enum class Base64Padding {
  Forbidden,  // no "=" at all; the length alone tells the last group
  Canonical,  // the length is a multiple of 4, with exactly the "=" needed
};

std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding);

// Decodes `in` into `out`. On failure returns the reason and leaves `out`
// unspecified. Non-zero bits in the last character that make no whole byte
// are refused. Reasons name offsets only, never characters: the input may be
// a secret.
std::optional<std::string> decode_base64(std::string_view in, Base64Alphabet alphabet, Base64Padding padding,
                                         std::string& out);

}  // namespace kestrune::types
