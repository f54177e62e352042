// The server's own tools, published to outside MCP clients over the
// streamable HTTP transport at /v1/mcp/serve.
//
//   Router r = mcp_serve_router(McpServeServices{toolbox, gate, audit});
//
// Transport (one path, every path below it too):
//   * POST carries one JSON-RPC message or a batch. Requests are answered in
//     the body: an event stream ("event: message", one event per answer)
//     when Accept admits text/event-stream, else JSON (an object, or an
//     array for a batch). A body of notifications and answers only gets 202.
//   * "initialize" (alone in its body) opens a session; its answer carries
//     the id in Mcp-Session-Id, which every later request must repeat: none
//     is 400, an unknown or expired id 404 (the client initialises anew).
//   * DELETE with the id ends the session; GET is 405 (this server never
//     sends anything of its own accord, so there is no event stream to open).
//   * Host must name localhost, 127.0.0.1 or ::1 (any port, any letter
//     case): missing or unreadable 400, anything else 403, before anything
//     else is looked at. Bodies over 4 MiB get 413.
//   * The session table is bounded: a session idle longer than the expiry is
//     dropped, and when the table is full an initialize evicts the session
//     idle longest (503 when every session has a request in flight).
//
// Each session has its own McpServeHandler over the shared tool box. A call
// asks the HOTL gate first (fail closed; a suspension is refused at once,
// nobody waits for an operator here) and is audited best effort as
// "tool.invoke" with the session id "mcp:<id>".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/hotl_gate.h"
#include "agent/toolbox.h"
#include "audit/audit_sink.h"
#include "jsonrpc/connection.h"
#include "web/router.h"

namespace kestrune::api {

inline constexpr size_t kMcpServeBodyLimit = 4 * 1024 * 1024;
inline constexpr std::string_view kMcpSessionHeader = "Mcp-Session-Id";
inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";

// What every session's handler works with.
struct McpServeServices {
  std::shared_ptr<const agent::Toolbox> toolbox;  // null: no tools
  std::shared_ptr<agent::HotlGate> gate;          // null: calls are not gated
  std::shared_ptr<audit::HotlAuditSink> audit;    // null: calls are not recorded
};

// The handler of one MCP session.
class McpServeHandler final : public jsonrpc::RequestHandler {
 public:
  McpServeHandler(McpServeServices services, std::string session_id);

  const std::string name = "kestrune";
  const std::string version;

  asio::awaitable<types::Json> handle_request(std::string method, types::Json params) override;

  // The answer to "initialize" for a client asking for `requested`.
  types::Json initialize_result(const types::Json& params) const;
  // Every tool, sorted by name (bytes).
  types::Json list_tools() const;
  asio::awaitable<types::Json> call_tool(types::Json params);

 private:
  McpServeServices services_;
  std::string session_id_;
};

std::shared_ptr<McpServeHandler> new_mcp_serve_handler(const McpServeServices& services, std::string session_id);

// A tool's published input schema: an object schema, "type" set to "object"
// when it names none; {"type":"object"} for anything that is no object.
types::Json published_input_schema(const types::Json& parameters);

// The protocol versions this server speaks, oldest first.
bool is_known_mcp_protocol_version(std::string_view version);

struct McpServeSettings {
  size_t max_sessions = 256;
  std::chrono::steady_clock::duration idle_expiry = std::chrono::hours(1);
  // The clock of the idle bookkeeping (tests step it).
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// The endpoint's router: /v1/mcp/serve and every path below it.
web::Router mcp_serve_router(McpServeServices services, McpServeSettings settings = {});

}  // namespace kestrune::api
