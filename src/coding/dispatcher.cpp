/*
 * Serves the coding tools to the agent as one tool source. call_tool hands a name and its JSON
 * arguments to dispatch. dispatch handles reading, listing, grep and status itself, and passes
 * edits, commits, pushes, pull requests and rollbacks to the GovernedWorkspace and the execution
 * tools to execution.h. Every error thrown along that path comes back as an in-band result with
 * the error flag set, so the model reads the failure text instead of the call failing. File reads
 * and directory listings run as blocking steps, and grep runs git over the workspace root.
 */
#include "coding/dispatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "async/runtime.h"
#include "coding/blocking_step.h"
#include "coding/coding_error.h"
#include "coding/file_write.h"
#include "coding/tool_catalogue.h"
#include "coding/tool_text.h"
#include "coding/workspace_path.h"
#include "types/utf8.h"
#include "types/version.h"

namespace kestrune::coding {

namespace {

// Builds the reply for a name not in kCodingToolNames: the fixed prefix followed by every known
// name, joined with ", ".
std::string unknown_tool_text(const std::string& name) {
  std::string available;
  for (auto tool : kCodingToolNames) {
    if (!available.empty()) available += ", ";
    available += tool;
  }
  return "unknown coding tool `" + name + "`; available: " + available;
}

bool is_known_tool(const std::string& name) {
  return std::find(std::begin(kCodingToolNames), std::end(kCodingToolNames), name) != std::end(kCodingToolNames);
}

// Splits at each "\n" and drops one trailing "\r" per line. Empty text gives no lines, but a
// trailing newline gives a final empty line: "a\r\nb\n" becomes "a", "b", "".
std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> directory_listing(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw CodingError::io(dir, OsError::from_errno(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first and read
    // right after to tell the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) throw CodingError::io(dir, OsError::from_errno(err));
      break;
    }
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave d_type unset, so the entry is stat'ed relative to the open directory
    // without following a link. A link to a directory is therefore listed without a slash.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    std::string name = types::lossy_utf8(raw);
    if (is_dir) name += '/';
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

CodingMcpClient::CodingMcpClient(GovernedWorkspace governed, bool allow_egress, bool allow_exec, ExecutionLimits limits)
    : governed_(std::move(governed)), allow_egress_(allow_egress), allow_exec_(allow_exec), limits_(std::move(limits)) {}

asio::awaitable<agent::ToolSourceIdentity> CodingMcpClient::connect() {
  co_return agent::ToolSourceIdentity{"kestrune-coding", types::kVersion};
}

asio::awaitable<std::vector<agent::ToolDescriptor>> CodingMcpClient::list_tools() {
  co_return coding_tool_specs(allow_egress_, allow_exec_);
}

asio::awaitable<void> CodingMcpClient::shutdown() { co_return; }

asio::awaitable<agent::CallToolResult> CodingMcpClient::call_tool(std::string name, types::Json arguments) {
  agent::CallToolResult result;
  try {
    result.text = co_await dispatch(std::move(name), std::move(arguments));
  } catch (const CodingError& e) {
    result = agent::CallToolResult{e.display(), {}, true};
  } catch (const ToolArgumentError& e) {
    result = agent::CallToolResult{e.display(), {}, true};
  } catch (const std::exception& e) {
    // A cancelled call must keep unwinding rather than become an error result; every other
    // std::exception becomes one carrying its what() text.
    if (async::is_cancellation(std::current_exception())) throw;
    result = agent::CallToolResult{e.what(), {}, true};
  }
  co_return result;
}

asio::awaitable<std::string> CodingMcpClient::dispatch(std::string name, types::Json args) const {
  // Unknown names are refused before any argument is read, so they never reach the gate or the
  // audit.
  if (!is_known_tool(name)) throw ToolArgumentError(unknown_tool_text(name));
  const GovernedWorkspace& g = governed_;

  if (name == "read_file") co_return co_await read_file(std::move(args));
  if (name == "list_dir") co_return co_await list_dir(std::move(args));
  if (name == "grep") co_return co_await grep(std::move(args));
  if (name == "git_status") {
    std::string status = co_await g.git_status();
    // git status --porcelain prints nothing for a clean tree, so whitespace-only output is
    // reported as "(clean)".
    co_return types::trim_unicode_white_space(status).empty() ? std::string("(clean)") : status;
  }
  if (name == "edit_file") {
    std::string path = require_string_arg(args, "path");
    EditSpec spec = parse_edit_spec(args);
    EditOutcome out = co_await g.governed_edit_file(path, std::move(spec));
    // Reads, for example, "edited src/a.c (+1 repl, 240 bytes) — checkpoint X", where X is the
    // checkpoint taken before the write.
    co_return "edited " + display_path(out.path) + " (+" + std::to_string(out.replacements) + " repl, " +
        std::to_string(out.bytes) + " bytes) \u2014 checkpoint " + out.checkpoint;
  }
  if (name == "git_commit") {
    std::string message = require_string_arg(args, "message");
    CommitOutcome out = co_await g.governed_git_commit(std::move(message));
    co_return "committed " + out.sha + " \u2014 checkpoint " + out.checkpoint;
  }
  if (name == "rollback") {
    std::string checkpoint = require_string_arg(args, "checkpoint");
    co_await g.governed_rollback(checkpoint);
    co_return "rolled back to " + checkpoint;
  }
  if (name == "git_push") {
    // The remote falls back to "origin" but the branch is required; governed_git_push checks both
    // before pushing.
    std::string remote = optional_string_arg(args, "remote", "origin");
    std::string branch = require_string_arg(args, "branch");
    std::string output = co_await g.governed_git_push(remote, branch);
    std::string text = "pushed " + remote + " " + branch;
    // Push output is appended only when it holds more than whitespace.
    if (!types::trim_unicode_white_space(output).empty()) text += "\n" + output;
    co_return text;
  }
  if (name == "open_pr") {
    std::string title = require_string_arg(args, "title");
    std::string body = optional_string_arg(args, "body", "");
    std::string base = optional_string_arg(args, "base", "main");
    std::string output = co_await g.governed_open_pr(std::move(title), std::move(body), std::move(base));
    co_return "opened PR: " + output;
  }
  if (name == "run_command") {
    std::string command = require_string_arg(args, "command");
    co_return co_await run_shell_command(g, std::move(command), limits_);
  }
  // Any known name that none of the branches above matched falls through to here and is served as
  // run_code.
  std::string code = require_string_arg(args, "code");  // run_code
  co_return co_await run_js_snippet(g, std::move(code), limits_);
}

asio::awaitable<std::string> CodingMcpClient::read_file(types::Json args) const {
  std::string path = require_string_arg(args, "path");
  // resolve_workspace_path checks the requested path against the root before any I/O is done.
  std::filesystem::path target = resolve_workspace_path(governed_.workspace().root, path);
  auto read = [target] { return detail::read_text_file(target); };
  co_return co_await detail::blocking_step(target, std::move(read));
}

asio::awaitable<std::string> CodingMcpClient::list_dir(types::Json args) const {
  std::string path = optional_string_arg(args, "path", ".");
  std::filesystem::path dir = resolve_workspace_path(governed_.workspace().root, path);
  auto list = [dir] { return directory_listing(dir); };
  std::vector<std::string> entries = co_await detail::blocking_step(dir, std::move(list));
  co_return join_lines_or(std::move(entries), "(empty)");
}

asio::awaitable<std::string> CodingMcpClient::grep(types::Json args) const {
  std::string pattern = require_string_arg(args, "pattern");
  // "-e" keeps a pattern starting with a dash from being read as an option. "-n" adds line
  // numbers, "-I" skips binary files, and --no-index searches the files on disk whether tracked or
  // not.
  std::vector<std::string> git_args = {"grep", "--no-index", "-nI", "-e", pattern};
  std::string output;
  try {
    output = co_await run_git(governed_.workspace().root, std::move(git_args), std::nullopt);
  } catch (const CodingError& e) {
    // git grep exits 1 when nothing matched, which is a normal empty result. Any other failure,
    // including a launch error, is rethrown.
    if (e.kind() != CodingError::Kind::Git || e.exit_code() != 1) throw;
    output.clear();  // no match
  }
  co_return join_lines_or(output_lines(output), "(no matches)");
}

}  // namespace kestrune::coding
