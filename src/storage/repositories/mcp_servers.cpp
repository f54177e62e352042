/*
 * Implements the SQLite MCP server registry over a StorePool. Each operation hands pool_.run a job
 * that does its SQL on one borrowed connection inside its own Transaction. Reads decode each
 * column into an McpServerRow while the transaction is open, keeping transport as text and the
 * list columns as JSON. Only after the job returns does mcp_server_from_row parse the transport
 * and turn the JSON into string lists. Inserts run check_env_keys and encode the lists before the
 * job is built, so a refused record never borrows a connection.
 */
#include "storage/repositories/mcp_servers.h"

#include <utility>

#include <fmt/format.h>

#include "storage/repositories/row_codec.h"
#include "storage/repositories/timestamps.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

// Named SQL texts: statements are cached per connection by their text.
const std::string kInsertMcpServer =
    "INSERT INTO mcp_servers (id, name, version, transport, command, args, env_keys, endpoint, enabled, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Both reads select kMcpServerColumns, so every name McpServerColumns looks up is present in each
// result.
const std::string kGetMcpServer = "SELECT " + std::string(kMcpServerColumns) + " FROM mcp_servers WHERE id = ?";
const std::string kListMcpServers = "SELECT " + std::string(kMcpServerColumns) +
                          " FROM mcp_servers ORDER BY name ASC, version ASC, created_at ASC";
constexpr std::string_view kDeleteMcpServer = "DELETE FROM mcp_servers WHERE id = ?";

// A row as read inside the transaction; converted to a record after it.
struct McpServerRow {
  McpServerRecord record;  // all but transport, args and env_keys
  std::string transport;
  types::Json args;
  types::Json env_keys;
};

// Looks up each column's index by name once per prepared statement, so decoding does not depend on
// select-list order; list_mcp_servers builds one and reuses it for every row.
struct McpServerColumns {
  int id, name, version, transport, command, args, env_keys, endpoint, enabled, created_at, updated_at;
  explicit McpServerColumns(const Statement& st)
      : id(column_index(st, "id")),
        name(column_index(st, "name")),
        version(column_index(st, "version")),
        transport(column_index(st, "transport")),
        command(column_index(st, "command")),
        args(column_index(st, "args")),
        env_keys(column_index(st, "env_keys")),
        endpoint(column_index(st, "endpoint")),
        enabled(column_index(st, "enabled")),
        created_at(column_index(st, "created_at")),
        updated_at(column_index(st, "updated_at")) {}
};

// Reads one stepped row as stored; whether args and env_keys are arrays of strings is checked
// later, by text_list_from_json in mcp_server_from_row.
McpServerRow decode_mcp_server_row(const Statement& st, const McpServerColumns& c) {
  McpServerRow row;
  auto& r = row.record;
  r.id = st.get_text(c.id);
  r.name = st.get_text(c.name);
  r.version = st.get_text(c.version);
  row.transport = st.get_text(c.transport);
  r.command = st.get<std::optional<std::string>>(c.command);
  row.args = read_json_column(st, c.args);
  row.env_keys = read_json_column(st, c.env_keys);
  r.endpoint = st.get<std::optional<std::string>>(c.endpoint);
  r.enabled = st.get_bool(c.enabled);
  r.created_at = read_timestamp(st, c.created_at);
  r.updated_at = read_timestamp(st, c.updated_at);
  return row;
}

// Runs after the transaction has ended; an unknown transport text throws InvalidArgument quoting
// it, so a stored "ws" gives "unknown mcp transport: ws".
McpServerRecord mcp_server_from_row(McpServerRow row) {
  auto transport = types::parse_mcp_transport(row.transport);
  if (!transport) throw StorageError::invalid_argument("unknown mcp transport: " + row.transport);
  row.record.transport = *transport;
  row.record.args = text_list_from_json(row.args);
  row.record.env_keys = text_list_from_json(row.env_keys);
  return std::move(row.record);
}

// An environment variable's name can hold neither "=" nor NUL; an entry
// with either is a name and a value run together (or garbage), and the
// value would otherwise land in the store in clear.
void check_env_keys(const std::vector<std::string>& keys) {
  // The error names the index, never the entry: "TOKEN=abc" at index 2 is reported as "env_keys
  // entry 2 ...", so the value does not appear in the error.
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& k = keys[i];
    if (k.empty()) {
      throw StorageError::invalid_argument(fmt::format("env_keys entry {} is empty", i));
    }
    if (k.find('=') != std::string::npos || k.find('\0') != std::string::npos) {
      throw StorageError::invalid_argument(fmt::format(
          "env_keys entry {} is not an environment variable name; only names are stored, never values", i));
    }
  }
}

}  // namespace

asio::awaitable<void> SqliteMcpServerRepository::insert_mcp_server(McpServerRecord record) {
  // Checked before the lists are encoded and before the job exists, so a refused record never
  // reaches a connection.
  check_env_keys(record.env_keys);
  auto args = encode_text_list(record.args);
  auto env_keys = encode_text_list(record.env_keys);
  // The job owns everything it binds, moved in, because pool_.run runs it after this coroutine has
  // handed it over.
  auto job = [record = std::move(record), args = std::move(args), env_keys = std::move(env_keys)](Connection& c) {
    Transaction tx(c);
    c.prepare(kInsertMcpServer)
        .bind_all(record.id, record.name, record.version, types::to_string(record.transport), record.command, args,
                  env_keys, record.endpoint, record.enabled, encode_timestamp(record.created_at),
                  encode_timestamp(record.updated_at))
        .execute();
    // Reached only when execute returns; a DuplicateKey thrown by execute skips the commit.
    tx.commit();
  };
  co_await pool_.run(std::move(job));
}

asio::awaitable<std::optional<McpServerRecord>> SqliteMcpServerRepository::get_mcp_server(std::string id) {
  auto job = [id = std::move(id)](Connection& c) -> std::optional<McpServerRow> {
    Transaction tx(c);
    std::optional<McpServerRow> row;
    {
      auto st = c.prepare(kGetMcpServer);
      st.bind_all(id);
      if (st.step()) row = decode_mcp_server_row(st, McpServerColumns(st));
    }
    tx.commit();
    return row;
  };
  auto row = co_await pool_.run(std::move(job));
  if (!row) co_return std::nullopt;
  // Conversion runs outside the transaction, so a bad transport or list throws after the
  // connection has been given back.
  co_return mcp_server_from_row(std::move(*row));
}

asio::awaitable<std::vector<McpServerRecord>> SqliteMcpServerRepository::list_mcp_servers() {
  auto job = [](Connection& c) {
    Transaction tx(c);
    std::vector<McpServerRow> rows;
    {
      auto st = c.prepare(kListMcpServers);
      McpServerColumns cols(st);
      while (st.step()) rows.push_back(decode_mcp_server_row(st, cols));
    }
    tx.commit();
    return rows;
  };
  auto rows = co_await pool_.run(std::move(job));
  std::vector<McpServerRecord> out;
  out.reserve(rows.size());
  // Rows are converted only after all of them were read, so one unconvertible row throws here and
  // discards the whole listing.
  for (auto& row : rows) out.push_back(mcp_server_from_row(std::move(row)));
  co_return out;
}

asio::awaitable<void> SqliteMcpServerRepository::delete_mcp_server(std::string id) {
  auto job = [id = std::move(id)](Connection& c) {
    Transaction tx(c);
    // The number of deleted rows is not checked, so deleting an absent id is not an error.
    c.prepare(kDeleteMcpServer).bind_all(id).execute();
    tx.commit();
  };
  co_await pool_.run(std::move(job));
}

}  // namespace kestrune::storage
