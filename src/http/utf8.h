// UTF-8 checks for texts that arrive over the wire.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::http {

// Where a text stops being valid UTF-8: the byte index of the bad sequence
// and, when the sequence is wrong (not merely cut off by the end of the text),
// its length in bytes.
struct Utf8Fault {
  size_t index = 0;
  std::optional<size_t> length;  // absent: the text ends inside a sequence
  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3".
  std::string describe() const;
};

// Nothing when `text` is valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
std::optional<Utf8Fault> check_utf8(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace kestrune::http
