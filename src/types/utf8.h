// UTF-8 checks shared by every reader that must refuse ill-formed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::types {

// Length (1-4) of the well-formed UTF-8 sequence at s[i], or 0 when it is
// ill-formed: overlong forms, surrogates, code points above U+10FFFF and
// cut-off sequences all count as ill-formed. REQUIRES: i < s.size().
size_t utf8_sequence_length(std::string_view s, size_t i);
// As utf8_sequence_length, also giving the code point in `cp`.
size_t utf8_decode(std::string_view s, size_t i, uint32_t& cp);

// Byte offset of the first ill-formed sequence, or npos.
size_t first_invalid_utf8(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per
// byte that starts no well-formed sequence.
std::string lossy_utf8(std::string_view s);

// A path shown as text: its bytes through lossy_utf8.
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// Appends the UTF-8 form of the code point `cp`. REQUIRES: cp <= 0x10FFFF
// and not a surrogate.
void append_utf8(std::string& out, uint32_t cp);

// Unicode's White_Space property.
bool is_unicode_white_space(uint32_t cp) noexcept;

// `s` without leading and trailing White_Space characters (a view into `s`).
// Trimming stops at an ill-formed sequence on either side.
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace kestrune::types
