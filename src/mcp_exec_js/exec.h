// Runs one JavaScript snippet in a short-lived child process of an outside
// runtime (deno by default, node as the alternative) and returns what it
// printed.
//
//   auto out = co_await mcp_exec_js::run_exec_js(mcp_exec_js::default_exec_js_config(),
//                                                "console.log(1+1)", std::chrono::seconds(30));
//   // out.stdout == "2\n", out.exit_code == 0
//
// Isolation, as far as a plain child process allows: a fresh private
// directory (mkdtemp, 0700) is the working directory and holds the script;
// the environment holds only PATH, LANG, LC_ALL and LC_CTYPE; the data size
// is capped with the shell's `ulimit -d` and the V8 heap with the runtime's
// flag; Deno runs without permissions and never prompts. The child leads its
// own process group, which is killed with SIGKILL on every way out (exit,
// time-out, abandonment) before the leader is reaped, so nothing the snippet
// started survives the run. Each captured stream is cut at 64 KiB (the rest
// is counted while the pipe is drained); standard error can be masked with
// types::redact_text. The run directory is removed on every way out.
//
// A non-zero exit, a death by signal and a time-out are results, not errors.
// Runs share nothing and may proceed side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/awaitable.h"
#include "process/process.h"
#include "types/at_rest.h"
#include "types/error.h"

namespace kestrune::mcp_exec_js {

inline constexpr std::size_t MAX_SNIPPET_BYTES = 65536;
inline constexpr std::size_t MAX_OUTPUT_BYTES = 65536;
inline constexpr std::string_view kScriptName = "main.js";
inline constexpr std::string_view kRunDirPrefix = "ks-exec-js-";
inline constexpr std::string_view EXEC_JS_ENV_ALLOWLIST[] = {"PATH", "LANG", "LC_ALL", "LC_CTYPE"};

enum class JsRuntimeKind { Deno, Node };

struct ExecJsConfig {
  std::filesystem::path work_dir;  // each run's directory is made under it; relative to the current directory
  std::filesystem::path runtime;   // a path, or a bare name the shell finds through PATH
  JsRuntimeKind runtime_kind = JsRuntimeKind::Deno;
  std::chrono::nanoseconds timeout{};  // ceiling on any run's time-out
  std::uint64_t max_memory_mb = 1024;  // data-size and V8 heap cap
  bool redact_stderr = true;
};

// work_dir: TMPDIR, else the system's temporary directory, else "/tmp";
// runtime "deno", Deno, 30 s, 1024 MiB, stderr masked.
ExecJsConfig default_exec_js_config();

struct ExecJsOutput {
  std::string stdout;  // lossy UTF-8, cut at MAX_OUTPUT_BYTES with a marker line
  std::string stderr;  // the same, then masked when redact_stderr is set
  std::optional<std::int32_t> exit_code;  // unset for a death by signal and for a time-out
  std::uint64_t duration_ms = 0;          // from just before the spawn until the result was in hand
  bool truncated = false;                 // either stream was cut
  bool timed_out = false;                 // the streams hold what was printed until the kill
};

// Display texts:
//   SnippetTooLarge "snippet exceeds 65536 byte cap (got N bytes)"
//   TempDir         "create tempdir under DIR: ERR"
//   WriteScript     "write main.js: ERR"
//   Spawn           "spawn RUNTIME: ERR"
//   ChildIo         "child io: ERR"
// ERR is the operating system's text ("No such file or directory (os error 2)").
class ExecJsError : public types::Error {
 public:
  enum class Kind { SnippetTooLarge, TempDir, WriteScript, Spawn, ChildIo };
  ExecJsError(Kind kind, std::string display) : Error(std::move(display)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  Kind kind_;
};

// The display text of an ExecJsError (its what()).
std::string fmt_exec_js_error(const ExecJsError& e);

// The smaller of `requested` and the configuration's ceiling.
std::chrono::nanoseconds effective_timeout(const ExecJsConfig& config, std::chrono::nanoseconds requested);

// Runs `snippet` (at most MAX_SNIPPET_BYTES) under the effective time-out.
// Throws ExecJsError; cancelling the awaiting coroutine kills the group and
// removes the directory.
asio::awaitable<ExecJsOutput> run_exec_js(ExecJsConfig config, std::string snippet, std::chrono::nanoseconds timeout);

// The child that run_exec_js starts: "/bin/sh -c 'ulimit -d KIB 2>/dev/null;
// unset PWD; exec RUNTIME ...'" in `run_dir` with the allowlisted variables of `env`
// (set and valid UTF-8) and nothing else.
process::Command build_exec_js_command(const ExecJsConfig& config, const std::filesystem::path& run_dir,
                                       const std::filesystem::path& script_path,
                                       const types::EnvLookup& env);
process::Command build_exec_js_command(const ExecJsConfig& config, const std::filesystem::path& run_dir,
                                       const std::filesystem::path& script_path);

// One POSIX shell word (the process layer's quoting).
using process::shell_quote;

// The captured bytes of one stream as text (lossy UTF-8): whole when they
// fit in MAX_OUTPUT_BYTES, else the first MAX_OUTPUT_BYTES, a line feed and
// "…[truncated; N bytes dropped]". The flag tells whether it was cut.
std::pair<std::string, bool> truncate_exec_output(std::string_view bytes);

}  // namespace kestrune::mcp_exec_js
