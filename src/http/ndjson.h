// Incremental splitter of newline-delimited JSON (one JSON document per
// line), for replies that stream one record per line.
//
// Bytes go in as they arrive; each complete non-empty line comes out once,
// with invalid UTF-8 replaced by U+FFFD, ready for types::parse_json or a
// JsonCursor record reader. Lines are split at "\n" only and not trimmed (a
// CR before the LF stays; JSON readers treat it as white space). A plain value
// without I/O or locking; one reader per stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::http {

// A line longer than the reader's limit; the line is skipped.
struct NdjsonError {
  std::string detail;
  bool operator==(const NdjsonError&) const = default;
};

using NdjsonItem = std::variant<std::string, NdjsonError>;

class NdjsonReader {
 public:
  explicit NdjsonReader(size_t max_line_bytes = 16u << 20) : max_line_(max_line_bytes) {}

  // Appends every line completed by `bytes` (and every error) to `out`.
  void feed(std::string_view bytes, std::vector<NdjsonItem>& out);

  // The byte source has ended: a last line without a trailing "\n" is
  // delivered too.
  void finish(std::vector<NdjsonItem>& out);

 private:
  void emit(std::string_view line, std::vector<NdjsonItem>& out);
  size_t max_line_;
  std::string line_;
  bool skipping_ = false;
};

}  // namespace kestrune::http
