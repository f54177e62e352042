// Text as a person typed it (answers at a prompt, option values): white
// space around it, in Unicode's sense, does not count.
#pragma once

#include <string>
#include <string_view>

#include "types/utf8.h"

namespace kestrune::cli {

// True when `text` is empty or white space only.
inline bool is_blank(std::string_view text) { return types::trim_unicode_white_space(text).empty(); }

// `text` without the white space on either side.
inline std::string trimmed(std::string_view text) { return std::string(types::trim_unicode_white_space(text)); }

}  // namespace kestrune::cli
