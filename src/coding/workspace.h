// A coding workspace: a git work tree on the local disk, its workspace id,
// and the one way the coding tools start git and gh in it.
//
//   CodingWorkspace ws = co_await coding::open_workspace("/work/project");
//   std::string head = co_await coding::run_git(ws.root, {"rev-parse", "HEAD"}, std::nullopt);
//
// Every program run here (git, gh):
//   * runs without a shell, in the given working directory, with standard
//     input from the null device and both output streams drained together
//     with the wait for its exit (process::run_collect), on no runtime thread;
//   * gets only the environment of coding_child_environment: the allowlisted
//     variables, git's own GIT_* settings (but never a variable that points
//     git at another repository or index), GIT_TERMINAL_PROMPT=0 and the
//     caller's index file;
//   * for git, runs with "-c core.hooksPath=/dev/null -c core.fsmonitor=false"
//     in front of the caller's arguments, so that neither a repository hook
//     nor an fsmonitor program named by the repository's configuration runs.
// No time limit and no output cap apply; abandoning a run (cancelling the
// awaiting coroutine) kills the child's whole process group.
//
// Nothing here logs or retries; failures are CodingError (coding_error.h).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "process/process.h"

namespace kestrune::coding {

// An opened work tree. Never changed after opening; shared read-only by the
// governed layer and the tools.
struct CodingWorkspace {
  std::string id;              // the trimmed content of the id file, or a newly generated id
  std::filesystem::path root;  // canonical and absolute; the working directory of every run
  bool operator==(const CodingWorkspace&) const = default;
};

// The workspace id file, relative to the root.
inline constexpr std::string_view kWorkspaceIdFile = ".git/kestrune-workspace-id";
// The identity written into a repository that opening created.
inline constexpr std::string_view kWorkspaceUserName = "kestrune";
inline constexpr std::string_view kWorkspaceUserEmail = "kestrune@localhost";

// Variables a child may inherit, in this order.
inline constexpr std::array<std::string_view, 13> ENV_ALLOWLIST = {
    "PATH",          "HOME",          "USERPROFILE", "APPDATA",      "LANG",   "LC_ALL", "LC_CTYPE",
    "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GH_TOKEN",    "GITHUB_TOKEN", "GH_HOST", "GH_ENTERPRISE_TOKEN",
};

// GIT_* variables that name another repository, work tree, index or object
// store; they never reach a child (the workspace is always the one acted on).
inline constexpr std::array<std::string_view, 6> GIT_LOCATION_VARIABLES = {
    "GIT_DIR",          "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
};

// The options every git run starts with.
inline constexpr std::array<std::string_view, 4> kGitSafetyOptions = {"-c", "core.hooksPath=/dev/null", "-c",
                                                                       "core.fsmonitor=false"};

// A fresh workspace id: a version-7 UUID, hyphenated, lower case (36
// characters); ids made by one process sort in the order they were made.
std::string new_workspace_id();

// Opens the workspace at `root` (relative: against the current directory),
// creating the directory and initialising a repository when needed (with the
// local identity above), and reads or creates the id file.
// Throws CodingError: Io at `root` as given when it cannot be created or
// canonicalised, Io at the id file when writing it fails, Git or Launch when
// an initialising run fails.
asio::awaitable<CodingWorkspace> open_workspace(std::filesystem::path root);

// Runs git with kGitSafetyOptions in front of `args` in `working_dir`.
// `index_file` set: GIT_INDEX_FILE for this run. Returns standard output
// (lossy UTF-8, trailing white space removed).
// Throws CodingError: Launch when git cannot be started, Git when it exits
// unsuccessfully (its args hold the whole list, safety options included;
// code -1 for a death by signal).
asio::awaitable<std::string> run_git(std::filesystem::path working_dir, std::vector<std::string> args,
                                     std::optional<std::filesystem::path> index_file);

// Runs any program under the same rules, without git's options.
asio::awaitable<std::string> run_program(std::string program, std::filesystem::path working_dir,
                                         std::vector<std::string> args,
                                         std::optional<std::filesystem::path> index_file);

// The environment of a child, from the process's variables `process_env`
// (name, value in the order of the environment block): the allowlist in its
// order (values that are valid UTF-8 only), then every GIT_* variable but the
// location variables, then GIT_TERMINAL_PROMPT=0, then GIT_INDEX_FILE when
// `index_file` is set. A later setting replaces an earlier one in place.
process::Environment coding_child_environment(const process::Environment& process_env,
                                              const std::optional<std::filesystem::path>& index_file);

// This process's environment block, read now.
process::Environment current_process_environment();

namespace detail {
// run_program's run, yielding standard output's bytes unchanged (for the
// NUL-separated path lists of git).
asio::awaitable<std::string> run_program_bytes(std::string program, std::filesystem::path working_dir,
                                               std::vector<std::string> args,
                                               std::optional<std::filesystem::path> index_file);
// run_git's argument list: kGitSafetyOptions, then `args`.
std::vector<std::string> git_arguments(std::vector<std::string> args);
}  // namespace detail

}  // namespace kestrune::coding
