// Tool sources: everything that can execute a tool for the agent (MCP
// servers, the governed coding tools, built-in tools) implements McpClient.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "types/error.h"
#include "types/json.h"

namespace kestrune::agent {

// The description of one tool.
struct ToolDescriptor {
  std::string name;  // the toolbox key; compared exactly
  std::optional<std::string> description;
  types::Json parameters;      // the tool's input schema
  bool changes_state = false;  // set for write tools; consult turns offer only tools without it
  bool operator==(const ToolDescriptor&) const = default;
};

// The success value of a tool call.
struct CallToolResult {
  std::string text;                  // the result text the model reads
  std::vector<types::Json> content;  // the source's content items, as sent
  bool is_error = false;             // the tool ran and reports a failure
};

// The failure of a tool source. Display texts: "transport: {}",
// "invalid argument: {}", "tool not found: {}", "server returned error: {}",
// "protocol: {}", "authentication required: {}", "authentication failed: {}".
// Diagnostic form: the kind's name with the quoted message.
class McpError : public types::Error {
 public:
  enum class Kind {
    Transport,
    InvalidArgument,
    ToolNotFound,
    ServerError,
    Protocol,
    AuthenticationRequired,
    AuthenticationFailed,
  };
  McpError(Kind kind, std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

 private:
  Kind kind_;
  std::string message_;
};

// One source of tools, held as std::shared_ptr<McpClient>. One client serves
// every toolbox entry of its source and may be called by several tool calls
// at once, so implementations are thread-safe. The operations, in the order
// a source lives through them: connect, list_tools, call_tool (any number of
// times, concurrently), shutdown. Failures are thrown as McpError.
class McpClient {
 public:
  virtual ~McpClient() = default;

  virtual asio::awaitable<void> connect() = 0;
  virtual asio::awaitable<std::vector<ToolDescriptor>> list_tools() = 0;
  // Runs tool `name` with `arguments` (taken by value). A tool that ran and
  // failed answers is_error = true; McpError is for failures to run it.
  virtual asio::awaitable<CallToolResult> call_tool(std::string name, types::Json arguments) = 0;
  virtual asio::awaitable<void> shutdown() = 0;
};

}  // namespace kestrune::agent
