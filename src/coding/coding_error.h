// CodingError: the one error of every coding workspace operation (opening a
// workspace, running git and gh, checkpoints, the governed mutations and the
// tools' argument and path checks).
//
// The display texts are part of the interface: the tools hand them to the
// model in band, the audit records and the `code` command print them.
//
//   Io               "workspace I/O failed at {path}: {source}"
//   Launch           "could not run `{program}` (is it installed and on PATH?): {source}"
//   Git              "{program} {args} failed (exit {code}) in {cwd}:\n{stderr}"
//   UnknownCheckpoint "unknown checkpoint {id} for this workspace — list checkpoints before rolling back"
//   Edit             "cannot edit {path}: {reason}"
//   Denied           "denied by policy: {scope} ({reason})"
//   UnsafePath       "unsafe path {path}: {reason}"
//   InvalidArgument  "invalid {what} {value}: {reason}"
//   Exec             "sandboxed code execution failed: {reason}"
//
// Paths are shown lossily as UTF-8; `args` is a bracketed list of quoted,
// escaped literals ["-c", "core.hooksPath=/dev/null", ...]; `id` and `value`
// are quoted and escaped the same way (types::debug_quote). Every other text
// goes in unchanged. `source` is the operating system's text, for example
// "No such file or directory (os error 2)", or "background task failed" when
// a blocking-pool task itself failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "types/error.h"

namespace kestrune::coding {

// An operating-system I/O error as the coding errors carry it.
struct OsError {
  int code = 0;      // errno; 0 for an error without one
  std::string text;  // "<strerror> (os error N)", or a text of its own

  static OsError from_errno(int err);
  // The failure of a blocking-pool task: "background task failed".
  static OsError background_task_failed();
  bool operator==(const OsError&) const = default;
};

class CodingError : public types::Error {
 public:
  enum class Kind { Io, Launch, Git, UnknownCheckpoint, Edit, Denied, UnsafePath, InvalidArgument, Exec };

  static CodingError io(std::filesystem::path path, OsError source);
  static CodingError launch(std::string program, OsError source);
  static CodingError git(std::string program, std::vector<std::string> args, std::int32_t code,
                         std::filesystem::path cwd, std::string stderr_text);
  static CodingError unknown_checkpoint(std::string id);
  static CodingError edit(std::filesystem::path path, std::string reason);
  static CodingError denied(std::string scope, std::string reason);
  static CodingError unsafe_path(std::filesystem::path path, std::string reason);
  static CodingError invalid_argument(std::string what, std::string value, std::string reason);
  static CodingError exec(std::string reason);

  Kind kind() const noexcept { return kind_; }
  // Io, Edit, UnsafePath: the path; Git: the working directory.
  const std::filesystem::path& path() const noexcept { return path_; }
  // Io, Launch: the operating-system error.
  const OsError& source() const noexcept { return source_; }
  // Git: the exit code, -1 for a death by signal.
  std::int32_t exit_code() const noexcept { return code_; }
  // Git, Launch: the program; Denied: the scope; InvalidArgument: what.
  const std::string& name() const noexcept { return name_; }
  // Edit, Denied, UnsafePath, InvalidArgument, Exec: the reason;
  // UnknownCheckpoint: the id; Git: the standard error.
  const std::string& text() const noexcept { return text_; }
  // Git: the whole argument list.
  const std::vector<std::string>& args() const noexcept { return args_; }

  types::Diag diagnostic() const override;

 private:
  CodingError(Kind kind, std::string display) : Error(std::move(display)), kind_(kind) {}

  Kind kind_;
  std::filesystem::path path_;
  OsError source_;
  std::int32_t code_ = 0;
  std::string name_;
  std::string text_;
  std::string value_;
  std::vector<std::string> args_;
};

// The display text of `e` (its what()), as the tools return it in band.
inline std::string format_coding_error(const CodingError& e) { return e.display(); }

// A path as the coding texts show it: its bytes as UTF-8, each ill-formed
// byte replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace kestrune::coding
