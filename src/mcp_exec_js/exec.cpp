/*
 * Runs one snippet end to end. run_exec_js checks the snippet's size, makes a private run
 * directory, writes the script into it, builds a `/bin/sh -c` command and hands it to
 * process::run_collect with the time-out and per-stream cap, then turns the collected streams and
 * status into an ExecJsOutput. RunDirectory ties the directory's removal to the coroutine frame,
 * so it goes whether the run returns, throws or is abandoned. Each failure before or during the
 * spawn is raised as an ExecJsError of its own kind; a cancellation passes through unwrapped.
 */
#include "mcp_exec_js/exec.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <boost/system/system_error.hpp>

#include "http/utf8.h"
#include "process/collect.h"
#include "types/redact.h"
#include "types/utf8.h"

namespace kestrune::mcp_exec_js {

namespace {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Supplies the tag of the diagnostic tuple built in ExecJsError::diagnostic().
std::string_view kind_name(ExecJsError::Kind k) {
  switch (k) {
    case ExecJsError::Kind::SnippetTooLarge: return "SnippetTooLarge";
    case ExecJsError::Kind::TempDir: return "TempDir";
    case ExecJsError::Kind::WriteScript: return "WriteScript";
    case ExecJsError::Kind::Spawn: return "Spawn";
    case ExecJsError::Kind::ChildIo: return "ChildIo";
  }
  return "";
}

// A path as text, with bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& p) { return http::lossy_utf8(p.native()); }

// The captured part of a stream and the count of bytes dropped past it.
std::pair<std::string, bool> render_capture(std::string_view kept, std::uint64_t dropped) {
  // With nothing dropped the text comes back as is and the flag is false; otherwise the marker
  // line carries the count, e.g. 70000 captured bytes cut at 65536 report "4464 bytes dropped".
  std::string text = http::lossy_utf8(kept);
  if (dropped == 0) return {std::move(text), false};
  text += "\n\xE2\x80\xA6[truncated; " + std::to_string(dropped) + " bytes dropped]";
  return {std::move(text), true};
}

// Removes the run directory however the run ends (abandonment included).
struct RunDirectory {
  std::filesystem::path path;
  ~RunDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// A relative work_dir is resolved against the current directory at call time; error texts still
// quote work_dir as configured, not the resolved path.
std::filesystem::path make_run_directory(const ExecJsConfig& config) {
  std::filesystem::path base = config.work_dir;
  if (base.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      throw ExecJsError(ExecJsError::Kind::TempDir,
                        "create tempdir under " + path_text(config.work_dir) + ": " + os_error_text(ec.value()));
    }
    base = cwd / base;
  }
  // mkdtemp: a fresh name, created atomically with mode 0700.
  std::string tmpl = (base / (std::string(kRunDirPrefix) + "XXXXXX")).native();
  if (!::mkdtemp(tmpl.data())) {
    throw ExecJsError(ExecJsError::Kind::TempDir,
                      "create tempdir under " + path_text(config.work_dir) + ": " + os_error_text(errno));
  }
  return tmpl;
}

void write_script(const std::filesystem::path& path, std::string_view snippet) {
  // O_EXCL refuses to open an existing file, and O_CLOEXEC keeps this descriptor out of the child
  // that runs the script.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  auto fail = [](int err) { throw ExecJsError(ExecJsError::Kind::WriteScript, "write main.js: " + os_error_text(err)); };
  if (fd < 0) fail(errno);
  std::size_t done = 0;
  // write may take fewer bytes than asked; the loop resumes at `done`, retries on EINTR and closes
  // the descriptor before throwing on any other error.
  while (done < snippet.size()) {
    ssize_t n = ::write(fd, snippet.data() + done, snippet.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is reported as a write failure as well.
  if (::close(fd) != 0) fail(errno);
}

std::uint64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

types::EnvLookup own_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace

types::Diag ExecJsError::diagnostic() const {
  return types::Diag::tuple(std::string(kind_name(kind_)), {types::Diag::text(display_)});
}

std::string fmt_exec_js_error(const ExecJsError& e) { return e.display(); }

ExecJsConfig default_exec_js_config() {
  ExecJsConfig c;
  // An empty TMPDIR counts as unset.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
    c.work_dir = tmp;
  } else {
    std::error_code ec;
    std::filesystem::path sys = std::filesystem::temp_directory_path(ec);
    // When the system's temporary directory cannot be found, "/tmp" is used.
    c.work_dir = ec ? std::filesystem::path("/tmp") : sys;
  }
  c.runtime = "deno";
  c.runtime_kind = JsRuntimeKind::Deno;
  c.timeout = std::chrono::seconds(30);
  c.max_memory_mb = 1024;
  c.redact_stderr = true;
  return c;
}

// E.g. a requested 60 s under a 30 s ceiling gives 30 s; a shorter request stands.
std::chrono::nanoseconds effective_timeout(const ExecJsConfig& config, std::chrono::nanoseconds requested) {
  return std::min(requested, config.timeout);
}

std::pair<std::string, bool> truncate_exec_output(std::string_view bytes) {
  if (bytes.size() <= MAX_OUTPUT_BYTES) return render_capture(bytes, 0);
  return render_capture(bytes.substr(0, MAX_OUTPUT_BYTES), bytes.size() - MAX_OUTPUT_BYTES);
}

process::Command build_exec_js_command(const ExecJsConfig& config, const std::filesystem::path& run_dir,
                                       const std::filesystem::path& script_path, const types::EnvLookup& env) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The multiplication saturates instead of wrapping: values above max/1024 give the maximum, and
  // 1024 MB gives 1048576 KiB.
  std::uint64_t kib = config.max_memory_mb > kMax / 1024 ? kMax : config.max_memory_mb * 1024;
  // Both paths go into the `sh -c` line, so each is quoted as one shell word.
  std::string runtime = process::shell_quote(path_text(config.runtime));
  std::string script = process::shell_quote(path_text(script_path));
  std::string heap = std::to_string(config.max_memory_mb);
  std::string inner;
  if (config.runtime_kind == JsRuntimeKind::Deno) {
    // No permission is granted, and a missing one fails instead of asking.
    inner = "exec " + runtime + " run --no-prompt --v8-flags=--max-old-space-size=" + heap + " " + script;
  } else {
    inner = "exec " + runtime + " --no-deprecation --max-old-space-size=" + heap + " " + script;
  }
  // The data-size limit bounds what V8's heap flag does not (array buffers);
  // an address-space limit would stop V8 at start, as it reserves far more
  // than it uses. The shell exports PWD to what it runs; the snippet gets
  // the allowlisted variables only.
  std::string line = "ulimit -d " + std::to_string(kib) + " 2>/dev/null; unset PWD; " + inner;

  process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", line};
  cmd.working_dir = run_dir.native();
  process::Environment vars;
  // Names that are unset or not valid UTF-8 are left out; the rest follow the allowlist order.
  for (std::string_view name : EXEC_JS_ENV_ALLOWLIST) {
    std::optional<std::string> v = env(name);
    if (v && types::is_valid_utf8(*v)) vars.emplace_back(std::string(name), std::move(*v));
  }
  cmd.env = std::move(vars);
  return cmd;
}

process::Command build_exec_js_command(const ExecJsConfig& config, const std::filesystem::path& run_dir,
                                       const std::filesystem::path& script_path) {
  return build_exec_js_command(config, run_dir, script_path, own_environment());
}

asio::awaitable<ExecJsOutput> run_exec_js(ExecJsConfig config, std::string snippet, std::chrono::nanoseconds timeout) {
  // The size is checked before anything touches the file system.
  if (snippet.size() > MAX_SNIPPET_BYTES) {
    throw ExecJsError(ExecJsError::Kind::SnippetTooLarge, "snippet exceeds " + std::to_string(MAX_SNIPPET_BYTES) +
                                                              " byte cap (got " + std::to_string(snippet.size()) +
                                                              " bytes)");
  }
  // duration_cast truncates, so a time-out below one millisecond becomes zero.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(effective_timeout(config, timeout));
  // Declared before the run, so its destructor removes the directory only after the child is done
  // with it, including when the co_await throws or the frame is destroyed.
  RunDirectory dir{make_run_directory(config)};
  std::filesystem::path script = dir.path / kScriptName;
  write_script(script, snippet);
  process::Command cmd = build_exec_js_command(config, dir.path, script);
  // A snippet that reads standard input sees end of file at once.
  cmd.stdin_mode = process::Stdio::Null;

  process::CollectOptions options;
  options.timeout = limit;
  options.max_bytes_per_stream = MAX_OUTPUT_BYTES;
  auto start = std::chrono::steady_clock::now();
  process::Collected run;
  std::optional<ExecJsError> failure;
  try {
    run = co_await process::run_collect(std::move(cmd), options);
  } catch (const process::ProcessError& e) {
    failure.emplace(ExecJsError::Kind::Spawn, "spawn " + path_text(config.runtime) + ": " + e.what());
  } catch (const boost::system::system_error& e) {
    // Cancellation is rethrown unchanged rather than reported as ChildIo.
    if (e.code() == asio::error::operation_aborted) throw;
    failure.emplace(ExecJsError::Kind::ChildIo, std::string("child io: ") + e.code().message() + " (os error " +
                                                    std::to_string(e.code().value()) + ")");
  }
  if (failure) throw *failure;

  ExecJsOutput out;
  out.duration_ms = milliseconds_since(start);
  out.timed_out = run.timed_out;
  // Left unset when there is no status or the status has no code.
  if (run.status && run.status->code) out.exit_code = *run.status->code;
  auto [text_out, cut_out] = render_capture(run.out.bytes, run.out.dropped);
  auto [text_err, cut_err] = render_capture(run.err.bytes, run.err.dropped);
  out.stdout = std::move(text_out);
  // Masking applies to the whole rendered text, truncation marker included.
  out.stderr = config.redact_stderr ? types::redact_text(text_err) : std::move(text_err);
  out.truncated = cut_out || cut_err;
  co_return out;
}

}  // namespace kestrune::mcp_exec_js
