/*
 * Serves the toolbox's tools to outside MCP clients over HTTP. serve() checks the Host header,
 * sends POST to handle_post and DELETE to handle_delete, and refuses every other method. A POST is
 * checked for size, Accept, Content-Type, JSON and protocol version before any session is touched.
 * An initialize opens a session in the SessionTable; every other body must name an open session,
 * which a SessionLease keeps busy while its messages run. Each session owns a McpServeHandler
 * whose call_tool asks the gate, calls the tool's MCP client and writes an audit entry, and the
 * SessionTable is the only state requests share, guarded by one mutex.
 */
#include "api/services/mcp_serve.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent/tool_exec.h"
#include "api/error_mapping.h"
#include "api/services/audit_util.h"
#include "types/ids.h"
#include "types/version.h"
#include "web/net_text.h"

namespace kestrune::api {

namespace {

using types::Json;

// Protocol versions a client may name in the Mcp-Protocol-Version header or ask for in initialize;
// they are matched as exact strings only.
constexpr std::array<std::string_view, 5> kKnownVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                              "2026-07-28"};
// JSON-RPC codes of the transport's own refusals.
constexpr int kBadSession = -32000;
// Goes with 404 so a client knows to initialise anew, while kBadSession goes with the 400 and 503
// refusals.
constexpr int kSessionNotFound = -32001;

// Looks up a key without throwing: nullptr both for a missing key and for a value that is not an
// object, so callers can probe params of any shape, e.g. member(Json(5), "name") is nullptr.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// ------------------------------------------------------------- sessions

// The open sessions, bounded in number and in idle time.
class SessionTable {
 public:
  // The settings are copied in once; max_sessions, idle_expiry and clock are then read under mu_
  // on every call.
  explicit SessionTable(McpServeSettings settings) : settings_(std::move(settings)) {}

  // A new session, or nullptr when the table is full and every session is
  // busy. May evict the session idle longest.
  std::pair<std::string, std::shared_ptr<McpServeHandler>> open(const McpServeServices& services) {
    // The id is 16 random bytes as 32 lowercase hex characters; the handler is built before the
    // lock is taken, so a refused open simply discards it.
    std::array<unsigned char, 16> raw{};
    types::os_random_bytes(raw.data(), raw.size());
    std::string id = types::hex_lower(raw.data(), raw.size());
    auto handler = new_mcp_serve_handler(services, id);
    std::lock_guard lk(mu_);
    auto now = settings_.clock();
    // Expired sessions are dropped first so they free room before the capacity check; evicting a
    // live idle session is the last resort.
    drop_expired(now);
    // Example with max_sessions 2: session A idle for 5 minutes with nothing in flight and session
    // B with one request in flight mean A is evicted; if both had requests in flight the loop
    // finds nothing and open returns an empty id with nullptr, which handle_post turns into 503.
    if (sessions_.size() >= settings_.max_sessions) {
      auto oldest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.in_flight != 0) continue;
        if (oldest == sessions_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
      }
      if (oldest == sessions_.end()) return {std::string(), nullptr};
      sessions_.erase(oldest);
    }
    sessions_.emplace(id, Entry{handler, now, 0});
    return {std::move(id), std::move(handler)};
  }

  // The session's handler, counted as busy until release(); nullptr when
  // the id is unknown or has expired.
  std::shared_ptr<McpServeHandler> acquire(const std::string& id) {
    // drop_expired runs first, so an id past idle_expiry is already gone and the client gets 404
    // although it never closed the session.
    std::lock_guard lk(mu_);
    auto now = settings_.clock();
    drop_expired(now);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    // Touching last_used and raising in_flight together keeps the session from expiring or being
    // evicted while its request runs.
    it->second.last_used = now;
    ++it->second.in_flight;
    return it->second.handler;
  }

  // Called once per acquire, through SessionLease; an id already closed by DELETE is ignored, and
  // the caller's shared_ptr keeps the handler alive until its request finishes.
  void release(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    it->second.last_used = settings_.clock();
    if (it->second.in_flight > 0) --it->second.in_flight;
  }

  // Returns false for an unknown id and also for one that has just expired, since expiry is
  // applied before the erase; a session with requests in flight is erased too.
  bool close(const std::string& id) {
    std::lock_guard lk(mu_);
    drop_expired(settings_.clock());
    return sessions_.erase(id) != 0;
  }

 private:
  struct Entry {
    std::shared_ptr<McpServeHandler> handler;
    std::chrono::steady_clock::time_point last_used;
    int in_flight = 0;
  };

  // Only sessions with nothing in flight can expire; a busy session outlives any idle time, and
  // its last release resets last_used so the idle time counts from there.
  void drop_expired(std::chrono::steady_clock::time_point now) {
    std::erase_if(sessions_, [&](const auto& kv) {
      return kv.second.in_flight == 0 && now - kv.second.last_used > settings_.idle_expiry;
    });
  }

  McpServeSettings settings_;
  std::mutex mu_;
  // Keyed by session id; open keeps the size at or below max_sessions, so the eviction scan is
  // bounded by it.
  std::map<std::string, Entry> sessions_;
};

// Releases an acquired session however the request ends.
struct SessionLease {
  // The destructor calls release whether handle_post returns or throws after acquire, so in_flight
  // comes back down.
  std::shared_ptr<SessionTable> table;
  std::string id;
  ~SessionLease() {
    if (table) table->release(id);
  }
};

// ------------------------------------------------------------- HTTP

web::Response rpc_refusal(uint16_t status, int code, std::string message) {
  // Transport refusals carry a null id because they answer no particular message.
  return web::Response::json(status, jsonrpc::error_message(nullptr, code, message));
}

// The media types an Accept header admits: (event stream, JSON).
std::pair<bool, bool> accepted_media(const web::Request& request) {
  // No Accept header at all counts as JSON only, so such a client gets plain JSON answers.
  auto values = request.headers.get_all("accept");
  if (values.empty()) return {false, true};
  bool events = false;
  bool json = false;
  for (std::string_view value : values) {
    // Each header value is split on commas and parameters after ';' are cut off, so q-values are
    // not weighed: "text/event-stream;q=0.5, application/json" sets both flags.
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      item = item.substr(0, item.find(';'));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      std::string lower(item);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "text/event-stream") events = true;
      if (lower == "application/json" || lower == "application/*" || lower == "*/*") json = true;
    }
  }
  return {events, json};
}

bool is_json_content_type(const web::Request& request) {
  auto value = request.headers.get("content-type");
  if (!value) return false;
  // Only the media type before any ';' is compared, trailing spaces removed and in lower case, so
  // "Application/JSON; charset=utf-8" passes.
  std::string essence(value->substr(0, value->find(';')));
  while (!essence.empty() && essence.back() == ' ') essence.pop_back();
  std::transform(essence.begin(), essence.end(), essence.begin(), [](unsigned char c) { return std::tolower(c); });
  return essence == "application/json";
}

// 400 / 403 for a Host outside the three loopback names; nullopt admits.
std::optional<web::Response> refuse_host(const web::Request& request) {
  auto values = request.headers.get_all("host");
  // Several Host headers, an empty one or one with bytes outside visible ASCII are all 400 before
  // any name is compared.
  if (values.size() != 1 || values.front().empty() || !web::is_visible_ascii(values.front())) {
    return web::Response::text(400, "Bad Request: missing or unreadable Host header");
  }
  // Only the host part of the authority is compared, in lower case, so letter case never decides
  // admission.
  std::string host(web::host_of_authority(values.front()));
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return std::nullopt;
  if (host.empty()) return web::Response::text(400, "Bad Request: missing or unreadable Host header");
  return web::Response::text(403, "Forbidden: Host not allowed");
}

// A request has an id and a string method, a notification a string method and no id, an answer an
// id with result or error; a message fitting none gets Invalid Request in handle_post.
bool is_request(const Json& m) { return m.is_object() && m.contains("id") && member(m, "method") && m["method"].is_string(); }
bool is_notification(const Json& m) {
  return m.is_object() && !m.contains("id") && member(m, "method") && m["method"].is_string();
}
bool is_answer(const Json& m) { return m.is_object() && m.contains("id") && (m.contains("result") || m.contains("error")); }
bool is_initialize(const Json& m) { return is_request(m) && m["method"] == "initialize"; }

// A missing params becomes null, which member() treats as having no fields.
Json params_of(const Json& m) { return m.contains("params") ? m["params"] : Json(nullptr); }

// Shared by every request through the router's handler; services are only read, sessions is the
// mutable part.
struct Endpoint {
  McpServeServices services;
  std::shared_ptr<SessionTable> sessions;
};

// Precondition: answers is not empty. With events each answer becomes its own event whether or not
// the body was a batch; without, a batch gets an array and a single message its one answer.
web::Response answers_response(std::vector<Json> answers, bool batch, bool events) {
  web::Response res;
  if (events) {
    std::string body;
    for (const Json& a : answers) body += "event: message\ndata: " + types::to_json_text(a) + "\n\n";
    res = web::Response::text(200, std::move(body), "text/event-stream");
    res.headers.set("Cache-Control", "no-cache");
    return res;
  }
  if (batch) {
    Json all = Json::array();
    for (Json& a : answers) all.push_back(std::move(a));
    return web::Response::json(200, all);
  }
  return web::Response::json(200, answers.front());
}

// Checks run from the most general to the most specific; the session table is touched only once
// the body is valid JSON in an accepted protocol version.
async::Task<web::Response> handle_post(std::shared_ptr<Endpoint> ep, web::Request request) {
  if (request.body_too_large) {
    co_return web::Response::text(
        413, "Payload Too Large: request body exceeds " + std::to_string(kMcpServeBodyLimit) + " bytes");
  }
  auto [events, json] = accepted_media(request);
  if (!events && !json) {
    co_return web::Response::text(406, "Not Acceptable: the client must accept application/json or text/event-stream");
  }
  if (!is_json_content_type(request)) {
    co_return web::Response::text(415, "Unsupported Media Type: Content-Type must be application/json");
  }
  Json body;
  try {
    body = types::parse_json(request.body);
  } catch (const types::JsonError&) {
    co_return rpc_refusal(400, jsonrpc::kParseError, "Parse error");
  }
  // A batch is split into its elements and batch is remembered so the reply keeps the same shape;
  // an empty array is refused just below.
  const bool batch = body.is_array();
  std::vector<Json> messages;
  if (batch) {
    for (auto& m : body) messages.push_back(std::move(m));
  } else {
    messages.push_back(std::move(body));
  }
  if (messages.empty()) co_return rpc_refusal(400, jsonrpc::kInvalidRequest, "Invalid Request: empty batch");

  // The header is optional; only a version it names that this server does not know is refused.
  auto version = request.headers.get("mcp-protocol-version");
  if (version && !is_known_mcp_protocol_version(*version)) {
    co_return rpc_refusal(400, kBadSession, "Bad Request: Unsupported protocol version: " + std::string(*version));
  }

  // initialize is looked for before any session id, since it is the message that creates one; a
  // one-element array holding it still counts as a batch and is refused.
  const bool initializing = std::any_of(messages.begin(), messages.end(), is_initialize);
  if (initializing) {
    if (messages.size() != 1 || batch) {
      co_return rpc_refusal(400, jsonrpc::kInvalidRequest, "Invalid Request: initialize must be sent alone");
    }
    auto [id, handler] = ep->sessions->open(ep->services);
    if (!handler) {
      co_return rpc_refusal(503, kBadSession, "Service Unavailable: too many MCP sessions with requests in flight");
    }
    const Json& m = messages.front();
    // The new id reaches the client only in the response header; the handler keeps its own copy
    // for audit details.
    Json answer = jsonrpc::result_message(m["id"], handler->initialize_result(params_of(m)));
    web::Response res = answers_response({std::move(answer)}, false, events);
    res.headers.set(std::string(kMcpSessionHeader), id);
    co_return res;
  }

  auto session_id = request.headers.get("mcp-session-id");
  if (!session_id || session_id->empty()) {
    co_return rpc_refusal(400, kBadSession, "Bad Request: Mcp-Session-Id header is required");
  }
  std::string sid(*session_id);
  // acquire marks the session busy, and the lease made straight after releases it on every exit
  // from here on.
  auto handler = ep->sessions->acquire(sid);
  if (!handler) co_return rpc_refusal(404, kSessionNotFound, "Session not found");
  SessionLease lease{ep->sessions, sid};

  std::vector<Json> answers;
  // Messages run one after another in body order, each awaited before the next, so answers keep
  // the order of their requests.
  for (Json& m : messages) {
    if (is_request(m)) {
      std::string method = m["method"].get<std::string>();
      answers.push_back(co_await jsonrpc::answer_request(*handler, m["id"], std::move(method), params_of(m)));
    } else if (is_notification(m)) {
      co_await handler->handle_notification(m["method"].get<std::string>(), params_of(m));
    } else if (!is_answer(m)) {
      Json id = (m.is_object() && m.contains("id")) ? m["id"] : Json(nullptr);
      answers.push_back(jsonrpc::error_message(id, jsonrpc::kInvalidRequest, "Invalid Request"));
    }
  }
  // A body of only notifications and answers produces 202 with no body.
  if (answers.empty()) co_return web::Response::empty(202);
  co_return answers_response(std::move(answers), batch, events);
}

async::Task<web::Response> handle_delete(std::shared_ptr<Endpoint> ep, web::Request request) {
  auto session_id = request.headers.get("mcp-session-id");
  if (!session_id || session_id->empty()) {
    co_return rpc_refusal(400, kBadSession, "Bad Request: Mcp-Session-Id header is required");
  }
  // Unknown and already expired ids both get 404.
  if (!ep->sessions->close(std::string(*session_id))) co_return rpc_refusal(404, kSessionNotFound, "Session not found");
  co_return web::Response::empty(200);
}

async::Task<web::Response> serve(std::shared_ptr<Endpoint> ep, web::Request request) {
  // Host is checked before the method, so a bad Host gets 400 or 403 even for GET.
  if (auto refused = refuse_host(request)) co_return std::move(*refused);
  if (request.method == "POST") co_return co_await handle_post(std::move(ep), std::move(request));
  if (request.method == "DELETE") co_return co_await handle_delete(std::move(ep), std::move(request));
  // GET and every other method end here, with Allow naming the two that are served.
  web::Response res = web::Response::text(405, "Method Not Allowed: this server opens no event stream of its own");
  res.headers.set("Allow", "POST, DELETE");
  co_return res;
}

// The first text of the error chain becomes the failure's message in tool results and RPC errors.
std::string text_of_failure(const std::exception_ptr& e) { return types::error_chain(e).front(); }

Json text_content(std::string text) {
  Json c = Json::object();
  c["type"] = "text";
  c["text"] = std::move(text);
  return c;
}

// A failure reported this way is an ordinary result with isError true, not a JSON-RPC error, so
// the client sees it as the tool's own output.
Json tool_result(Json content, bool is_error) {
  Json r = Json::object();
  r["content"] = std::move(content);
  r["isError"] = is_error;
  return r;
}

}  // namespace

// ------------------------------------------------------------- handler

bool is_known_mcp_protocol_version(std::string_view version) {
  // Exact match against the table, so letter case and spacing must agree.
  return std::find(kKnownVersions.begin(), kKnownVersions.end(), version) != kKnownVersions.end();
}

// Example: {"properties":{"path":{...}}} becomes {"type":"object","properties":{...}}; a schema
// naming any type is returned unchanged, and null or an array becomes {"type":"object"}.
Json published_input_schema(const Json& parameters) {
  if (!parameters.is_object()) {
    Json schema = Json::object();
    schema["type"] = "object";
    return schema;
  }
  if (parameters.contains("type")) return parameters;
  Json schema = Json::object();
  schema["type"] = "object";
  for (const auto& [k, v] : parameters.items()) schema[k] = v;
  return schema;
}

McpServeHandler::McpServeHandler(McpServeServices services, std::string session_id)
    : version(types::kVersion), services_(std::move(services)), session_id_(std::move(session_id)) {}

std::shared_ptr<McpServeHandler> new_mcp_serve_handler(const McpServeServices& services, std::string session_id) {
  return std::make_shared<McpServeHandler>(services, std::move(session_id));
}

// Agrees on the client's protocolVersion only when it is a known one, otherwise answers with
// kMcpProtocolVersion; a request for an unlisted version still gets a result, carrying the
// default.
Json McpServeHandler::initialize_result(const Json& params) const {
  std::string agreed(kMcpProtocolVersion);
  if (const Json* asked = member(params, "protocolVersion"); asked && asked->is_string()) {
    if (is_known_mcp_protocol_version(asked->get<std::string>())) agreed = asked->get<std::string>();
  }
  Json tools = Json::object();
  // listChanged is false: no change notification is ever sent, and each tools/list reads the
  // toolbox afresh.
  tools["listChanged"] = false;
  Json capabilities = Json::object();
  capabilities["tools"] = std::move(tools);
  Json info = Json::object();
  info["name"] = name;
  info["version"] = version;
  Json result = Json::object();
  result["protocolVersion"] = agreed;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(info);
  return result;
}

// With no toolbox the list is empty. Sorting by name makes the order independent of the toolbox;
// comparison is bytewise, so "Zeta" comes before "alpha".
Json McpServeHandler::list_tools() const {
  std::vector<llm::ToolSpec> specs;
  if (services_.toolbox) specs = agent::toolbox_tool_specs(*services_.toolbox);
  std::sort(specs.begin(), specs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  Json tools = Json::array();
  for (const auto& spec : specs) {
    Json t = Json::object();
    t["name"] = spec.name;
    if (spec.description) t["description"] = *spec.description;
    t["inputSchema"] = published_input_schema(spec.parameters);
    tools.push_back(std::move(t));
  }
  Json result = Json::object();
  result["tools"] = std::move(tools);
  return result;
}

// Bad params are JSON-RPC errors; a gate refusal is a tool result with isError; a failing tool
// becomes a JSON-RPC internal error after its audit entry.
asio::awaitable<Json> McpServeHandler::call_tool(Json params) {
  const Json* name_field = member(params, "name");
  if (!name_field || !name_field->is_string()) {
    throw jsonrpc::RpcError(jsonrpc::kInvalidParams, "Invalid params: the tool name is missing");
  }
  std::string tool = name_field->get<std::string>();
  const agent::ToolboxEntry* entry = services_.toolbox ? services_.toolbox->find(tool) : nullptr;
  // An entry without a client is treated the same as an unknown name.
  if (entry == nullptr || !entry->client) throw jsonrpc::RpcError(jsonrpc::kInvalidParams, "unknown tool: " + tool);
  Json arguments(nullptr);
  // Absent or null arguments stay null and are passed on as null; anything else must be an object.
  if (const Json* given = member(params, "arguments"); given && !given->is_null()) {
    if (!given->is_object()) {
      throw jsonrpc::RpcError(jsonrpc::kInvalidParams, "Invalid params: arguments must be an object");
    }
    arguments = *given;
  }

  // Without a gate every call goes straight to the tool.
  if (services_.gate) {
    std::optional<std::string> refused;
    std::exception_ptr failure;
    try {
      agent::GateDecision decision = co_await services_.gate->check_tool_call(
          std::string(agent::kToolCallScopePrefix) + tool, arguments, agent::kToolCallGateAmount);
      if (auto* deny = std::get_if<agent::GateDeny>(&decision)) {
        refused = "HOTL gate denied tool '" + tool + "': " + deny->reason;
      } else if (std::holds_alternative<agent::GateSuspend>(decision)) {
        refused = "HOTL gate suspended tool '" + tool +
                  "': it needs an operator's decision, which a published MCP call does not wait for";
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Cancellation is passed on unchanged; any other gate failure counts as a denial, so the tool
    // never runs when the check could not be made.
    if (failure) {
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      refused = "HOTL gate denied tool '" + tool + "': gate check failed: " + text_of_failure(failure);
    }
    if (refused) {
      Json content = Json::array();
      content.push_back(text_content(std::move(*refused)));
      co_return tool_result(std::move(content), true);
    }
  }

  // The audit details are built before arguments is moved into the call.
  Json details = Json::object();
  details["session_id"] = "mcp:" + session_id_;
  details["tool_name"] = tool;
  details["arguments"] = arguments;
  // Copying the shared_ptr keeps the client alive for the whole await.
  std::shared_ptr<agent::McpClient> client = entry->client;
  std::optional<agent::CallToolResult> result;
  std::exception_ptr failure;
  try {
    result = co_await client->call_tool(tool, std::move(arguments));
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled call is rethrown without an audit entry; success and other failures are both
  // audited before a failure is reported.
  if (failure && async::is_cancellation(failure)) std::rethrow_exception(failure);
  co_await append_audit_best_effort(services_.audit, "tool.invoke", "tool:" + tool, std::move(details));
  if (failure) {
    throw jsonrpc::RpcError(jsonrpc::kInternalError, "tool " + tool + " failed: " + text_of_failure(failure));
  }

  Json content = Json::array();
  // Only text parts are published; other kinds are dropped, and result->text is used only when no
  // text part was found.
  for (const auto& part : result->parts) {
    if (const auto* text = std::get_if<agent::TextPart>(&part)) content.push_back(text_content(text->text));
  }
  if (content.empty() && !result->text.empty()) content.push_back(text_content(result->text));
  co_return tool_result(std::move(content), result->is_error);
}

// Any method not matched here gets Method not found; prompts and resources are always answered
// with empty lists.
asio::awaitable<Json> McpServeHandler::handle_request(std::string method, Json params) {
  if (method == "initialize") co_return initialize_result(params);
  if (method == "ping") co_return Json::object();
  if (method == "tools/list") co_return list_tools();
  if (method == "tools/call") co_return co_await call_tool(std::move(params));
  if (method == "prompts/list") {
    Json r = Json::object();
    r["prompts"] = Json::array();
    co_return r;
  }
  if (method == "resources/list") {
    Json r = Json::object();
    r["resources"] = Json::array();
    co_return r;
  }
  if (method == "resources/templates/list") {
    Json r = Json::object();
    r["resourceTemplates"] = Json::array();
    co_return r;
  }
  throw jsonrpc::RpcError(jsonrpc::kMethodNotFound, "Method not found");
}

// ------------------------------------------------------------- router

web::Router mcp_serve_router(McpServeServices services, McpServeSettings settings) {
  // One Endpoint, and so one session table, serves every request on both routes.
  auto ep = std::make_shared<Endpoint>();
  ep->services = std::move(services);
  ep->sessions = std::make_shared<SessionTable>(std::move(settings));
  web::Handler h = [ep](web::Request request) { return serve(ep, std::move(request)); };
  // GET is routed too so serve can answer it with 405 and an Allow header; the limit is
  // kMcpServeBodyLimit, the figure handle_post quotes in its 413 text.
  auto methods = [&] { return web::MethodRouter().get(h).post(h).delete_(h).body_limit(kMcpServeBodyLimit); };
  web::Router router(&domain_error_to_api_error);
  router.route("/v1/mcp/serve", methods());
  // The catch-all route sends every path below /v1/mcp/serve to the same handler.
  router.route("/v1/mcp/serve/{*rest}", methods());
  return router;
}

}  // namespace kestrune::api
