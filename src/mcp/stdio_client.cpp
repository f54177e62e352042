/*
 * Speaks the client side of MCP over a JSON-RPC connection. open_session sends initialize and then
 * the initialized notification, validates the answer, and wraps connection, answer and process in
 * a shared McpSession. StdioMcpClient reads the identity from that recorded answer, pages through
 * tools/list and sends tools/call, turning the JSON into agent types through the mapping
 * functions. A failed request (types::Error) or a malformed answer (std::invalid_argument) becomes
 * McpError Protocol prefixed by the operation name; other exceptions pass through.
 */
#include "mcp/stdio_client.h"

#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "types/version.h"

namespace kestrune::mcp {

namespace {

using agent::McpError;
using types::Json;

// The text of a failure of the JSON-RPC layer; other exceptions (the
// caller's cancellation among them) pass through untouched.
template <typename F>
auto protocol_failure(std::string_view operation, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const types::Error& e) {
    // For example, a bad page gives "list_tools: tools/list result is not an object".
    throw McpError(McpError::Kind::Protocol, std::string(operation) + ": " + e.display());
  } catch (const std::invalid_argument& e) {
    throw McpError(McpError::Kind::Protocol, std::string(operation) + ": " + e.what());
  }
}

// The returned pointer points into `obj` and stays valid only while `obj` does. Callers check
// is_object before looking keys up.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing or non-string value throws, e.g. `a listed tool without a string "name"`. The returned
// reference points into `obj`.
const std::string& string_member(const Json& obj, std::string_view key, std::string_view what) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) {
    throw std::invalid_argument(std::string(what) + " without a string \"" + std::string(key) + "\"");
  }
  return v->get_ref<const std::string&>();
}

HandshakeAnswer read_handshake_answer(const Json& result) {
  if (!result.is_object()) throw std::invalid_argument("initialize result is not an object");
  HandshakeAnswer answer;
  answer.protocol_version = string_member(result, "protocolVersion", "initialize result");
  bool known = false;
  // The version is compared as an exact string against the list, so a server may answer with an
  // older version than the one offered.
  for (auto v : kSupportedProtocolVersions) known = known || v == answer.protocol_version;
  if (!known) {
    // The version is quoted as JSON text, so unusual characters are escaped in the message.
    throw std::invalid_argument("the server's protocol version " + types::to_json_text(Json(answer.protocol_version)) +
                                " is not supported");
  }
  const Json* caps = member(result, "capabilities");
  // Missing or non-object capabilities are recorded as an empty object, which keeps
  // HandshakeAnswer's "an object" rule.
  answer.capabilities = (caps && caps->is_object()) ? *caps : Json::object();
  // A null serverInfo counts as absent. A present one must be an object with string name and
  // version, which connect relies on when it reads them unchecked.
  if (const Json* info = member(result, "serverInfo"); info && !info->is_null()) {
    if (!info->is_object()) throw std::invalid_argument("serverInfo is not an object");
    (void)string_member(*info, "name", "serverInfo");
    (void)string_member(*info, "version", "serverInfo");
    answer.server_info = *info;
  }
  return answer;
}

// The params carry kProtocolVersion, an empty capabilities object, and clientInfo with kClientName
// and the program version.
Json initialize_params() {
  Json client_info = Json::object();
  client_info["name"] = std::string(kClientName);
  client_info["version"] = types::kVersion;
  Json params = Json::object();
  params["protocolVersion"] = std::string(kProtocolVersion);
  params["capabilities"] = Json::object();
  params["clientInfo"] = std::move(client_info);
  return params;
}

}  // namespace

// ---------------------------------------------------------------- mappings

agent::ToolDescriptor tool_descriptor_from_listing(const Json& tool, bool trust_read_only_hints) {
  // Only "name" is required. A non-string description is ignored.
  if (!tool.is_object()) throw std::invalid_argument("a listed tool is not an object");
  agent::ToolDescriptor d;
  d.name = string_member(tool, "name", "a listed tool");
  if (const Json* desc = member(tool, "description"); desc && desc->is_string()) {
    d.description = desc->get<std::string>();
  }
  // inputSchema is copied as given, whatever its JSON type.
  if (const Json* schema = member(tool, "inputSchema")) d.parameters = *schema;
  bool read_only = false;
  if (const Json* ann = member(tool, "annotations"); ann && ann->is_object()) {
    const Json* hint = member(*ann, "readOnlyHint");
    read_only = hint && hint->is_boolean() && hint->get<bool>();
  }
  // changes_state is false only when hints are trusted and readOnlyHint is literally true. With
  // trust off, a tool hinted read-only still counts as changing state, and a non-boolean hint
  // counts as false.
  d.changes_state = !(trust_read_only_hints && read_only);
  return d;
}

agent::CallToolResult call_result_from_answer(const Json& result) {
  if (!result.is_object()) throw std::invalid_argument("tools/call result is not an object");
  agent::CallToolResult out;
  // When "content" is absent, the result has empty text and no parts.
  if (const Json* content = member(result, "content")) {
    if (!content->is_array()) throw std::invalid_argument("tools/call result's content is not a list");
    for (const Json& block : *content) {
      if (!block.is_object()) throw std::invalid_argument("a content block is not an object");
      const std::string& type = string_member(block, "type", "a content block");
      if (type == "text") {
        const std::string& text = string_member(block, "text", "a text block");
        // Text blocks are joined with newlines and also kept one by one as parts. Blocks "a" and
        // "b" give text "a\nb" and two TextParts.
        if (!out.text.empty()) out.text.push_back('\n');
        out.text += text;
        out.parts.emplace_back(agent::TextPart{text});
      } else if (type == "image") {
        // Image data is kept as the given string, together with its MIME type.
        out.parts.emplace_back(agent::ImagePart{string_member(block, "data", "an image block"),
                                                string_member(block, "mimeType", "an image block")});
      } else if (type == "resource") {
        const Json* res = member(block, "resource");
        if (!res || !res->is_object()) throw std::invalid_argument("a resource block without a resource");
        // Only the uri of an embedded resource is kept.
        out.parts.emplace_back(agent::ResourcePart{string_member(*res, "uri", "an embedded resource")});
      }
      // Audio, resource links and kinds this client does not know leave no trace.
    }
  }
  // A missing or non-boolean isError leaves is_error at CallToolResult's default.
  if (const Json* err = member(result, "isError"); err && err->is_boolean()) out.is_error = err->get<bool>();
  return out;
}

// ---------------------------------------------------------------- session

McpSession::McpSession(jsonrpc::Connection connection, HandshakeAnswer answer, std::optional<process::Child> child)
    : connection_(std::move(connection)), answer_(std::move(answer)), child_(std::move(child)) {}

// Members are destroyed in reverse order, which would destroy child_ first. The explicit steps
// close the connection before the process is let go.
McpSession::~McpSession() {
  connection_.close();
  child_.reset();
}

asio::awaitable<std::shared_ptr<McpSession>> open_session(std::unique_ptr<jsonrpc::MessageTransport> transport,
                                                          std::optional<process::Child> child) {
  auto ex = co_await asio::this_coro::executor;
  // The BasicHandler answers the server's incoming requests and notifications as described for
  // open_session.
  jsonrpc::Connection conn(ex, std::move(transport), std::make_shared<jsonrpc::BasicHandler>());
  std::string initialize = "initialize";
  std::optional<Json> params = initialize_params();
  Json result;
  std::string initialized = "notifications/initialized";
  try {
    // The notification is sent only after the initialize response has arrived. A failure in either
    // step becomes "initialize: ...".
    result = co_await conn.request(std::move(initialize), std::move(params));
    co_await conn.notify(std::move(initialized), std::nullopt);
  } catch (const types::Error& e) {
    throw McpError(McpError::Kind::Protocol, "initialize: " + e.display());
  }
  // The answer is checked only after "initialized" has been sent. A rejected answer throws here,
  // and the connection and `child` go with this frame.
  HandshakeAnswer answer = protocol_failure("initialize", [&] { return read_handshake_answer(result); });
  co_return std::make_shared<McpSession>(std::move(conn), std::move(answer), std::move(child));
}

// ---------------------------------------------------------------- client

StdioMcpClient::StdioMcpClient(std::shared_ptr<McpSession> session, bool trust_read_only_hints)
    : session_(std::move(session)), trust_read_only_hints_(trust_read_only_hints) {}

asio::awaitable<agent::ToolSourceIdentity> StdioMcpClient::connect() {
  const auto& info = session_->handshake().server_info;
  // read_handshake_answer has already required string name and version, so these get calls cannot
  // throw on type.
  if (!info) throw McpError(McpError::Kind::Protocol, "peer negotiated without declaring serverInfo");
  co_return agent::ToolSourceIdentity{(*info)["name"].get<std::string>(), (*info)["version"].get<std::string>()};
}

asio::awaitable<std::vector<agent::ToolDescriptor>> StdioMcpClient::list_tools() {
  auto session = session_;  // the client may be released while this runs
  // The flag is copied too, so nothing is read from `this` after a suspension.
  bool trust = trust_read_only_hints_;
  std::vector<agent::ToolDescriptor> tools;
  std::optional<std::string> cursor;
  for (;;) {
    std::optional<Json> params;
    // The first page is requested without params; each later page sends the previous nextCursor.
    if (cursor) params = Json{{"cursor", *cursor}};
    std::string method = "tools/list";
    Json page;
    try {
      page = co_await session->connection().request(std::move(method), std::move(params));
    } catch (const types::Error& e) {
      throw McpError(McpError::Kind::Protocol, "list_tools: " + e.display());
    }
    // Each page's tools are appended to `tools`, and the lambda returns the next cursor. A
    // malformed page or tool throws, and the tools gathered so far are discarded.
    cursor = protocol_failure("list_tools", [&] {
      if (!page.is_object()) throw std::invalid_argument("tools/list result is not an object");
      const Json* listed = member(page, "tools");
      if (!listed || !listed->is_array()) throw std::invalid_argument("tools/list result without a tool list");
      for (const Json& t : *listed) tools.push_back(tool_descriptor_from_listing(t, trust));
      const Json* next = member(page, "nextCursor");
      // A non-string nextCursor ends the paging, just like an absent one.
      return (next && next->is_string()) ? std::optional<std::string>(next->get<std::string>()) : std::nullopt;
    });
    // Paging continues for as long as the server keeps returning a cursor; there is no page limit.
    if (!cursor) co_return tools;
  }
}

asio::awaitable<agent::CallToolResult> StdioMcpClient::call_tool(std::string name, types::Json arguments) {
  // This check runs before anything is sent.
  if (!arguments.is_null() && !arguments.is_object()) {
    throw McpError(McpError::Kind::InvalidArgument,
                   "tool arguments must be a JSON object or null, got: " + types::to_json_text(arguments));
  }
  auto session = session_;
  Json call = Json::object();
  call["name"] = std::move(name);
  // A null value leaves out the "arguments" member entirely.
  if (arguments.is_object()) call["arguments"] = std::move(arguments);
  std::optional<Json> params = std::move(call);
  std::string method = "tools/call";
  Json result;
  try {
    result = co_await session->connection().request(std::move(method), std::move(params));
  } catch (const types::Error& e) {
    throw McpError(McpError::Kind::Protocol, "call_tool: " + e.display());
  }
  // A malformed answer surfaces as "call_tool: ..." through protocol_failure.
  co_return protocol_failure("call_tool", [&] { return call_result_from_answer(result); });
}

// Nothing is sent. The process ends when the last holder of the session releases it.
asio::awaitable<void> StdioMcpClient::shutdown() { co_return; }

}  // namespace kestrune::mcp
