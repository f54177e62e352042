// `kestrune service`: `kestrune serve` kept running as a per-user launchd
// agent ("dev.kestrune"): install renders the property list from a built-in
// template, writes it under $HOME/Library/LaunchAgents and loads it with
// `launchctl`; uninstall unloads and deletes it; status asks `launchctl`.
//
// The service manager is the `launchctl` program found on PATH, run through
// the process layer with its output captured. This build runs on Linux,
// where no launchd exists: without a `launchctl` on PATH, install writes the
// property list and fails at the load with the spawn error; a stub on PATH
// is what the tests drive.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "cli/command_values.h"
#include "types/env.h"

namespace kestrune::cli {

inline constexpr std::string_view kServiceLabel = "dev.kestrune";

struct ServicePaths {
  std::filesystem::path plist;    // $HOME/Library/LaunchAgents/dev.kestrune.plist
  std::filesystem::path log_dir;  // $HOME/Library/Logs/kestrune
};

// From HOME taken unchanged; unset fails with "$HOME is not set — cannot
// locate ~/Library".
ServicePaths service_paths(const types::EnvLookup& env);

// The template with the executable and the log directory substituted (both
// as lossy UTF-8, XML-escaped). Fails with "launchd template still contains
// unsubstituted placeholders" when "{{" is left.
std::string render_launchd_plist(const std::filesystem::path& executable, const std::filesystem::path& log_dir);

// Runs `launchctl` with `args` and returns its standard output (lossy
// UTF-8). Fails under "spawn `launchctl <args>`" when it cannot start, and
// with "`launchctl <args>` failed (exit status: N): <standard error
// trimmed>" when it fails.
async::Task<std::string> run_launchctl(std::vector<std::string> args);

async::Task<void> run_service_command(ServiceCommand command, const types::EnvLookup& env = types::process_env());

}  // namespace kestrune::cli
