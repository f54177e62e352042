/*
 * Builds the tool descriptors the model sees from three static tables of definitions, and reads
 * tool arguments out of JSON. coding_tool_specs appends the base table, then the egress table,
 * then the exec table through append, which turns each definition's property list into a JSON
 * Schema object via schema_of. All argument readers go through string_member, which treats a
 * non-object argument value, a missing member and a non-string member alike as absent;
 * parse_edit_spec, require_string_arg and optional_string_arg differ only in what they do then.
 * Refusals are thrown as ToolArgumentError, except in reject_leading_dash, which throws
 * CodingError.
 */
#include "coding/tool_catalogue.h"

#include <utility>

namespace kestrune::coding {

namespace {

// One schema property. All three views point into the string literals of the tables below, so they
// stay valid for the whole program.
struct Property {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

// mutating becomes changes_state. required names at most one argument, because schema_of wraps it
// in a one-element array; an empty view means the schema gets no "required" member.
struct ToolDefinition {
  std::string_view name;
  bool mutating;
  std::string_view description;
  std::vector<Property> properties;
  std::string_view required;  // empty: none
};

// Example: read_file gives
// {"type":"object","properties":{"path":{"type":"string","description":"Path relative to the
// workspace root."}},"required":["path"]}. git_status gives an empty properties object and no
// "required".
types::Json schema_of(const ToolDefinition& tool) {
  types::Json properties = types::Json::object();
  for (const auto& p : tool.properties) {
    types::Json property = types::Json::object();
    property["type"] = std::string(p.type);
    property["description"] = std::string(p.description);
    properties[std::string(p.name)] = std::move(property);
  }
  types::Json schema = types::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!tool.required.empty()) schema["required"] = types::Json::array({std::string(tool.required)});
  return schema;
}

// Built once, on the first call, and kept for the program's life, so the returned reference never
// dangles; since C++11, initialising a function-local static is thread-safe.
const std::vector<ToolDefinition>& base_tools() {
  static const std::vector<ToolDefinition> tools = {
      {"read_file", false,
       "[READ] Read a UTF-8 text file relative to the workspace root. Use before editing so you base changes on "
       "current contents. Args: path (string, required). Errors if the file is absent.",
       {{"path", "string", "Path relative to the workspace root."}},
       "path"},
      {"list_dir", false,
       "[READ] List a directory's entries (one per line, dirs suffixed `/`), sorted. Args: path (string, optional; "
       "defaults to the workspace root).",
       {{"path", "string", "Directory path relative to the workspace root; defaults to '.'."}},
       ""},
      {"grep", false,
       "[READ] Search the workspace for a substring/pattern and return matching `path:line: text` lines. Args: "
       "pattern (string, required). Prefer this over reading whole files to locate code.",
       {{"pattern", "string", "Text/pattern to search for."}},
       "pattern"},
      {"git_status", false,
       "[READ] Porcelain git status of the workspace (empty \u21d2 clean). No args. Use to see what you've changed "
       "before committing.",
       {},
       ""},
      {"edit_file", true,
       "[WRITE] Edit a file, taking a checkpoint first (reversible via rollback) and signing a `code.edit` audit "
       "row. Either pass `content` to replace the whole file (creating it + parent dirs if absent), OR "
       "`find`/`replace` for a literal search-replace. Args: path (required); then content, OR find (+ optional "
       "replace, all). A missing `find` is an error \u2014 no silent no-op.",
       {{"path", "string", "Path relative to the workspace root."},
        {"content", "string", "Whole-file replacement contents."},
        {"find", "string", "Literal text to find (search-replace mode)."},
        {"replace", "string", "Replacement text (defaults to empty)."},
        {"all", "boolean", "Replace all occurrences (default: first only)."}},
       "path"},
      {"git_commit", true,
       "[WRITE] Stage all changes and commit, taking a checkpoint first and signing a `git.commit` audit row. "
       "Args: message (string, required). Returns the commit SHA + checkpoint id.",
       {{"message", "string", "Commit message."}},
       "message"},
      {"rollback", true,
       "[WRITE] Restore the working tree to a checkpoint (the id printed by a prior edit/commit), signing a "
       "`code.rollback` audit row. Args: checkpoint (string, required). Does NOT undo a completed push/PR.",
       {{"checkpoint", "string", "Checkpoint id (a commit SHA from a prior edit/commit)."}},
       "checkpoint"},
  };
  return tools;
}

// Listed only when allow_egress is set. The defaults named in these descriptions ('origin',
// 'main') are only text the model reads; nothing in this file applies them.
const std::vector<ToolDefinition>& egress_tools() {
  static const std::vector<ToolDefinition> tools = {
      {"git_push", true,
       "[WRITE] Push a branch to a remote (egress; signs `git.push`). Args: branch (string, required); remote "
       "(string, optional, default 'origin'). This leaves the local machine \u2014 gated accordingly.",
       {{"branch", "string", "Branch to push."}, {"remote", "string", "Remote name (default 'origin')."}},
       "branch"},
      {"open_pr", true,
       "[WRITE] Open a pull request via `gh` (egress; signs `pr.open`). Args: title (required); body (optional); "
       "base (optional, default 'main'). Returns the PR URL.",
       {{"title", "string", "PR title."},
        {"body", "string", "PR body (default empty)."},
        {"base", "string", "Base branch (default 'main')."}},
       "title"},
  };
  return tools;
}

// Listed only when allow_exec is set. The timeout and output cap in these descriptions are text
// for the model, not settings used here.
const std::vector<ToolDefinition>& exec_tools() {
  static const std::vector<ToolDefinition> tools = {
      {"run_command", true,
       "[WRITE] Run a shell command in the workspace root (cwd = the session working_dir). Captures stdout+stderr "
       "(capped), 120s timeout. Every run is audited (code.exec). Use for builds/tests/format/file conversions in "
       "the working directory. Args: command (string, required).",
       {{"command", "string", "Shell command to run (via `sh -c`) in the workspace root."}},
       "command"},
      {"run_code", true,
       "[WRITE] Run a JavaScript snippet in an ISOLATED sandbox (fresh tempdir, scrubbed env, no access to your "
       "files or working directory). For computation/transformation that needs no local files. Args: code "
       "(string, required). Deno runtime; needs deno on PATH.",
       {{"code", "string", "JavaScript snippet to run in the isolated sandbox (Deno)."}},
       "code"},
  };
  return tools;
}

// Copies each view into an owned string, so the descriptors do not depend on the tables.
// Descriptors are appended in table order.
void append(std::vector<agent::ToolDescriptor>& out, const std::vector<ToolDefinition>& tools) {
  for (const auto& t : tools) {
    out.push_back(agent::ToolDescriptor{
        .name = std::string(t.name),
        .description = std::string(t.description),
        .parameters = schema_of(t),
        .changes_state = t.mutating,
    });
  }
}

// Returns a pointer into args, valid only while args is unchanged. A number 5 or a JSON null under
// the key counts as absent, the same as a missing key.
const types::Json* string_member(const types::Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(name));
  if (it == args.end() || !it->is_string()) return nullptr;
  return &*it;
}

constexpr std::string_view kNeedsContentOrFind =
    "edit_file needs either `content` (whole-file write) or `find` (search-replace)";

}  // namespace

// Always starts with the seven base tools. With both flags set it lists eleven tools, in the order
// of kCodingToolNames.
std::vector<agent::ToolDescriptor> coding_tool_specs(bool allow_egress, bool allow_exec) {
  std::vector<agent::ToolDescriptor> out;
  append(out, base_tools());
  if (allow_egress) append(out, egress_tools());
  if (allow_exec) append(out, exec_tools());
  return out;
}

types::Diag ToolArgumentError::diagnostic() const {
  return types::Diag::tuple("ToolArgumentError", {types::Diag::text(display_)});
}

// find is checked before content, so both count only when find is a string.
// {"content":"x","find":5} yields WholeFile{"x"}, while {"content":"x","find":""} is refused as
// "not both" rather than "must be non-empty".
EditSpec parse_edit_spec(const types::Json& args) {
  // Needed for the args.find("all") below, which requires an object; string_member alone already
  // copes with a non-object.
  if (!args.is_object()) throw ToolArgumentError(std::string(kNeedsContentOrFind));
  const types::Json* content = string_member(args, "content");
  const types::Json* find = string_member(args, "find");
  if (find != nullptr) {
    if (content != nullptr) throw ToolArgumentError("pass either `content` or `find`, not both");
    if (find->get_ref<const std::string&>().empty()) throw ToolArgumentError("`find` must be non-empty");
    SearchReplace edit{.find = find->get<std::string>(), .replace = {}, .all = false};
    if (const types::Json* replace = string_member(args, "replace")) edit.replace = replace->get<std::string>();
    // all is only taken when it is a JSON boolean: a string "true" or a number 1 leaves the
    // first-occurrence default.
    auto all = args.find("all");
    if (all != args.end() && all->is_boolean()) edit.all = all->get<bool>();
    return edit;
  }
  if (content != nullptr) return WholeFile{content->get<std::string>()};
  throw ToolArgumentError(std::string(kNeedsContentOrFind));
}

// An empty string is returned as it is; only a missing member or a non-string value is refused.
std::string require_string_arg(const types::Json& args, std::string_view name) {
  const types::Json* value = string_member(args, name);
  if (value == nullptr) throw ToolArgumentError("missing required string argument `" + std::string(name) + "`");
  return value->get<std::string>();
}

std::string optional_string_arg(const types::Json& args, std::string_view name, std::string_view fallback) {
  const types::Json* value = string_member(args, name);
  return value != nullptr ? value->get<std::string>() : std::string(fallback);
}

// An empty value passes. Only a leading '-' is refused, so "-f" is rejected and "a-b" is accepted.
void reject_leading_dash(std::string_view what, std::string_view value) {
  if (!value.empty() && value.front() == '-') {
    throw CodingError::invalid_argument(std::string(what), std::string(value),
                                        "must not start with `-` (git would parse it as an option)");
  }
}

}  // namespace kestrune::coding
