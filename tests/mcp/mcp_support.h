// Fixtures of the MCP client and supervisor tests: registry rows for the
// scripted fake server and the reference servers, an in-memory registry,
// and the peers' locations.
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/error.h"
#include "storage/repositories/mcp_servers.h"
#include "types/json.h"
#include "test_paths.h"

namespace kestrune::testing_mcp {

// Debian's interpreter, whatever shims stand first on PATH.
inline const std::string kPython = "/usr/bin/python3";

inline std::string fake_server_script() { return kestrune::testing::source_dir() + "/tests/mcp/fake_mcp_server.py"; }

// A file of an npm test peer (tests/peers/mcp-servers), installed by
// scripts/setup. Fails the test run loudly when it is missing.
inline std::string peer_file(const std::string& relative) {
  std::string path = kestrune::testing::source_dir() + "/tests/peers/mcp-servers/node_modules/" + relative;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    throw std::runtime_error("test peer missing (run scripts/setup): " + path);
  }
  return path;
}

inline std::string everything_server() { return peer_file("@modelcontextprotocol/server-everything/dist/index.js"); }
inline std::string memory_server() { return peer_file("@modelcontextprotocol/server-memory/dist/index.js"); }

inline storage::McpServerRecord stdio_row(std::string name, std::string version, std::string command,
                                          std::vector<std::string> args) {
  storage::McpServerRecord row;
  row.id = "mcp_" + name;
  row.name = std::move(name);
  row.version = std::move(version);
  row.transport = types::McpTransport::Stdio;
  row.command = std::move(command);
  row.args = std::move(args);
  return row;
}

// A row that starts the scripted fake server with `config`.
inline storage::McpServerRecord fake_row(std::string name, const types::Json& config, std::string version = "1.0.0") {
  return stdio_row(std::move(name), std::move(version), kPython, {fake_server_script(), types::to_json_text(config)});
}

// The registry held in memory; listing fails while `fail_listing` is set.
class FakeRegistry final : public storage::McpServerRepository {
 public:
  void put(storage::McpServerRecord row) {
    std::lock_guard lk(mu_);
    rows_[{row.name, row.version}] = std::move(row);
  }
  void remove(const std::string& name, const std::string& version) {
    std::lock_guard lk(mu_);
    rows_.erase({name, version});
  }
  void set_fail_listing(bool fail) {
    std::lock_guard lk(mu_);
    fail_listing_ = fail;
  }

  asio::awaitable<void> insert_mcp_server(storage::McpServerRecord record) override {
    put(std::move(record));
    co_return;
  }
  asio::awaitable<std::optional<storage::McpServerRecord>> get_mcp_server(std::string id) override {
    std::lock_guard lk(mu_);
    for (auto& [_, row] : rows_) {
      if (row.id == id) co_return row;
    }
    co_return std::nullopt;
  }
  asio::awaitable<std::vector<storage::McpServerRecord>> list_mcp_servers() override {
    std::vector<storage::McpServerRecord> out;
    {
      std::lock_guard lk(mu_);
      if (fail_listing_) throw storage::StorageError::database(storage::DbError::io("disk I/O error"));
      for (auto& [_, row] : rows_) out.push_back(row);
    }
    co_return out;
  }
  asio::awaitable<void> delete_mcp_server(std::string id) override { co_return; }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, storage::McpServerRecord> rows_;  // by name, then version
  bool fail_listing_ = false;
};

}  // namespace kestrune::testing_mcp
