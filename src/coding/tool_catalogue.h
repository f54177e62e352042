// The coding tools as the model sees them, and the routines that read
// their arguments.
//
// coding_tool_specs lists the seven base tools (read_file, list_dir, grep,
// git_status, edit_file, git_commit, rollback), then git_push and open_pr
// when egress is allowed, then run_command and run_code when execution is.
// Descriptions and argument schemas are fixed texts the model reads; schema
// members keep their insertion order ("type", "properties", then
// "required" when the tool has a required argument).
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/tool_source.h"
#include "coding/coding_error.h"
#include "types/error.h"
#include "types/json.h"

namespace kestrune::coding {

// Every tool name, in catalogue order.
inline constexpr std::string_view kCodingToolNames[] = {
    "read_file", "list_dir", "grep",    "git_status",  "edit_file", "git_commit",
    "rollback",  "git_push", "open_pr", "run_command", "run_code",
};

// A fresh list on every call; changes_state is set for the [WRITE] tools.
std::vector<agent::ToolDescriptor> coding_tool_specs(bool allow_egress, bool allow_exec);

// What an edit writes.
struct WholeFile {
  std::string content;  // the file's new content; file and parents created when absent
  bool operator==(const WholeFile&) const = default;
};
struct SearchReplace {
  std::string find;  // never empty
  std::string replace;
  bool all = false;  // every occurrence, else the first
  bool operator==(const SearchReplace&) const = default;
};
using EditSpec = std::variant<WholeFile, SearchReplace>;

// A refused tool argument; what() is the text the model gets back, e.g.
// "missing required string argument `path`".
class ToolArgumentError : public types::Error {
 public:
  explicit ToolArgumentError(std::string text) : Error(std::move(text)) {}
  types::Diag diagnostic() const override;
};

// The edit of edit_file's arguments: "find" (a non-empty string) gives
// SearchReplace with "replace" (a string, else "") and "all" (a boolean,
// else false); else "content" (a string) gives WholeFile. Members of other
// types count as absent. Throws ToolArgumentError:
//   "edit_file needs either `content` (whole-file write) or `find` (search-replace)"
//   "pass either `content` or `find`, not both"
//   "`find` must be non-empty"
EditSpec parse_edit_spec(const types::Json& args);

// The string member `name` of `args` (the empty string included). Throws
// ToolArgumentError "missing required string argument `<name>`" otherwise.
std::string require_string_arg(const types::Json& args, std::string_view name);

// The string member `name` of `args`, or `fallback` when `args` is no object
// or the member is missing or not a string.
std::string optional_string_arg(const types::Json& args, std::string_view name, std::string_view fallback);

// Throws InvalidArgument (what = `what`, the value, "must not start with `-`
// (git would parse it as an option)") when `value` starts with "-".
void reject_leading_dash(std::string_view what, std::string_view value);

}  // namespace kestrune::coding
