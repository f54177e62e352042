/*
 * Implements `kestrune service` on launchd: run_service_command resolves the paths from HOME and
 * dispatches to install, uninstall or status. Install renders the built-in property list through
 * render_launchd_plist, writes it, then unloads and reloads it through run_launchctl; uninstall
 * unloads and deletes it; status prints what `launchctl list` returns. Every launchctl call goes
 * through run_launchctl, which turns a spawn failure, a time-out or a non-zero exit into an error.
 * Install and uninstall treat a failed unload only as a printed warning, so an agent that is not
 * loaded does not stop them.
 */
#include "cli/service_command.h"

#include <filesystem>

#include <fmt/format.h>

#include "cli/process.h"
#include "core/web_ui.h"
#include "process/collect.h"
#include "term/command_support.h"
#include "types/error.h"
#include "types/file_output.h"
#include "types/utf8.h"

namespace kestrune::cli {

namespace {

namespace fs = std::filesystem;

// {{BINARY}} and {{LOG_DIR}} are the only placeholders here, and render_launchd_plist refuses any
// result that still holds "{{", so a new placeholder needs a matching substitution there.
constexpr std::string_view kPlistTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<!--
  launchd user agent for `kestrune serve`.
  Rendered and installed by `kestrune service install` (macOS path): the
  BINARY / LOG_DIR placeholders (double-brace syntax) are substituted at
  install time with the resolved current executable and ~/Library/Logs/kestrune.
  Installed to ~/Library/LaunchAgents/dev.kestrune.plist, per user; no root needed.
-->
<plist version="1.0">
  <dict>
    <key>Label</key>
    <string>dev.kestrune</string>

    <key>ProgramArguments</key>
    <array>
      <string>{{BINARY}}</string>
      <string>serve</string>
    </array>

    <!--
      launchd agents do not inherit your shell's exports: API keys and
      KESTRUNE_* settings set in your shell's start-up file are invisible to
      this service (so `kestrune doctor` can pass in the shell while the agent
      fails). Uncomment and fill in what the server needs:

      <key>EnvironmentVariables</key>
      <dict>
        <key>OLLAMA_HOST</key>
        <string>http://127.0.0.1:11434</string>
        <key>KESTRUNE_AUTH__USERNAME</key>
        <string>owner</string>
        <key>KESTRUNE_AUTH__PASSWORD</key>
        <string>swap-this</string>
      </dict>

      After editing the installed copy, reload it:
        launchctl unload ~/Library/LaunchAgents/dev.kestrune.plist
        launchctl load -w ~/Library/LaunchAgents/dev.kestrune.plist
      Re-running `kestrune service install` overwrites the installed copy.
    -->

    <key>RunAtLoad</key>
    <true/>

    <key>KeepAlive</key>
    <true/>

    <key>StandardOutPath</key>
    <string>{{LOG_DIR}}/kestrune.out.log</string>

    <key>StandardErrorPath</key>
    <string>{{LOG_DIR}}/kestrune.err.log</string>
  </dict>
</plist>
)";

// Replaces every occurrence of `from`, resuming the search after the inserted text, so a
// replacement that itself contains `from` is not substituted again: replacing "{{X}}" with
// "a{{X}}" in "{{X}}{{X}}" gives "a{{X}}a{{X}}" and stops.
void fill_placeholder(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Space-separated text for messages only, with no quoting, so {"load", "-w", "a b"} shows as "load
// -w a b".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// A normal exit shows its code; otherwise the terminating signal, or 0 when neither is known.
std::string exit_wording(const process::ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  return fmt::format("signal: {}", status.signal.value_or(0));
}

// "  (non-fatal) <error: cause: ...>" on standard error.
void print_non_fatal(const std::exception_ptr& failure) {
  std::string text;
  // Joins each message that error_chain yields with ": ", in the order it yields them.
  for (const auto& part : types::error_chain(failure)) text += (text.empty() ? "" : ": ") + part;
  write_stderr("  (non-fatal) " + text + "\n");
}

// Runs a std::filesystem call in its error_code form and throws a set code as filesystem_error
// inside with_context, so the failure carries `context` as its outer message.
template <typename F>
void in_step(const std::string& context, F&& body) {
  types::with_context(context, [&] {
    std::error_code ec;
    body(ec);
    if (ec) throw std::filesystem::filesystem_error(ec.message(), ec);
  });
}

// The executable is resolved first so the rendered list names the running binary; a print-only run
// stops after showing the plist and the intended steps, writing no file and running no launchctl.
async::Task<void> install(const ServicePaths& paths, bool print_only) {
  std::optional<fs::path> executable =
      types::with_context("resolve current executable path", [] {
        auto p = core::executable_path();
        if (!p) throw types::Error("the running executable's path cannot be read");
        return p;
      });
  const std::string plist = render_launchd_plist(*executable, paths.log_dir);
  const std::string plist_path = types::path_text(paths.plist);
  if (print_only) {
    write_stdout(fmt::format("would write: {}\nwould create log dir: {}\nwould run: launchctl load -w {}\n\n{}\n",
                             plist_path, types::path_text(paths.log_dir), plist_path, plist));
    co_return;
  }
  // A property list's target that is not a regular file is refused before
  // any folder is made.
  types::with_context(fmt::format("write {}", plist_path), [&] { types::resolve_output_target(paths.plist); });
  in_step(fmt::format("create log dir {}", types::path_text(paths.log_dir)),
          [&](std::error_code& ec) { fs::create_directories(paths.log_dir, ec); });
  // Checked before parent_path() is used, so an empty parent never reaches create_directories.
  if (!paths.plist.has_parent_path()) throw types::Error("plist path has no parent");
  in_step(fmt::format("create {}", types::path_text(paths.plist.parent_path())),
          [&](std::error_code& ec) { fs::create_directories(paths.plist.parent_path(), ec); });
  types::with_context(fmt::format("write {}", plist_path), [&] {
    // 0666 less the umask when new; a copy replaced keeps its mode.
    types::write_file_replacing(paths.plist, plist, {.mode = 0666, .keep_replaced_mode = true});
  });
  // The agent is unloaded before loading so launchd rereads the rewritten list; an unload failure,
  // such as when nothing is loaded yet, is only printed.
  std::exception_ptr unload_failure;
  try {
    std::vector<std::string> args = {"unload", plist_path};
    co_await run_launchctl(std::move(args));
  } catch (...) {
    unload_failure = std::current_exception();
  }
  if (unload_failure) print_non_fatal(unload_failure);
  std::vector<std::string> load = {"load", "-w", plist_path};
  // The load is not guarded: its failure propagates after the plist has been written, and the file
  // stays in place.
  co_await run_launchctl(std::move(load));
  write_stdout(fmt::format(
      "✓ installed launchd agent {}\n  plist: {}\n  logs:  {}\n  check: kestrune service status   (or: kestrune "
      "doctor)\n",
      kServiceLabel, plist_path, types::path_text(paths.log_dir)));
}

constexpr std::string_view kDataKept = "  data kept: ~/.kestrune (delete manually if you want a clean slate)\n";

async::Task<void> uninstall(const ServicePaths& paths) {
  const std::string plist_path = types::path_text(paths.plist);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink at the plist path still counts as
  // installed and is removed.
  if (!fs::exists(fs::symlink_status(paths.plist, ec))) {
    write_stdout(fmt::format("nothing to do — {} is not installed\n{}", plist_path, kDataKept));
    co_return;
  }
  std::exception_ptr unload_failure;
  try {
    std::vector<std::string> args = {"unload", "-w", plist_path};
    co_await run_launchctl(std::move(args));
  } catch (...) {
    unload_failure = std::current_exception();
  }
  // A failed unload is only printed, and the plist is removed regardless.
  if (unload_failure) print_non_fatal(unload_failure);
  in_step(fmt::format("remove {}", plist_path), [&](std::error_code& e) { fs::remove(paths.plist, e); });
  write_stdout(fmt::format("✓ uninstalled launchd agent {}\n{}", kServiceLabel, kDataKept));
}

async::Task<void> status() {
  std::optional<std::string> listed;
  try {
    std::vector<std::string> args = {"list", std::string(kServiceLabel)};
    listed = co_await run_launchctl(std::move(args));
  } catch (...) {
  }
  write_stdout(listed ? *listed : fmt::format("{}: not loaded — install with: kestrune service install\n", kServiceLabel));
}

}  // namespace

// Both paths come from HOME alone, as given; the label supplies the plist's file name.
ServicePaths service_paths(const types::EnvLookup& env) {
  std::optional<std::string> home = env("HOME");
  if (!home) throw types::Error("$HOME is not set — cannot locate ~/Library");
  fs::path base(*home);
  return ServicePaths{base / "Library" / "LaunchAgents" / fmt::format("{}.plist", kServiceLabel),
                      base / "Library" / "Logs" / "kestrune"};
}

std::string render_launchd_plist(const fs::path& executable, const fs::path& log_dir) {
  std::string text(kPlistTemplate);
  // Each value is XML-escaped before substitution so that "&" or "<" in a path cannot break the
  // document.
  fill_placeholder(text, "{{BINARY}}", term::xml_escape(types::path_text(executable)));
  fill_placeholder(text, "{{LOG_DIR}}", term::xml_escape(types::path_text(log_dir)));
  // The check runs after substitution, so an executable or log path that itself contains "{{" is
  // refused as well.
  if (text.find("{{") != std::string::npos) {
    throw types::Error("launchd template still contains unsubstituted placeholders");
  }
  return text;
}

async::Task<std::string> run_launchctl(std::vector<std::string> args) {
  const std::string shown = joined(args);
  process::Command command;
  command.program = "launchctl";
  command.args = args;
  process::Collected run;
  std::exception_ptr spawn_failure;
  // The spawn is caught apart from the exit check so its failure can be wrapped with the command
  // line as context.
  try {
    process::CollectOptions options;
    run = co_await process::run_collect(std::move(command), options);
  } catch (...) {
    spawn_failure = std::current_exception();
  }
  if (spawn_failure) throw types::ContextError(fmt::format("spawn `launchctl {}`", shown), spawn_failure);
  // A missing status is reported as "timed out"; a non-success status carries its exit wording and
  // the trimmed standard error.
  if (!run.status || !run.status->success()) {
    throw types::Error(fmt::format("`launchctl {}` failed ({}): {}", shown,
                                   run.status ? exit_wording(*run.status) : "timed out",
                                   types::trim_unicode_white_space(types::lossy_utf8(run.err.bytes))));
  }
  co_return types::lossy_utf8(run.out.bytes);
}

// Paths are resolved before dispatch, so every subcommand, status included, fails when HOME is
// unset; anything that is neither Install nor Uninstall runs status.
async::Task<void> run_service_command(ServiceCommand command, const types::EnvLookup& env) {
  const ServicePaths paths = service_paths(env);
  if (auto* i = std::get_if<ServiceCommand::Install>(&command.value)) {
    co_await install(paths, i->print_only);
  } else if (std::holds_alternative<ServiceCommand::Uninstall>(command.value)) {
    co_await uninstall(paths);
  } else {
    co_await status();
  }
}

}  // namespace kestrune::cli
