// The registry of outbound MCP servers: one row of `mcp_servers` per
// server manifest, identified by its id and by its (name, version) pair.
//
// Sharing. A repository is a shared handle: every operation borrows one
// pooled connection for its own transaction and gives it back, so any number
// of tasks may call it at once. It holds nothing but its StorePool.
//
// Stored forms. `args` and `env_keys` are compact JSON arrays of strings
// ("[]" when empty); `transport` its text form; `enabled` 1 or 0;
// instants by encode_timestamp. A record reads back exactly as it was
// inserted. The `auth` column is neither read nor written here.
//
// Secrets. `env_keys` holds the NAMES of the variables handed to the
// server's process, never their values: an entry that cannot be a variable
// name (empty, or holding "=" or a NUL byte, as "NAME=value" would) is
// refused before anything is written, and the error does not quote it.
//
// Errors (StorageError): DuplicateKey for a taken id or (name, version);
// InvalidArgument for such an env_keys entry or a stored transport other
// than "stdio", "sse", "http"; Serialization for a list item that is not
// UTF-8, or a stored list that is JSON but not an array of strings;
// Database for the rest, a list column that is not JSON text included. One
// damaged row fails the whole listing; deleting it still works.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "types/kinds.h"
#include "types/time.h"

namespace kestrune::storage {

struct McpServerRecord {
  std::string id;  // types::new_mcp_server_id(); stored as given
  std::string name;
  std::string version;
  types::McpTransport transport = types::McpTransport::Stdio;
  std::optional<std::string> command;  // the program of a stdio server
  std::vector<std::string> args;
  std::vector<std::string> env_keys;    // variable names only
  std::optional<std::string> endpoint;  // the address of an sse or http server
  bool enabled = true;
  types::Timestamp created_at;
  types::Timestamp updated_at;
  bool operator==(const McpServerRecord&) const = default;
};

// The select list of both reads, in column order.
inline constexpr std::string_view kMcpServerColumns =
    "id, name, version, transport, command, args, env_keys, endpoint, enabled, created_at, updated_at";

class McpServerRepository {
 public:
  virtual ~McpServerRepository() = default;

  virtual boost::asio::awaitable<void> insert_mcp_server(McpServerRecord record) = 0;
  // nullopt when no row has the id.
  virtual boost::asio::awaitable<std::optional<McpServerRecord>> get_mcp_server(std::string id) = 0;
  // Every server, by name, then version (both as text), then created_at.
  virtual boost::asio::awaitable<std::vector<McpServerRecord>> list_mcp_servers() = 0;
  // Removes the server and, by cascade, its OAuth tokens. A missing id is
  // no error.
  virtual boost::asio::awaitable<void> delete_mcp_server(std::string id) = 0;
};

class SqliteMcpServerRepository final : public McpServerRepository {
 public:
  // Does no database work.
  explicit SqliteMcpServerRepository(StorePool pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<void> insert_mcp_server(McpServerRecord record) override;
  boost::asio::awaitable<std::optional<McpServerRecord>> get_mcp_server(std::string id) override;
  boost::asio::awaitable<std::vector<McpServerRecord>> list_mcp_servers() override;
  boost::asio::awaitable<void> delete_mcp_server(std::string id) override;

 private:
  StorePool pool_;
};

}  // namespace kestrune::storage
