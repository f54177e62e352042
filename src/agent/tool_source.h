// Tool sources: everything that can execute a tool for the agent (MCP
// servers, the governed coding tools, built-in tools) implements McpClient.
#pragma once

#include <optional>
#include <string>
#include <variant>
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

// One piece of a tool's answer.
struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};
struct ImagePart {
  std::string data;  // base64, as the source sent it
  std::string mime_type;
  bool operator==(const ImagePart&) const = default;
};
struct ResourcePart {
  std::string uri;  // an embedded resource, reduced to its address
  bool operator==(const ResourcePart&) const = default;
};
using ToolContentPart = std::variant<TextPart, ImagePart, ResourcePart>;

// The success value of a tool call.
struct CallToolResult {
  std::string text;                     // the result text the model reads
  std::vector<ToolContentPart> parts;   // the answer's pieces in order; empty for text-only sources
  bool is_error = false;                // the tool ran and reports a failure
  bool operator==(const CallToolResult&) const = default;
};

// What a tool source says it is.
struct ToolSourceIdentity {
  std::string name;
  std::string version;
  bool operator==(const ToolSourceIdentity&) const = default;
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

  // The source's name and version.
  virtual asio::awaitable<ToolSourceIdentity> connect() = 0;
  virtual asio::awaitable<std::vector<ToolDescriptor>> list_tools() = 0;
  // Runs tool `name` with `arguments` (taken by value). A tool that ran and
  // failed answers is_error = true; McpError is for failures to run it.
  virtual asio::awaitable<CallToolResult> call_tool(std::string name, types::Json arguments) = 0;
  virtual asio::awaitable<void> shutdown() = 0;
};

}  // namespace kestrune::agent
