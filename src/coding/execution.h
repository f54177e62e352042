// The execution tools: a shell command in the workspace root and a
// JavaScript snippet in an isolated directory, each behind the governed
// gate and recorded once per finished run (no checkpoint).
//
//   std::string text = co_await run_shell_command(governed, "make test", {});
//
// run_shell_command runs "sh -c <command>" in the root with an allowlisted
// environment (PATH, HOME, USER, LOGNAME, SHELL, TMPDIR, TZ, TERM, LANG,
// LC_*), standard input from the null device, both streams read into
// bounded buffers, under one deadline over the exit and both streams. When
// the deadline passes, or when the call is abandoned (the awaiting coroutine
// cancelled), the shell's whole process group is killed and the shell
// reaped, so no command the model chose outlives its call. A non-zero exit,
// a signal and a time-out are results: "[exit N]", "[terminated by signal]",
// "[timed out after 120s; partial output below]".
//
// run_js_snippet hands the snippet to the sandboxed executor
// (mcp_exec_js::run_exec_js) with its default settings and 30 s; a
// time-out drops what the snippet printed. An executor failure is
// CodingError Exec and is not recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "coding/governed.h"

namespace kestrune::coding {

struct ExecutionLimits {
  // The command deadline, counted from the start.
  std::chrono::milliseconds command_deadline = std::chrono::seconds(120);
  // The time-out requested for a snippet (the executor's own ceiling
  // applies too).
  std::chrono::milliseconds snippet_timeout = std::chrono::seconds(30);
  // Where snippets run and with which runtime; unset: the executor's
  // defaults (the system's temporary directory, "deno" from PATH).
  std::optional<std::filesystem::path> snippet_work_dir = std::nullopt;
  std::optional<std::filesystem::path> snippet_runtime = std::nullopt;
};

// The environment of a command: the allowlisted variables of `process_env`
// (valid UTF-8 values only), in the order of the environment block.
process::Environment command_environment(const process::Environment& process_env);

// Throws Denied (recorded as "code.exec_denied"), Launch for "sh", or Io at
// the root when waiting or reading fails.
asio::awaitable<std::string> run_shell_command(const GovernedWorkspace& governed, std::string command,
                                               ExecutionLimits limits);

// Throws Denied (recorded as "code.exec_sandboxed_denied") or Exec.
asio::awaitable<std::string> run_js_snippet(const GovernedWorkspace& governed, std::string code,
                                            ExecutionLimits limits);

}  // namespace kestrune::coding
