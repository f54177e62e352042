// The one rule for splitting a text into lines where a document or an
// import is read line by line.
#pragma once

#include <string_view>
#include <vector>

namespace kestrune::types {

// Lines end at a line feed; a carriage return right before it is part of
// the line end; the last line needs no line feed, and a text ending with
// one has no empty line after it; an empty text has no lines. Other
// carriage returns stay in their line. The views point into `text`.
std::vector<std::string_view> split_lf_lines(std::string_view text);

}  // namespace kestrune::types
