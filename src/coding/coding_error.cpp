/*
 * Builds each kind of CodingError with a readable message formatted from its inputs. Those inputs
 * are kept in a few shared fields so diagnostic() can rebuild them as a structured record. The
 * fields are reused across kinds: name_ holds the program, scope or argument name; text_ the
 * stderr, checkpoint id or reason; and path_ a file path or working directory. OsError carries an
 * errno-style code plus text, with code 0 used for a failure that has no OS error.
 */
#include "coding/coding_error.h"

#include <cstring>

#include <fmt/format.h>

#include "types/utf8.h"

namespace kestrune::coding {

OsError OsError::from_errno(int err) {
  // The text is the system message followed by the code, e.g. errno 13 gives "<strerror text> (os
  // error 13)".
  return OsError{err, fmt::format("{} (os error {})", std::strerror(err), err)};
}

// Code 0 makes diagnostic() render this source as a Custom record instead of an Os one.
OsError OsError::background_task_failed() { return OsError{0, "background task failed"}; }

// Paths that are not valid UTF-8 are converted lossily, so messages stay printable text.
std::string display_path(const std::filesystem::path& path) { return types::lossy_utf8(path.native()); }

namespace {

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // Items are debug-quoted and comma-separated inside brackets, with no separator before the
  // first.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += types::debug_quote(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace

CodingError CodingError::io(std::filesystem::path path, OsError source) {
  CodingError e(Kind::Io, fmt::format("workspace I/O failed at {}: {}", display_path(path), source.text));
  e.path_ = std::move(path);
  e.source_ = std::move(source);
  return e;
}

CodingError CodingError::launch(std::string program, OsError source) {
  CodingError e(Kind::Launch,
                fmt::format("could not run `{}` (is it installed and on PATH?): {}", program, source.text));
  e.name_ = std::move(program);
  e.source_ = std::move(source);
  return e;
}

CodingError CodingError::git(std::string program, std::vector<std::string> args, std::int32_t code,
                             std::filesystem::path cwd, std::string stderr_text) {
  // The stderr text follows on its own line, after the command, exit code and working directory.
  CodingError e(Kind::Git, fmt::format("{} {} failed (exit {}) in {}:\n{}", program, quoted_list(args), code,
                                       display_path(cwd), stderr_text));
  e.name_ = std::move(program);
  e.args_ = std::move(args);
  e.code_ = code;
  e.path_ = std::move(cwd);
  e.text_ = std::move(stderr_text);
  return e;
}

CodingError CodingError::unknown_checkpoint(std::string id) {
  CodingError e(Kind::UnknownCheckpoint,
                fmt::format("unknown checkpoint {} for this workspace — list checkpoints before rolling back",
                            types::debug_quote(id)));
  // The raw id is kept unquoted; only the message quotes it.
  e.text_ = std::move(id);
  return e;
}

CodingError CodingError::edit(std::filesystem::path path, std::string reason) {
  CodingError e(Kind::Edit, fmt::format("cannot edit {}: {}", display_path(path), reason));
  e.path_ = std::move(path);
  e.text_ = std::move(reason);
  return e;
}

CodingError CodingError::denied(std::string scope, std::string reason) {
  CodingError e(Kind::Denied, fmt::format("denied by policy: {} ({})", scope, reason));
  e.name_ = std::move(scope);
  e.text_ = std::move(reason);
  return e;
}

CodingError CodingError::unsafe_path(std::filesystem::path path, std::string reason) {
  CodingError e(Kind::UnsafePath, fmt::format("unsafe path {}: {}", display_path(path), reason));
  e.path_ = std::move(path);
  e.text_ = std::move(reason);
  return e;
}

CodingError CodingError::invalid_argument(std::string what, std::string value, std::string reason) {
  CodingError e(Kind::InvalidArgument, fmt::format("invalid {} {}: {}", what, types::debug_quote(value), reason));
  e.name_ = std::move(what);
  e.value_ = std::move(value);
  e.text_ = std::move(reason);
  return e;
}

CodingError CodingError::exec(std::string reason) {
  CodingError e(Kind::Exec, fmt::format("sandboxed code execution failed: {}", reason));
  e.text_ = std::move(reason);
  return e;
}

types::Diag CodingError::diagnostic() const {
  using types::Diag;
  auto path = [&] { return Diag::text(display_path(path_)); };
  auto source = [&] {
    // Code 0 has no OS meaning, so the stored text is reported. Otherwise the message comes fresh
    // from strerror rather than from the stored text.
    if (source_.code == 0) return Diag::record("Custom", {{"kind", Diag::raw("Other")}, {"error", Diag::text(source_.text)}});
    return Diag::record("Os", {{"code", Diag::integer(source_.code)}, {"message", Diag::text(std::strerror(source_.code))}});
  };
  switch (kind_) {
    case Kind::Io: return Diag::record("Io", {{"path", path()}, {"source", source()}});
    case Kind::Launch: return Diag::record("Launch", {{"program", Diag::text(name_)}, {"source", source()}});
    case Kind::Git: {
      std::vector<Diag> args;
      for (const auto& a : args_) args.push_back(Diag::text(a));
      return Diag::record("Git", {{"program", Diag::text(name_)},
                                  {"args", Diag::list(std::move(args))},
                                  {"code", Diag::integer(code_)},
                                  {"cwd", path()},
                                  {"stderr", Diag::text(text_)}});
    }
    case Kind::UnknownCheckpoint: return Diag::record("UnknownCheckpoint", {{"id", Diag::text(text_)}});
    case Kind::Edit: return Diag::record("Edit", {{"path", path()}, {"reason", Diag::text(text_)}});
    case Kind::Denied: return Diag::record("Denied", {{"scope", Diag::text(name_)}, {"reason", Diag::text(text_)}});
    case Kind::UnsafePath: return Diag::record("UnsafePath", {{"path", path()}, {"reason", Diag::text(text_)}});
    case Kind::InvalidArgument:
      return Diag::record("InvalidArgument",
                          {{"what", Diag::text(name_)}, {"value", Diag::text(value_)}, {"reason", Diag::text(text_)}});
    case Kind::Exec: return Diag::record("Exec", {{"reason", Diag::text(text_)}});
  }
  // Reached only if kind_ holds a value that no case names, since the switch has no default.
  return Diag::tuple("CodingError");
}

}  // namespace kestrune::coding
