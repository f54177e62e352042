// The published MCP endpoint: the handler's listing and calls, the
// streamable HTTP transport (hosts, sessions, limits, answer forms), the
// bounded session table, and the official TypeScript SDK client end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/routes.h"
#include "api/services/mcp_serve.h"
#include "api_fixture.h"
#include "providers/node_peer.h"
#include "turn_fixture.h"
#include "types/base64.h"
#include "web/live_server.h"

namespace kestrune {
namespace {

using testing_web::header;
using testing_web::LogCapture;
using testing_web::make_request;
using testing_web::run;
using types::Json;

Json parse(const std::string& text) { return types::parse_json(text); }

// A tool source whose answers depend on the tool's name; records each call.
class ScriptedTools final : public agent::McpClient {
 public:
  // Reports a fixed identity and no tools of its own; the toolbox built by test_toolbox supplies
  // the descriptors.
  asio::awaitable<agent::ToolSourceIdentity> connect() override { co_return agent::ToolSourceIdentity{"scripted", "1"}; }
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override { co_return std::vector<agent::ToolDescriptor>{}; }
  asio::awaitable<void> shutdown() override { co_return; }
  // Records the call before choosing an answer, so the failing tool "x" is counted among the calls
  // as well.
  asio::awaitable<agent::CallToolResult> call_tool(std::string name, Json arguments) override {
    {
      std::lock_guard lk(mu_);
      calls_.emplace_back(name, arguments);
    }
    // A transport failure; the handler turns it into a -32603 error whose message includes the
    // tool name and the error kind.
    if (name == "x") throw agent::McpError(agent::McpError::Kind::Transport, "pipe closed");
    if (name == "b") {
      // Mixed parts: the served content keeps the two text parts and drops the image.
      co_return agent::CallToolResult{"x\ny", {agent::TextPart{"x"}, agent::ImagePart{"AAAA", "image/png"}, agent::TextPart{"y"}}, false};
    }
    // Only an image, flagged as an error, so the served content is empty and isError is true.
    if (name == "B") co_return agent::CallToolResult{"", {agent::ImagePart{"AAAA", "image/png"}}, true};
    // No parts but non-empty text: served as one text item.
    if (name == "n") co_return agent::CallToolResult{"done", {}, false};
    // Neither parts nor text: served as empty content.
    if (name == "e") co_return agent::CallToolResult{"", {}, false};
    // The default answer echoes the arguments as JSON text, so a test can see whether they arrived
    // as null, {} or an object.
    co_return agent::CallToolResult{"got " + types::to_json_text(arguments), {}, false};
  }
  // Returns a copy taken under the lock.
  std::vector<std::pair<std::string, Json>> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> calls_;
};

// Builds a descriptor; a nullopt description is omitted from the served listing.
agent::ToolDescriptor tool(std::string name, std::optional<std::string> description, Json parameters) {
  agent::ToolDescriptor d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.parameters = std::move(parameters);
  return d;
}

// The tools b, a, B and n (null parameters), plus x (fails), e (empty) —
// all answered by one ScriptedTools.
std::shared_ptr<const agent::Toolbox> test_toolbox(const std::shared_ptr<ScriptedTools>& source) {
  // Registered in the order b, a, B, n, x, e, which differs from the byte order the listing must
  // produce.
  auto box = std::make_shared<agent::Toolbox>();
  box->register_tool(tool("b", "bee", parse(R"({"properties":{}})")), source);
  box->register_tool(tool("a", "ay", parse(R"({"type":"object","properties":{"x":{"type":"number"}}})")), source);
  // No description, so the listing shows no description key for B.
  box->register_tool(tool("B", std::nullopt, parse(R"({"type":"object"})")), source);
  // The parameters of n, x and e are null, an array and a string; each is listed as
  // {"type":"object"}.
  box->register_tool(tool("n", "nothing", Json(nullptr)), source);
  box->register_tool(tool("x", "fails", parse(R"([])")), source);
  box->register_tool(tool("e", "empty", parse(R"("text")")), source);
  return box;
}

// A gate with one fixed answer.
class FixedGate final : public agent::HotlGate {
 public:
  // Fail throws from check_scope instead of returning a decision, to cover a gate that errors.
  enum class Answer { Allow, Deny, Suspend, Fail };
  explicit FixedGate(Answer answer) : answer_(answer) {}
  std::string debug() const override { return "FixedGate"; }
  // Appends every scope it is asked about, so a test can check that the gate was consulted exactly
  // once.
  asio::awaitable<agent::GateDecision> check_scope(std::string scope, double) override {
    scopes.push_back(scope);
    switch (answer_) {
      case Answer::Allow: co_return agent::GateAllow{};
      case Answer::Deny: co_return agent::GateDeny{"policy says no"};
      case Answer::Suspend: co_return agent::GateSuspend{};
      case Answer::Fail: throw std::runtime_error("policy store offline");
    }
    // Reached only if answer_ holds a value outside the four enumerators.
    co_return agent::GateAllow{};
  }
  std::vector<std::string> scopes;

 private:
  Answer answer_;
};

struct Fixture {
  std::shared_ptr<ScriptedTools> source = std::make_shared<ScriptedTools>();
  std::shared_ptr<testing_api::RecordingSink> audit = std::make_shared<testing_api::RecordingSink>();
  // A null gate means calls run without any gate check, as in CallsMapTheSourcesAnswers.
  api::McpServeServices services(std::shared_ptr<agent::HotlGate> gate = nullptr) const {
    return api::McpServeServices{test_toolbox(source), std::move(gate), audit};
  }
};

// The answer to a call made straight on a handler: result or RpcError.
Json call(api::McpServeHandler& h, const std::string& params) {
  // Uses id 7, which every expected answer below echoes.
  return run(jsonrpc::answer_request(h, 7, "tools/call", parse(params)));
}

TEST(McpServeHandler, ListsEveryToolInByteOrderWithObjectSchemas) {
  Fixture f;
  auto h = api::new_mcp_serve_handler(f.services(), "s1");
  // A supported requested version is echoed back.
  Json init = h->initialize_result(parse(R"({"protocolVersion":"2025-06-18"})"));
  EXPECT_EQ(types::to_json_text(init),
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},)"
            R"("serverInfo":{"name":"kestrune","version":"1.35.0"}})");
  // An unsupported requested version is answered with 2025-11-25 rather than refused.
  EXPECT_EQ(h->initialize_result(parse(R"({"protocolVersion":"1999-01-01"})"))["protocolVersion"], "2025-11-25");
  // Byte order puts uppercase first: B, a, b, e, n, x. A schema missing "type", like b's, gets
  // "type":"object" placed before its own fields.
  EXPECT_EQ(types::to_json_text(h->list_tools()),
            R"({"tools":[{"name":"B","inputSchema":{"type":"object"}},)"
            R"({"name":"a","description":"ay","inputSchema":{"type":"object","properties":{"x":{"type":"number"}}}},)"
            R"({"name":"b","description":"bee","inputSchema":{"type":"object","properties":{}}},)"
            R"({"name":"e","description":"empty","inputSchema":{"type":"object"}},)"
            R"({"name":"n","description":"nothing","inputSchema":{"type":"object"}},)"
            R"({"name":"x","description":"fails","inputSchema":{"type":"object"}}]})");
  // Methods of a server that offers only tools.
  EXPECT_EQ(run(h->handle_request("prompts/list", nullptr))["prompts"], Json::array());
  EXPECT_EQ(run(h->handle_request("resources/list", nullptr))["resources"], Json::array());
  EXPECT_EQ(run(h->handle_request("ping", nullptr)), Json::object());
  // Every other method, including prompt and resource reads, is -32601 Method not found.
  for (const char* m : {"prompts/get", "resources/read", "resources/subscribe", "logging/setLevel", "x/y"}) {
    EXPECT_EQ(run(jsonrpc::answer_request(*h, 1, m, nullptr))["error"]["code"], -32601) << m;
  }
}

TEST(McpServeHandler, CallsMapTheSourcesAnswers) {
  Fixture f;
  auto h = api::new_mcp_serve_handler(f.services(), "s1");
  struct Case {
    const char* params;
    const char* answer;  // the whole JSON-RPC answer
  };
  // Unknown tools and non-object arguments are JSON-RPC errors (-32602); a source failure is
  // -32603. A tool that reports an error through its result stays a result, with isError true.
  const Case cases[] = {
      {R"({"name":"a","arguments":{"x":1}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"got {\"x\":1}"}],"isError":false}})"},
      {R"({"name":"a"})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"got null"}],"isError":false}})"},
      {R"({"name":"a","arguments":{}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"got {}"}],"isError":false}})"},
      {R"({"name":"b"})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"x"},{"type":"text","text":"y"}],"isError":false}})"},
      {R"({"name":"B"})", R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"isError":true}})"},
      {R"({"name":"n"})",
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"done"}],"isError":false}})"},
      {R"({"name":"e"})", R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"isError":false}})"},
      {R"({"name":"A"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool: A"}})"},
      {R"({"name":"x"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"tool x failed: transport: pipe closed"}})"},
      {R"({"name":"a","arguments":[1]})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params: arguments must be an object"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(types::to_json_text(call(*h, c.params)), c.answer) << c.params;
  // The calls that reached the source (not A, not the array), each audited once.
  auto calls = f.source->calls();
  // Ten cases were sent and eight reached the source: "A" (unknown) and the array arguments were
  // refused first.
  ASSERT_EQ(calls.size(), 8u);
  // Omitted arguments reach the source as null, and an explicit {} reaches it as an empty object.
  EXPECT_TRUE(calls[1].second.is_null());
  EXPECT_EQ(calls[2].second, Json::object());
  auto entries = f.audit->entries("tool.invoke");
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].actor, "owner");
  EXPECT_EQ(entries[0].resource, "tool:a");
  // The audited session id is the handler's id "s1" with an "mcp:" prefix.
  EXPECT_EQ(types::to_json_text(entries[0].details), R"({"session_id":"mcp:s1","tool_name":"a","arguments":{"x":1}})");
  EXPECT_EQ(entries[7].resource, "tool:x");  // a failed call is recorded too
}

// Every gate answer other than Allow becomes an isError result, not a JSON-RPC error, and neither
// the source nor the audit sees the call.
TEST(McpServeHandler, TheGateIsAskedFirstAndRefusesWithoutRunningTheTool) {
  struct Case {
    FixedGate::Answer answer;
    const char* text;  // "" when the call runs
  };
  const Case cases[] = {
      {FixedGate::Answer::Allow, ""},
      {FixedGate::Answer::Deny, "HOTL gate denied tool 'a': policy says no"},
      {FixedGate::Answer::Suspend,
       "HOTL gate suspended tool 'a': it needs an operator's decision, which a published MCP call does not wait for"},
      {FixedGate::Answer::Fail, "HOTL gate denied tool 'a': gate check failed: policy store offline"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto gate = std::make_shared<FixedGate>(c.answer);
    auto h = api::new_mcp_serve_handler(f.services(gate), "s1");
    Json answer = call(*h, R"({"name":"a","arguments":{"x":2}})");
    // The scope is "tool_call." followed by the tool name, and the gate is asked exactly once per
    // call.
    EXPECT_EQ(gate->scopes, std::vector<std::string>{"tool_call.a"});
    if (std::string(c.text).empty()) {
      EXPECT_EQ(answer["result"]["isError"], false);
      EXPECT_EQ(f.source->calls().size(), 1u);
      EXPECT_EQ(f.audit->entries("tool.invoke").size(), 1u);
      continue;
    }
    EXPECT_EQ(types::to_json_text(answer["result"]),
              R"({"content":[{"type":"text","text":")" + std::string(c.text) + R"("}],"isError":true})");
    EXPECT_TRUE(f.source->calls().empty());
    EXPECT_TRUE(f.audit->entries("tool.invoke").empty());
  }
}

// ---------------------------------------------------------------- HTTP

web::Request mcp_post(const std::string& body, std::vector<std::pair<std::string, std::string>> extra = {},
                      const std::string& accept = "application/json, text/event-stream") {
  // By default the request has a loopback Host and accepts both JSON and event streams; extra
  // headers are added after these.
  std::vector<std::pair<std::string, std::string>> h = {
      {"Host", "127.0.0.1:7600"}, {"Content-Type", "application/json"}, {"Accept", accept}};
  for (auto& e : extra) h.push_back(std::move(e));
  return make_request("POST", "/v1/mcp/serve", std::move(h), body);
}

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})";

std::string open_session(const web::Router& r) {
  auto res = run(r.handle(mcp_post(kInitialize)));
  EXPECT_EQ(res.status, 200);
  return header(res, "mcp-session-id");
}

TEST(McpServeTransport, HostsLimitsAndRefusals) {
  Fixture f;
  web::Router r = api::mcp_serve_router(f.services());
  struct HostCase {
    const char* host;  // nullptr: no Host header
    uint16_t status;
  };
  const HostCase hosts[] = {{"evil.example", 403}, {"evil.example:7600", 403}, {"127.0.0.2", 403},
                            {"LOCALHOST:7600", 200}, {"[::1]:7600", 200},        {"127.0.0.1", 200},
                            {nullptr, 400},          {"", 400}};
  for (const auto& c : hosts) {
    web::Request req = mcp_post(kInitialize);
    // Header names are matched without regard to case, so removing "host" drops the "Host" that
    // mcp_post added.
    req.headers.remove("host");
    if (c.host) req.headers.add("Host", c.host);
    EXPECT_EQ(run(r.handle(std::move(req))).status, c.status) << (c.host ? c.host : "(none)");
  }

  // Over 4 MiB: refused whatever the session.
  web::Request big = mcp_post("");
  // The flag stands for the body limit having been exceeded, which is refused with 413 before any
  // session check.
  big.body_too_large = true;
  auto too_large = run(r.handle(std::move(big)));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "Payload Too Large: request body exceeds 4194304 bytes");
  // 4194304 is 4 × 1024 × 1024.
  EXPECT_EQ(r.body_limit_for("/v1/mcp/serve"), 4194304u);

  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    const char* name;
    web::Request request;
    uint16_t status;
    const char* body;
  };
  std::string sid = open_session(r);
  // A fresh session id is 32 characters.
  ASSERT_EQ(sid.size(), 32u);
  // An initialize inside a batch is refused even though this request carries no session id. A
  // message made only of notifications gets 202 with an empty body, and GET opens no stream (405).
  Case cases[] = {
      {"no session id", mcp_post(list), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: Mcp-Session-Id header is required"}})"},
      {"unknown session", mcp_post(list, {{"Mcp-Session-Id", "nope"}}), 404,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})"},
      {"not JSON", mcp_post("{", {{"Mcp-Session-Id", sid}}), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"unknown protocol version", mcp_post(list, {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "1.0"}}), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: Unsupported protocol version: 1.0"}})"},
      {"initialize in a batch", mcp_post(std::string("[") + kInitialize + "]"), 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: initialize must be sent alone"}})"},
      {"neither JSON nor events accepted", mcp_post(list, {{"Mcp-Session-Id", sid}}, "text/html"), 406, nullptr},
      {"notification only", mcp_post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"Mcp-Session-Id", sid}}),
       202, ""},
      {"GET opens no stream", make_request("GET", "/v1/mcp/serve", {{"Host", "localhost"}, {"Mcp-Session-Id", sid}}), 405,
       nullptr},
  };
  // A null expected body means only the status is checked.
  for (auto& c : cases) {
    auto res = run(r.handle(std::move(c.request)));
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(res.body, c.body) << c.name;
    }
  }
}

TEST(McpServeTransport, AnswersFollowAcceptAndDeleteEndsTheSession) {
  Fixture f;
  web::Router r = api::mcp_serve_router(f.services());
  // The initialize answer itself as an event stream, with the session id.
  auto init = run(r.handle(mcp_post(kInitialize)));
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(header(init, "content-type"), "text/event-stream");
  EXPECT_TRUE(init.body.starts_with("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{"));
  EXPECT_TRUE(init.body.ends_with("}}\n\n"));
  std::string sid = header(init, "mcp-session-id");

  const std::string call = R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"n"}})";
  const std::string expected = R"({"jsonrpc":"2.0","id":"c1","result":{"content":[{"type":"text","text":"done"}],"isError":false}})";
  // Accepting only application/json gets the same JSON-RPC answer as a plain JSON body.
  auto as_json = run(r.handle(mcp_post(call, {{"Mcp-Session-Id", sid}}, "application/json")));
  EXPECT_EQ(header(as_json, "content-type"), "application/json");
  EXPECT_EQ(as_json.body, expected);
  auto as_events = run(r.handle(mcp_post(call, {{"Mcp-Session-Id", sid}})));
  // The event form wraps the answer as "event: message", one data line, and a blank line.
  EXPECT_EQ(as_events.body, "event: message\ndata: " + expected + "\n\n");
  // A batch: requests answered in order, the notification and the stray
  // answer silently taken.
  auto batch = run(r.handle(mcp_post(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/cancelled"},)"
      R"({"jsonrpc":"2.0","id":9,"result":{}},{"jsonrpc":"2.0","id":2,"method":"nope"}])",
      {{"Mcp-Session-Id", sid}}, "application/json")));
  // Requests are answered in their original order; the notification and the stray response produce
  // no entries.
  EXPECT_EQ(batch.body, R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
                        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}}])");

  auto del = [&](const std::string& id) {
    return run(r.handle(make_request("DELETE", "/v1/mcp/serve", {{"Host", "localhost"}, {"Mcp-Session-Id", id}}))).status;
  };
  // DELETE ends the session once; a second DELETE, and any later request under that id, gets 404.
  EXPECT_EQ(del(sid), 200);
  EXPECT_EQ(del(sid), 404);
  EXPECT_EQ(run(r.handle(mcp_post(call, {{"Mcp-Session-Id", sid}}))).status, 404);
}

TEST(McpServeTransport, TheSessionTableIsBounded) {
  Fixture f;
  // A shared, manually advanced clock makes idle times exact; it starts at the clock's epoch.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
  api::McpServeSettings settings;
  settings.max_sessions = 2;
  settings.idle_expiry = std::chrono::minutes(10);
  settings.clock = [now] { return *now; };
  web::Router r = api::mcp_serve_router(f.services(), settings);
  auto alive = [&](const std::string& sid) {
    return run(r.handle(mcp_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Mcp-Session-Id", sid}}))).status ==
           200;
  };
  // Timeline in minutes: s1 opened at 0, s2 at 1, s1 pinged at 2, s3 at 3. With room for two
  // sessions, s2 (last used at 1) is the one evicted.
  std::string s1 = open_session(r);
  *now += std::chrono::minutes(1);
  std::string s2 = open_session(r);
  *now += std::chrono::minutes(1);
  EXPECT_TRUE(alive(s1));  // s1 is now the more recently used
  *now += std::chrono::minutes(1);
  std::string s3 = open_session(r);  // full: s2, idle longest, goes
  // This ping refreshes s1 at minute 3, as does the ping to s3.
  EXPECT_TRUE(alive(s1));
  EXPECT_FALSE(alive(s2));
  EXPECT_TRUE(alive(s3));
  // Idle past the expiry: gone.
  *now += std::chrono::minutes(11);
  EXPECT_FALSE(alive(s1));
  EXPECT_FALSE(alive(s3));
}

// ---------------------------------------------------------------- peer

TEST(McpServePeer, TheOfficialTypeScriptClientUsesThePublishedTools) {
  Fixture f;
  // A real HTTP server on the full API router: publishing must be switched on, and owner
  // credentials guard the endpoint.
  api::AppState st = testing_api::test_state();
  st.toolbox = test_toolbox(f.source);
  st.audit = f.audit;
  st.owner_auth = std::make_shared<web::BasicOwnerAuth>("owner", "pw");
  st.mcp_publish = true;
  testing_web::LiveServer server(api::build_api_router(st));
  const std::string calls =
      R"([{"name":"a","arguments":{"x":1}},{"name":"b"},{"name":"B"},{"name":"A","arguments":{}},{"name":"x"}])";
  std::string out = providers_test::run_node_peer("mcp-servers", "publish_client.mjs",
                                                  {server.url("/v1/mcp/serve"), "owner", "pw"}, calls);
  ASSERT_FALSE(out.empty());
  Json report = parse(out);
  EXPECT_EQ(types::to_json_text(report["serverVersion"]), R"({"name":"kestrune","version":"1.35.0"})");
  EXPECT_EQ(types::to_json_text(report["capabilities"]), R"({"tools":{"listChanged":false}})");
  std::vector<std::string> names;
  for (const auto& t : report["tools"]) {
    names.push_back(t["name"].get<std::string>());
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "e", "n", "x"}));
  const Json& results = report["calls"];
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(types::to_json_text(results[0]), R"({"content":[{"type":"text","text":"got {\"x\":1}"}],"isError":false})");
  EXPECT_EQ(results[1]["content"].size(), 2u);
  EXPECT_EQ(types::to_json_text(results[2]), R"({"content":[],"isError":true})");
  // The client reports JSON-RPC errors as text prefixed with the code; the server's message
  // follows unchanged.
  EXPECT_EQ(types::to_json_text(results[3]), R"({"error":{"code":-32602,"message":"MCP error -32602: unknown tool: A"}})");
  EXPECT_EQ(types::to_json_text(results[4]),
            R"({"error":{"code":-32603,"message":"MCP error -32603: tool x failed: transport: pipe closed"}})");
  EXPECT_EQ(report["terminated"], true);
  // Four audited invocations: a, b, B and x. The unknown tool A never reaches the source and is
  // not audited.
  EXPECT_EQ(f.audit->entries("tool.invoke").size(), 4u);

  // Wrong credentials: the client never gets a session.
  std::string refused = providers_test::run_node_peer("mcp-servers", "publish_client.mjs",
                                                      {server.url("/v1/mcp/serve"), "owner", "wrong"}, "[]");
  // A wrong password is refused with 401 before any session is created.
  EXPECT_NE(parse(refused)["connectError"].get<std::string>().find("401"), std::string::npos) << refused;
}

}  // namespace
}  // namespace kestrune
