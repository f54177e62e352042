/*
 * Opens a git work tree and runs git or any other program in it under one fixed environment and
 * argument rule. open_workspace creates and canonicalises the directory through
 * detail::blocking_step, runs git init plus a local identity when rev-parse does not answer
 * "true", then reads the id file or writes a new id. Every run goes run_git, then run_program,
 * then detail::run_program_bytes, which builds the child environment from the live process
 * environment, collects output through process::run_collect, and turns a launch failure or an
 * unsuccessful exit into a CodingError. Text output is lossy UTF-8 with trailing white space
 * removed.
 */
#include "coding/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "coding/blocking_step.h"
#include "coding/coding_error.h"
#include "process/collect.h"
#include "types/ids.h"
#include "types/input_file.h"
#include "types/utf8.h"

// The process's environment block as POSIX defines it; current_process_environment walks it entry
// by entry.
extern char** environ;

namespace kestrune::coding {

namespace {

// A linear, case-sensitive scan of the six names, so only exact upper-case spellings are held
// back.
bool is_location_variable(std::string_view name) {
  for (auto v : GIT_LOCATION_VARIABLES) {
    if (v == name) return true;
  }
  return false;
}

// Keeps one entry per name: an existing name keeps its position and takes the new value, so an
// inherited GIT_TERMINAL_PROMPT is overwritten by the fixed one without moving.
void set_variable(process::Environment& env, std::string name, std::string value) {
  for (auto& [n, v] : env) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

// `text` without trailing Unicode white space (an ill-formed byte counts as
// text).
std::string trim_end(std::string text) {
  // keep marks the end of the last code point that is not white space; for "ab \n", a and b set
  // keep to 2, the space and newline leave it there, and the text becomes "ab".
  std::size_t keep = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t len = types::utf8_decode(text, i, cp);
    // A byte that does not decode is stepped over alone and counts as text, so it is never
    // trimmed.
    if (len == 0) {
      keep = ++i;
      continue;
    }
    i += len;
    if (!types::is_unicode_white_space(cp)) keep = i;
  }
  text.resize(keep);
  return text;
}

std::string output_text(const std::string& bytes) { return trim_end(types::lossy_utf8(bytes)); }

// Maps the error kinds a launch can throw to an errno-based OsError; any other exception keeps its
// message with code 0.
OsError os_error_of(const std::exception& e) {
  if (const auto* pe = dynamic_cast<const process::ProcessError*>(&e)) return OsError::from_errno(pe->os_error());
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return OsError::from_errno(se->code().value());
  if (const auto* be = dynamic_cast<const boost::system::system_error*>(&e)) return OsError::from_errno(be->code().value());
  return OsError{0, e.what()};
}

// The id file's content when it holds a usable id.
std::optional<std::string> read_id_file(const std::filesystem::path& file) {
  // A read error, an oversized file, invalid UTF-8 or white-space-only content all give nullopt,
  // which makes the caller write a fresh id over the file.
  std::string bytes;
  try {
    // Past the bound it is as unusable as an unreadable file.
    bytes = types::read_input_file(file, types::kMaxInputFileBytes);
  } catch (const types::Error&) {
    return std::nullopt;
  }
  if (!types::is_valid_utf8(bytes)) return std::nullopt;
  std::string_view id = types::trim_unicode_white_space(bytes);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Replaces the id file's content with exactly `id`; errno on failure.
int write_id_file(const std::filesystem::path& file, const std::string& id) {
  // O_TRUNC drops older content so the file holds exactly the id afterwards; mode 0666 is narrowed
  // by the umask.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < id.size()) {
    ssize_t n = ::write(fd, id.data() + done, id.size() - done);
    // An interrupted write is retried; nothing was written by it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which could overwrite it.
      int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

// Any CodingError, such as git failing outside a repository or not starting, reads as "not a work
// tree", which makes open_workspace run git init.
asio::awaitable<bool> is_work_tree_top(std::filesystem::path root) {
  try {
    std::vector<std::string> args = {"rev-parse", "--is-inside-work-tree"};
    std::string out = co_await run_git(root, std::move(args), std::nullopt);
    co_return types::trim_unicode_white_space(out) == "true";
  } catch (const CodingError&) {
    co_return false;
  }
}

}  // namespace

std::string new_workspace_id() { return types::new_uuid_v7(); }

process::Environment current_process_environment() {
  process::Environment env;
  // Entries without "=" are skipped; the value is everything after the first "=", so "A=b=c" gives
  // name A and value "b=c".
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

process::Environment coding_child_environment(const process::Environment& process_env,
                                              const std::optional<std::filesystem::path>& index_file) {
  process::Environment env;
  // This pass follows the allowlist's order, not the environment's; the break means a first
  // occurrence that is not valid UTF-8 drops the name rather than falling back to a later
  // duplicate.
  for (auto name : ENV_ALLOWLIST) {
    // The first occurrence is what getenv sees.
    for (const auto& [n, v] : process_env) {
      if (n != name) continue;
      if (types::is_valid_utf8(v)) set_variable(env, n, v);
      break;
    }
  }
  for (const auto& [n, v] : process_env) {
    // rfind at position 0 is a prefix test. Duplicate GIT_ names replace the earlier value in
    // place, so here the last occurrence wins, unlike the allowlist pass. An inherited
    // GIT_INDEX_FILE never passes; only the caller's index_file sets it.
    if (n.rfind("GIT_", 0) != 0 || is_location_variable(n)) continue;
    set_variable(env, n, v);
  }
  // Set after both inherited passes, so these values override any inherited setting of the same
  // name.
  set_variable(env, "GIT_TERMINAL_PROMPT", "0");
  if (index_file) set_variable(env, "GIT_INDEX_FILE", index_file->native());
  return env;
}

namespace detail {

asio::awaitable<std::string> run_program_bytes(std::string program, std::filesystem::path working_dir,
                                               std::vector<std::string> args,
                                               std::optional<std::filesystem::path> index_file) {
  // program and args are copied rather than moved because the error paths below still need them.
  process::Command command{
      .program = program,
      .args = args,
      .env = coding_child_environment(current_process_environment(), index_file),
      .working_dir = working_dir.native(),
      .stdin_mode = process::Stdio::Null,
  };
  process::Collected result;
  std::optional<OsError> launch_failure;
  try {
    result = co_await process::run_collect(std::move(command), {});
  } catch (const std::exception& e) {
    // Cancellation is rethrown unchanged; any other failure to start or collect becomes a Launch
    // error for the program.
    if (async::is_cancellation(std::current_exception())) throw;
    launch_failure = os_error_of(e);
  }
  if (launch_failure) throw CodingError::launch(std::move(program), std::move(*launch_failure));

  const process::ExitStatus& status = *result.status;
  if (status.success()) co_return std::move(result.out.bytes);
  // A child with no exit code, such as one killed by a signal, is reported with code -1.
  std::int32_t code = status.code ? static_cast<std::int32_t>(*status.code) : -1;
  throw CodingError::git(std::move(program), std::move(args), code, std::move(working_dir),
                         output_text(result.err.bytes));
}

std::vector<std::string> git_arguments(std::vector<std::string> args) {
  // git's -c options must come before the subcommand: {"status"} becomes {"-c",
  // "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "status"}.
  std::vector<std::string> full(kGitSafetyOptions.begin(), kGitSafetyOptions.end());
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return full;
}

}  // namespace detail

asio::awaitable<std::string> run_program(std::string program, std::filesystem::path working_dir,
                                         std::vector<std::string> args,
                                         std::optional<std::filesystem::path> index_file) {
  std::string bytes = co_await detail::run_program_bytes(std::move(program), std::move(working_dir), std::move(args),
                                                         std::move(index_file));
  // Only this text form trims; detail::run_program_bytes keeps the bytes as they are.
  co_return output_text(bytes);
}

asio::awaitable<std::string> run_git(std::filesystem::path working_dir, std::vector<std::string> args,
                                     std::optional<std::filesystem::path> index_file) {
  std::vector<std::string> full = detail::git_arguments(std::move(args));
  std::string git = "git";
  co_return co_await run_program(std::move(git), std::move(working_dir), std::move(full), std::move(index_file));
}

asio::awaitable<CodingWorkspace> open_workspace(std::filesystem::path given) {
  auto prepare = [given] {
    std::error_code ec;
    // create_directories succeeds without change for an existing directory; canonical then
    // resolves links and makes the path absolute, so every later run and the id file path use the
    // real location.
    std::filesystem::create_directories(given, ec);
    if (ec) throw CodingError::io(given, OsError::from_errno(ec.value()));
    std::filesystem::path canonical = std::filesystem::canonical(given, ec);
    if (ec) throw CodingError::io(given, OsError::from_errno(ec.value()));
    return canonical;
  };
  std::filesystem::path root = co_await detail::blocking_step(given, std::move(prepare));

  bool is_top = co_await is_work_tree_top(root);
  if (!is_top) {
    std::vector<std::vector<std::string>> runs = {
        {"init", "-q"},
        {"config", "user.name", std::string(kWorkspaceUserName)},
        {"config", "user.email", std::string(kWorkspaceUserEmail)},
    };
    // The runs go in order and stop at the first failure: init must come first so that both config
    // calls write into the new repository.
    for (auto& run : runs) co_await run_git(root, std::move(run), std::nullopt);
  }

  std::filesystem::path id_file = root / kWorkspaceIdFile;
  // An existing usable id is kept; otherwise a fresh id is written, replacing whatever unusable
  // content was there.
  auto read_or_create = [id_file] {
    if (auto id = read_id_file(id_file)) return *id;
    std::string id = new_workspace_id();
    if (int err = write_id_file(id_file, id); err != 0) throw CodingError::io(id_file, OsError::from_errno(err));
    return id;
  };
  std::string id = co_await detail::blocking_step(id_file, std::move(read_or_create));
  co_return CodingWorkspace{std::move(id), std::move(root)};
}

}  // namespace kestrune::coding
