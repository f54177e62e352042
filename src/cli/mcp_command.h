// `kestrune mcp`: the registry of outbound MCP servers in the local store
// (migrations applied on opening), with the OAuth PKCE consent of a remote server through
// the owner's browser and a one-shot loopback listener.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "storage/repositories/mcp_servers.h"
#include "term/console.h"
#include "types/time.h"

namespace kestrune::cli {

// The callback limit of the OAuth road (tests shorten it).
struct McpCommandOptions {
  std::chrono::seconds callback_timeout{300};
};

async::Task<void> run_mcp_command(McpCommand command, std::optional<std::string> config_path,
                                  term::Console& console = term::std_console(), McpCommandOptions options = {});

// The 84-character header and one line per server.
std::string render_mcp_server_table(std::span<const storage::McpServerRecord> rows);

// "2026-12-13 16:20:00.5 UTC": the fraction only when not zero (3, 6 or 9
// digits).
std::string format_utc_expiry(const types::Timestamp& t);

}  // namespace kestrune::cli
