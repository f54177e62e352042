/*
 * Runs the two execution tools. Each first passes the governed gate and then runs: a shell command
 * in the workspace root, or a JavaScript snippet through the sandboxed executor. After the run it
 * audits a one-line summary with the outcome and renders the result text. A launch or executor
 * failure is thrown before the audit, so only finished runs are recorded. command_environment
 * narrows the inherited environment to what passes_to_commands admits.
 */
#include "coding/execution.h"

#include <boost/system/system_error.hpp>

#include "coding/coding_error.h"
#include "coding/tool_text.h"
#include "mcp_exec_js/exec.h"
#include "process/collect.h"
#include "types/utf8.h"

namespace kestrune::coding {

namespace {

constexpr std::string_view kCommandVariables[] = {"PATH", "HOME", "USER", "LOGNAME", "SHELL",
                                                  "TMPDIR", "TZ", "TERM", "LANG"};

bool passes_to_commands(std::string_view name) {
  // Locale category variables pass by their LC_ prefix, for example LC_ALL or LC_CTYPE.
  if (name.rfind("LC_", 0) == 0) return true;
  for (auto v : kCommandVariables) {
    if (v == name) return true;
  }
  return false;
}

// Output past this many bytes of a stream cannot change the combined text,
// which is cut at kCommandOutputCap (a few bytes more keep a character cut
// by the cap whole).
constexpr std::size_t kStreamKeep = kCommandOutputCap + 8;

std::string outcome_of(bool timed_out, std::optional<std::int32_t> exit_code) {
  return timed_out ? std::string("timed out") : "exit=" + exit_label(exit_code);
}

}  // namespace

process::Environment command_environment(const process::Environment& process_env) {
  process::Environment env;
  for (const auto& [name, value] : process_env) {
    // A variable listed more than once keeps only its first value. Values that are not valid UTF-8
    // are dropped, not repaired.
    if (!passes_to_commands(name) || !types::is_valid_utf8(value)) continue;
    bool seen = false;
    for (const auto& [n, v] : env) seen = seen || n == name;
    if (!seen) env.emplace_back(name, value);  // the first one is what getenv sees
  }
  return env;
}

asio::awaitable<std::string> run_shell_command(const GovernedWorkspace& governed, std::string command,
                                               ExecutionLimits limits) {
  std::string scope = "tool_call.run_command", action = "code.exec";
  // The gate runs before the command is built or launched, so a denied command never starts.
  co_await governed.gate_check(scope, action);

  const std::filesystem::path& root = governed.workspace().root;
  process::Command cmd{
      .program = "sh",
      .args = {"-c", command},
      .env = command_environment(current_process_environment()),
      .working_dir = root.native(),
      .stdin_mode = process::Stdio::Null,
  };
  process::CollectOptions options{.timeout = limits.command_deadline, .max_bytes_per_stream = kStreamKeep};
  process::Collected run;
  std::optional<CodingError> failure;
  try {
    run = co_await process::run_collect(std::move(cmd), options);
  } catch (const process::ProcessError& e) {
    // A failure to start the shell becomes Launch for "sh", and an error while waiting or reading
    // becomes Io at the root. Both are thrown after the catch, and neither leaves an audit record.
    failure = CodingError::launch("sh", OsError::from_errno(e.os_error()));
  } catch (const boost::system::system_error& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    failure = CodingError::io(root, OsError::from_errno(e.code().value()));
  }
  if (failure) throw *failure;

  std::optional<std::int32_t> exit_code;
  // A time-out leaves the exit code unset, and so does a status without a code; exit_label and the
  // renderer then show no number.
  if (!run.timed_out && run.status && run.status->code) exit_code = *run.status->code;
  std::string output = combine_command_output(run.out.bytes, run.err.bytes);

  // The audit summary is the command's preview followed by "timed out" or "exit=" plus the exit
  // label.
  std::string summary = preview_text(command) + " (" + outcome_of(run.timed_out, exit_code) + ")";
  co_await governed.audit_only(std::move(action), std::move(scope), std::move(summary));
  co_return render_command_result(output, exit_code, run.timed_out, limits.command_deadline);
}

asio::awaitable<std::string> run_js_snippet(const GovernedWorkspace& governed, std::string code,
                                            ExecutionLimits limits) {
  std::string scope = "tool_call.run_code", action = "code.exec_sandboxed";
  co_await governed.gate_check(scope, action);

  mcp_exec_js::ExecJsConfig config = mcp_exec_js::default_exec_js_config();
  // Only the limits that are set override the executor's defaults.
  if (limits.snippet_work_dir) config.work_dir = *limits.snippet_work_dir;
  if (limits.snippet_runtime) config.runtime = *limits.snippet_runtime;
  std::chrono::nanoseconds timeout = limits.snippet_timeout;

  mcp_exec_js::ExecJsOutput out;
  std::optional<std::string> failure;
  try {
    out = co_await mcp_exec_js::run_exec_js(std::move(config), code, timeout);
  } catch (const mcp_exec_js::ExecJsError& e) {
    failure = mcp_exec_js::fmt_exec_js_error(e);
  }
  // An executor error becomes Exec and ends the call before any audit record is written.
  if (failure) throw CodingError::exec(std::move(*failure));

  if (out.timed_out) {
    // What a snippet printed before it ran out of time is not returned.
    out.stdout.clear();
    out.stderr.clear();
    out.truncated = false;
    out.exit_code.reset();
  }
  std::string summary = preview_text(code) + " (" + outcome_of(out.timed_out, out.exit_code) + ")";
  co_await governed.audit_only(std::move(action), std::move(scope), std::move(summary));
  co_return render_sandbox_result(out.stdout, out.stderr, out.exit_code, out.truncated, out.timed_out);
}

}  // namespace kestrune::coding
