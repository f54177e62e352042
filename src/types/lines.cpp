/*
 * Splits text into views of its lines by finding each line feed and trimming one carriage return
 * before it.
 */
#include "types/lines.h"

namespace kestrune::types {

std::vector<std::string_view> split_lf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    // Only one carriage return is dropped: "a\r\r\n" gives the line "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace kestrune::types
