/*
 * Starts MCP servers from stored records and keeps the running set in line with them.
 * spawn_stdio_server builds a narrowed environment, spawns the command with piped stdin and
 * stdout, and opens a session over them. McpSupervisor keeps one handle (listed tools and client)
 * per name and version in servers_, guarded by mu_. reload stops the handles that are no longer
 * wanted, then registers each enabled record that is not yet running. mu_ is held only around map
 * access, never across a co_await. Failures for one server are logged and skipped, while
 * cancellation is rethrown.
 */
#include "mcp/supervisor.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "jsonrpc/transport.h"
#include "log/log.h"
#include "mcp/stdio_client.h"
#include "types/utf8.h"

namespace kestrune::mcp {

namespace {

using agent::McpError;

// The log target for every event from this file.
constexpr std::string_view kTarget = "kestrune_mcp::supervisor";

// Renders a key as a Diag record; format_key, format_keys and the log fields use it.
types::Diag key_diag(const McpKey& k) {
  return types::Diag::record("McpKey", {{"server_name", types::Diag::text(k.server_name)},
                                        {"version", types::Diag::text(k.version)}});
}

McpKey key_of(const storage::McpServerRecord& row) { return McpKey{row.name, row.version}; }

std::optional<std::string> utf8_variable(const types::EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  // A value that is not valid UTF-8 is treated as unset.
  if (v && !types::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The display text of an exception that ended an operation; cancellation
// is not among them (callers let it through before asking).
std::string error_text(const std::exception_ptr& e) { return types::error_chain(e).front(); }

}  // namespace

std::size_t McpKeyHash::operator()(const McpKey& k) const noexcept {
  std::size_t a = std::hash<std::string>{}(k.server_name);
  std::size_t b = std::hash<std::string>{}(k.version);
  // Mixes the two hashes in the manner of a hash-combine, so keys whose fields are swapped usually
  // land apart.
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

std::string format_key(const McpKey& key) { return key_diag(key).render(); }

std::string format_keys(const std::vector<McpKey>& keys) {
  std::vector<types::Diag> items;
  for (const auto& k : keys) items.push_back(key_diag(k));
  return types::Diag::list(std::move(items)).render();
}

// The lookup reads the live environment on every call, not a snapshot. An unset variable gives
// nullopt.
types::EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Only the fixed names, a default PATH and the record's env_keys are passed on; the rest of this
// process's environment is withheld. The order is fixed names first, then the PATH fallback, then
// env_keys.
process::Environment server_environment(const std::vector<std::string>& env_keys, const types::EnvLookup& env) {
  process::Environment out;
  // A variable set again keeps its place and takes the new value.
  auto set = [&out](std::string_view name, std::string value) {
    // A repeated name updates the existing entry in place. A name listed twice in env_keys never
    // yields two entries, and an env_keys PATH replaces the inherited one where it stands.
    for (auto& [k, v] : out) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    out.emplace_back(std::string(name), std::move(value));
  };
  for (std::string_view name : {"PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE"}) {
    if (auto v = utf8_variable(env, name)) set(name, std::move(*v));
  }
  bool has_path = std::any_of(out.begin(), out.end(), [](const auto& kv) { return kv.first == "PATH"; });
  // The default PATH applies only when PATH is unset or not valid UTF-8.
  if (!has_path) set("PATH", std::string(kDefaultServerPath));
  for (const auto& name : env_keys) {
    if (auto v = utf8_variable(env, name)) set(name, std::move(*v));
  }
  return out;
}

// The variable holds a comma-separated list of server names, each trimmed of Unicode white space
// and compared exactly. With " alpha , beta", "beta" is trusted but "alph" is not. Empty pieces
// never match, so an empty server name is never trusted.
bool trusts_read_only_hints(std::string_view server_name, const types::EnvLookup& env) {
  std::optional<std::string> value = utf8_variable(env, kTrustReadOnlyHintsEnv);
  if (!value) return false;
  std::string_view rest = *value;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view piece = types::trim_unicode_white_space(rest.substr(0, comma));
    if (!piece.empty() && piece == server_name) return true;
    // The last piece, after the final comma, has already been checked when this returns false.
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

asio::awaitable<std::shared_ptr<agent::McpClient>> spawn_stdio_server(storage::McpServerRecord row,
                                                                      types::EnvLookup env) {
  // Records with other transports are rejected before anything is spawned.
  if (row.transport != types::McpTransport::Stdio) {
    throw McpError(McpError::Kind::InvalidArgument,
                   std::string(types::to_string(row.transport)) + " transport supervisor pickup not implemented yet");
  }
  if (!row.command) {
    throw McpError(McpError::Kind::InvalidArgument, "stdio server " + row.name + " missing command");
  }
  bool trusted = trusts_read_only_hints(row.name, env);
  if (trusted) {
    log::info(kTarget, "mcp: readOnlyHint trusted via " + std::string(kTrustReadOnlyHintsEnv), {{"server", row.name}});
  }
  process::Command cmd;
  cmd.program = *row.command;
  cmd.args = row.args;
  cmd.env = server_environment(row.env_keys, env);
  cmd.stdin_mode = process::Stdio::Pipe;
  cmd.stdout_mode = process::Stdio::Pipe;
  // The server's stderr goes to ours; its stdin and stdout carry the protocol.
  cmd.stderr_mode = process::Stdio::Inherit;

  auto ex = co_await asio::this_coro::executor;
  std::optional<process::Child> child;
  try {
    // A spawn failure becomes Transport "spawn: ...".
    child.emplace(process::spawn(ex, cmd));
  } catch (const process::ProcessError& e) {
    throw McpError(McpError::Kind::Transport, std::string("spawn: ") + e.what());
  }
  // The entry may be held long after the server ended: leave no zombie.
  child->reap_when_ended();
  // The session reads the server's stdout and writes to its stdin.
  auto transport = jsonrpc::ndjson_transport(child->take_stdout(), child->take_stdin());
  // If the handshake fails, the child moved into open_session is released there, and the error
  // propagates to the starter's caller.
  std::shared_ptr<McpSession> session = co_await open_session(std::move(transport), std::move(child));
  co_return std::make_shared<StdioMcpClient>(std::move(session), trusted);
}

// ---------------------------------------------------------------- supervisor

McpSupervisor::McpSupervisor()
    : McpSupervisor([](storage::McpServerRecord row) { return spawn_stdio_server(std::move(row), process_environment()); }) {}

// The starter is injectable; the default constructor uses spawn_stdio_server with the live
// environment.
McpSupervisor::McpSupervisor(ServerStarter starter) : starter_(std::move(starter)) {}

asio::awaitable<std::vector<McpKey>> McpSupervisor::reload(std::shared_ptr<storage::McpServerRepository> registry) {
  std::vector<storage::McpServerRecord> rows;
  try {
    // A listing failure becomes Transport "mcp_servers list: ..." and changes nothing.
    rows = co_await registry->list_mcp_servers();
  } catch (const types::Error& e) {
    throw McpError(McpError::Kind::Transport, "mcp_servers list: " + e.display());
  }

  std::vector<storage::McpServerRecord> desired;
  for (auto& row : rows) {
    // Disabled records count as absent, so a running server whose record is now disabled gets
    // stopped.
    if (row.enabled) desired.push_back(std::move(row));
  }
  std::vector<McpKey> stale;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, _] : servers_) {
      bool wanted = false;
      // A key is wanted when some enabled record has the same name and version. Changing a
      // record's version stops the old key and starts the new one.
      for (const auto& row : desired) wanted = wanted || key_of(row) == key;
      if (!wanted) stale.push_back(key);
    }
  }
  // Stops run one after another, outside the lock. A failed stop is logged and the rest continue;
  // stop_server has already removed the entry by then.
  for (auto& key : stale) {
    std::exception_ptr failure;
    // A copy is passed because stop_server takes the key by value, and `key` is still needed for
    // the log line.
    McpKey k = key;
    try {
      co_await stop_server(std::move(k));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      log::warn(kTarget, "mcp supervisor reload: stop failed", {{"k", format_key(key)}, {"error", error_text(failure)}});
    }
  }

  std::vector<McpKey> started;
  for (auto& row : desired) {
    McpKey key = key_of(row);
    {
      std::lock_guard lk(mu_);
      // A running key is skipped, so a record whose other fields changed but whose name and
      // version did not is not restarted.
      if (servers_.count(key) != 0) continue;
    }
    // The name is copied because `row` is moved into register_server.
    std::string name = row.name;
    std::exception_ptr failure;
    try {
      co_await register_server(std::move(row));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      log::warn(kTarget, "mcp supervisor reload: spawn failed", {{"server", name}, {"error", error_text(failure)}});
      continue;
    }
    // Only newly registered keys are returned; servers that were already running are not included.
    started.push_back(std::move(key));
  }
  co_return started;
}

asio::awaitable<void> McpSupervisor::register_server(storage::McpServerRecord row) {
  McpKey key = key_of(row);
  std::string name = row.name;
  // A failure to start propagates to the caller; reload logs it and moves on.
  std::shared_ptr<agent::McpClient> client = co_await starter_(std::move(row));

  std::vector<agent::ToolDescriptor> tools;
  std::exception_ptr failure;
  try {
    tools = co_await client->list_tools();
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed listing does not fail registration: the server is kept with no tools.
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log::warn(kTarget, "mcp supervisor: list_tools at start failed; server registers with no tools",
              {{"server", name}, {"version", key.version}, {"error", error_text(failure)}});
    tools.clear();
  }

  // Another registration for the same key may have finished during the awaits above. The newer
  // client replaces it, and the displaced one is shut down after the lock is released.
  std::optional<McpServerHandle> displaced;
  {
    std::lock_guard lk(mu_);
    auto it = servers_.find(key);
    if (it != servers_.end()) {
      displaced = std::move(it->second);
      it->second = McpServerHandle{std::move(tools), std::move(client)};
    } else {
      servers_.emplace(std::move(key), McpServerHandle{std::move(tools), std::move(client)});
    }
  }
  if (displaced) {
    auto old = std::move(displaced->client);
    // The displaced tool list is dropped before the shutdown is awaited.
    displaced.reset();
    failure = nullptr;
    try {
      // A shutdown failure is only logged; the new client stays registered.
      co_await old->shutdown();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      log::warn(kTarget, "displaced MCP client shutdown failed", {{"error", error_text(failure)}});
    }
  }
}

// An unknown key does nothing. The entry is erased before the shutdown, so lookups stop seeing it
// even if the shutdown suspends or fails.
asio::awaitable<void> McpSupervisor::stop_server(McpKey key) {
  std::shared_ptr<agent::McpClient> client;
  {
    std::lock_guard lk(mu_);
    auto it = servers_.find(key);
    if (it == servers_.end()) co_return;
    client = std::move(it->second.client);
    servers_.erase(it);
  }
  co_await client->shutdown();
}

// Returns a snapshot. Each entry shares its client pointer, so a caller keeps the client alive
// even after reload removes it. The order follows the unordered map and is not stable.
std::vector<ToolEntry> McpSupervisor::all_tools() const {
  std::vector<ToolEntry> out;
  std::lock_guard lk(mu_);
  for (const auto& [_, handle] : servers_) {
    for (const auto& tool : handle.tools) out.emplace_back(handle.client, tool);
  }
  return out;
}

// A snapshot of the running keys, in the unordered map's order.
std::vector<McpKey> McpSupervisor::running() const {
  std::vector<McpKey> out;
  std::lock_guard lk(mu_);
  for (const auto& [key, _] : servers_) out.push_back(key);
  return out;
}

}  // namespace kestrune::mcp
