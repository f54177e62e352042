// The client side of the Model Context Protocol over a server process's
// standard input and output.
//
//   auto session = co_await mcp::open_session(std::move(transport), std::move(child));
//   auto client = std::make_shared<mcp::StdioMcpClient>(session, /*trust_read_only_hints=*/false);
//   auto tools = co_await client->list_tools();
//
// McpSession owns one handshaken connection and the server process behind
// it. It is created only after a completed handshake and never reconnects.
// When the last holder lets go, the connection closes and the process group
// is killed (process::Child), so a server never outlives its last client.
//
// StdioMcpClient adapts a session to agent::McpClient: tools/list with every
// page, tools/call, the identity from the handshake. It keeps no cache and
// takes no lock; any number of calls may run at once. Requests have no
// time-out: a call waits until the server answers, the connection ends or
// the caller abandons it (cancellation), and nothing is sent on abandonment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_source.h"
#include "async/awaitable.h"
#include "jsonrpc/connection.h"
#include "process/process.h"
#include "types/json.h"

namespace kestrune::mcp {

// What this client offers in the handshake.
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kClientName = "kestrune";
// The server may answer with any of these (newest first); others fail the
// handshake.
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                  "2024-11-05"};

// The server's answer to "initialize", as recorded.
struct HandshakeAnswer {
  std::string protocol_version;
  types::Json capabilities;              // an object
  std::optional<types::Json> server_info;  // unset when the server declared none
};

class McpSession {
 public:
  McpSession(jsonrpc::Connection connection, HandshakeAnswer answer, std::optional<process::Child> child);
  // Closes the connection, then kills the server's process group.
  ~McpSession();
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  jsonrpc::Connection& connection() { return connection_; }
  const HandshakeAnswer& handshake() const { return answer_; }
  // The server's process id; -1 when the session has no process.
  int process_id() const { return child_ ? child_->id() : -1; }

 private:
  jsonrpc::Connection connection_;
  HandshakeAnswer answer_;
  std::optional<process::Child> child_;
};

// Runs the client handshake over `transport` ("initialize" with
// kProtocolVersion, no capabilities and client information kClientName and
// the program's version, then "notifications/initialized") and returns the
// session. Incoming "ping" requests are answered with {}, every other
// request with -32601; notifications are ignored. `child`, when given, is
// the process the transport talks to. Throws agent::McpError Protocol
// "initialize: ..." when the handshake fails.
asio::awaitable<std::shared_ptr<McpSession>> open_session(std::unique_ptr<jsonrpc::MessageTransport> transport,
                                                          std::optional<process::Child> child);

class StdioMcpClient final : public agent::McpClient {
 public:
  // `trust_read_only_hints`: whether a tool's readOnlyHint may mark it as
  // not changing state.
  StdioMcpClient(std::shared_ptr<McpSession> session, bool trust_read_only_hints);

  // The server's name and version from the handshake. Protocol "peer
  // negotiated without declaring serverInfo" when it gave none.
  asio::awaitable<agent::ToolSourceIdentity> connect() override;
  // Every page, joined in order; Protocol "list_tools: ..." and nothing when
  // any page fails.
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override;
  // `arguments` must be an object (sent as is) or null (no arguments sent);
  // anything else is InvalidArgument, nothing sent. Protocol "call_tool: ..."
  // when no answer was obtained.
  asio::awaitable<agent::CallToolResult> call_tool(std::string name, types::Json arguments) override;
  // Sends nothing and succeeds; the session ends with its last holder.
  asio::awaitable<void> shutdown() override;

  bool trusts_read_only_hints() const { return trust_read_only_hints_; }
  const std::shared_ptr<McpSession>& session() const { return session_; }

 private:
  std::shared_ptr<McpSession> session_;
  bool trust_read_only_hints_;
};

// The pure mappings of the client, for its tests.
// One listed tool (an element of "tools") as a descriptor; throws
// std::invalid_argument with the reason when it is malformed.
agent::ToolDescriptor tool_descriptor_from_listing(const types::Json& tool, bool trust_read_only_hints);
// A "tools/call" result as the tool's answer; throws std::invalid_argument
// when it is malformed.
agent::CallToolResult call_result_from_answer(const types::Json& result);

}  // namespace kestrune::mcp
