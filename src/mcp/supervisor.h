// The outbound MCP servers that run as child processes of the server: at
// most one per registry (name, version), each kept with the tool list it
// reported when it started and the client its tools are called through.
//
//   auto supervisor = std::make_shared<mcp::McpSupervisor>();   // empty; nothing runs at boot
//   std::vector<mcp::McpKey> started = co_await supervisor->reload(registry);
//   for (auto& [client, tool] : supervisor->all_tools()) ...      // each turn copies these
//
// The registry (storage::McpServerRepository) is the source of truth, read
// only by reload(), which brings the running set in line with the enabled
// rows: stale servers are stopped first, then missing ones started one after
// the other, each start waiting for its process, handshake and tool listing
// without a time limit. A running server is never compared with its row (a
// changed command takes effect under a new name or version), never
// restarted when its process dies (its calls then fail with Protocol), and
// never refreshed. Only "stdio" rows can be started.
//
// Thread-safety: every operation may be called from any task at once. One
// mutex guards the map; it is held only to read or change the map, never
// across a wait. Overlapping reloads may start the same server twice; the
// later one displaces the earlier, which is shut down, so one handle per key
// remains. Clients handed out by all_tools() stay usable after their server
// is stopped, until their last holder lets go.
//
// Log target: "kestrune_mcp::supervisor".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/tool_source.h"
#include "async/awaitable.h"
#include "process/process.h"
#include "storage/repositories/mcp_servers.h"
#include "types/at_rest.h"

namespace kestrune::mcp {

// A running server's identity, always the registry row's, never what the
// server calls itself. Compared byte for byte.
struct McpKey {
  std::string server_name;
  std::string version;
  bool operator==(const McpKey&) const = default;
};

struct McpKeyHash {
  std::size_t operator()(const McpKey& k) const noexcept;
};

// Log forms: McpKey { server_name: "memory", version: "0.6.2" }, and a list
// of them in square brackets separated by ", ".
std::string format_key(const McpKey& key);
std::string format_keys(const std::vector<McpKey>& keys);

struct McpServerHandle {
  std::vector<agent::ToolDescriptor> tools;  // as listed at start; empty when that listing failed
  std::shared_ptr<agent::McpClient> client;
};

using ToolEntry = std::pair<std::shared_ptr<agent::McpClient>, agent::ToolDescriptor>;

// What a turn needs of the running servers: a copy of their tools.
class RunningToolSource {
 public:
  virtual ~RunningToolSource() = default;
  // One pair per tool of every running server, in no defined server order;
  // each server's tools in their listed order. Never fails.
  virtual std::vector<ToolEntry> all_tools() const = 0;
};

// Starts one server from its registry row; McpError on failure.
using ServerStarter = std::function<asio::awaitable<std::shared_ptr<agent::McpClient>>(storage::McpServerRecord row)>;

class McpSupervisor final : public RunningToolSource {
 public:
  // Starts servers with spawn_stdio_server over this process's environment.
  McpSupervisor();
  // Starts servers with `starter` (tests, other transports).
  explicit McpSupervisor(ServerStarter starter);

  // Returns the keys started by this reload, in start order. McpError
  // Transport "mcp_servers list: ..." (nothing stopped or started) when the
  // registry cannot be listed; single stops and starts that fail are logged
  // and skipped.
  asio::awaitable<std::vector<McpKey>> reload(std::shared_ptr<storage::McpServerRepository> registry);
  // Starts the row's server and enters it, displacing (and shutting down) a
  // handle already under its key. A failed start is thrown unchanged; a
  // failed tool listing is logged and the server registers with no tools.
  asio::awaitable<void> register_server(storage::McpServerRecord row);
  // Takes the key's server out and shuts its client down; nothing to do when
  // it is not running.
  asio::awaitable<void> stop_server(McpKey key);

  std::vector<ToolEntry> all_tools() const override;
  // The running keys, in no defined order.
  std::vector<McpKey> running() const;

 private:
  ServerStarter starter_;
  mutable std::mutex mu_;
  std::unordered_map<McpKey, McpServerHandle, McpKeyHash> servers_;  // guarded by mu_
};

// Starts the row's server as a child process and runs the MCP handshake.
// McpError: InvalidArgument "sse transport supervisor pickup not
// implemented yet" (and "http ..."), InvalidArgument "stdio server NAME
// missing command", Transport "spawn: ..." when the process cannot start,
// Protocol "initialize: ..." when the handshake fails. The environment is
// read through `env` at every start.
asio::awaitable<std::shared_ptr<agent::McpClient>> spawn_stdio_server(storage::McpServerRecord row,
                                                                      types::EnvLookup env);

// The child's whole environment: PATH, HOME, TMPDIR, LANG, LC_ALL and
// LC_CTYPE copied when set to valid UTF-8 (empty included), PATH defaulting
// to kDefaultServerPath, then each variable named in `env_keys` that is set
// to valid UTF-8, in order (a name given earlier has its value replaced).
inline constexpr std::string_view kDefaultServerPath = "/usr/local/bin:/usr/bin:/bin";
process::Environment server_environment(const std::vector<std::string>& env_keys, const types::EnvLookup& env);

// Whether KESTRUNE_MCP_TRUST_READ_ONLY_HINTS names `server_name`: the
// value split at ",", each piece stripped of Unicode white space, empty
// pieces dropped, exact comparison. Unset or not UTF-8: nobody is trusted.
inline constexpr std::string_view kTrustReadOnlyHintsEnv = "KESTRUNE_MCP_TRUST_READ_ONLY_HINTS";
bool trusts_read_only_hints(std::string_view server_name, const types::EnvLookup& env);

// This process's environment as an EnvLookup.
types::EnvLookup process_environment();

}  // namespace kestrune::mcp
