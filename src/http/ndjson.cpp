/*
 * Splits a byte stream at each LF: feed finds line ends with memchr and carries an unfinished tail
 * in line_ across calls. A line that would pass max_line_ yields one NdjsonError and sets
 * skipping_, which drops bytes up to the next LF.
 */
#include "http/ndjson.h"

#include <cstring>

#include <fmt/format.h>

#include "http/utf8.h"

namespace kestrune::http {

void NdjsonReader::emit(std::string_view line, std::vector<NdjsonItem>& out) {
  if (line.empty()) return;
  out.emplace_back(lossy_utf8(line));
}

void NdjsonReader::feed(std::string_view bytes, std::vector<NdjsonItem>& out) {
  while (!bytes.empty()) {
    auto lf = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    size_t len = lf ? static_cast<size_t>(lf - bytes.data()) : bytes.size();
    auto piece = bytes.substr(0, len);
    if (!skipping_) {
      if (line_.size() + piece.size() > max_line_) {
        out.emplace_back(NdjsonError{fmt::format("line longer than {} bytes", max_line_)});
        line_.clear();
        line_.shrink_to_fit();
        skipping_ = true;
      } else if (lf && line_.empty()) {
        emit(piece, out);
      } else {
        line_.append(piece);
        if (lf) {
          emit(line_, out);
          line_.clear();
        }
      }
    }
    if (!lf) return;
    // Each LF ends skipping, so the line after an oversized one is read normally.
    skipping_ = false;
    bytes.remove_prefix(len + 1);
  }
}

void NdjsonReader::finish(std::vector<NdjsonItem>& out) {
  if (!skipping_) emit(line_, out);
  line_.clear();
  skipping_ = false;
}

}  // namespace kestrune::http
