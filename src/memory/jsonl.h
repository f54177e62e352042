// Memories as JSON Lines: the export writer, the reader of one import line,
// the source tag of imported memories, and the import driver that both the
// import route and the `memory import` command call.
//
// An export carries neither ids, embeddings nor recall statistics, so an
// import always creates new memories, embedded again by the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory.h"

namespace kestrune::memory {

// The most lines one import takes.
inline constexpr size_t kMaxImportLines = 10000;
// Consecutive store failures after which an import stops.
inline constexpr size_t kImportAbortAfterFailures = 20;

// One line per memory, in the given order, each ending with a line feed:
// {"kind","content","tags","ttl_at","created_at"}, compact, instants in
// UTC with "Z". An empty list gives the empty text.
std::string export_memories_jsonl(const std::vector<MemoryRecord>& memories);

struct ImportRecord {
  MemoryKind kind = MemoryKind::Facts;
  std::string content;
  std::vector<std::string> tags;
  std::optional<types::Timestamp> ttl_at;

  bool operator==(const ImportRecord&) const = default;
};

// What one line holds: nothing (a blank line), a record, or the reason it
// cannot be imported ("invalid JSON: ... at line 1 column N", "content must
// not be blank", the content-cap message).
struct ImportLine {
  std::optional<ImportRecord> record;
  std::optional<std::string> reason;
  bool blank() const { return !record && !reason; }
};

// Reads one line (without its line end): an object with the keys kind,
// content, tags and ttl_at (others ignored, none repeated), or an array of
// two to four of those values in that order.
ImportLine parse_import_line(std::string_view line);

// `tags` with "source:imported" appended, unless a tag begins with "source:".
std::vector<std::string> add_import_source_tag(const std::vector<std::string>& tags);

struct SkippedLine {
  uint64_t line = 0;  // from 1
  std::string reason;
  bool operator==(const SkippedLine&) const = default;
};

struct MemoryImportReport {
  uint64_t imported = 0;
  std::vector<SkippedLine> skipped;
  std::optional<std::string> aborted;
};

// {"imported":N,"skipped":[{"line":L,"reason":"..."}],"aborted":"..."},
// "aborted" left out when the import ran to its end.
std::string import_report_json_text(const MemoryImportReport& report);

// Imports `text` (lines as types::split_lf_lines cuts them) line by line
// through `store`, each insert awaited before
// the next line is read. More than 10000 lines: MemoryError InvalidInput,
// nothing inserted. Lines that cannot be imported are reported, never
// thrown; 20 store failures in a row (only a successful insert resets the
// run) stop the import with `aborted` set. Expiry is judged against `now`,
// read once.
async::Task<MemoryImportReport> import_memories_jsonl(std::shared_ptr<const MemoryStore> store, std::string text);
async::Task<MemoryImportReport> import_memories_jsonl(std::shared_ptr<const MemoryStore> store, std::string text,
                                                      types::Timestamp now);

}  // namespace kestrune::memory
