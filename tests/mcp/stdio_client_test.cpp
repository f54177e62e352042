/*
 * Tests the stdio MCP client in three layers: the pure helpers that turn a tools/list entry into a
 * ToolDescriptor and a tools/call answer into a CallToolResult, whole sessions against a scripted
 * fake server, and sessions against reference servers launched by node. The fake server is
 * configured by a JSON object that always gets a record path; it writes each message it reads
 * there as one JSON line, and received() parses those lines back so tests can check exactly what
 * was sent. Each test runs every coroutine to completion with rt.run and reads failures as
 * McpError text.
 */
#include "mcp/stdio_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "async/runtime.h"
#include "async/task.h"
#include "mcp/supervisor.h"
#include "mcp_support.h"
#include "process/process_support.h"

namespace kestrune::mcp {
namespace {

using agent::CallToolResult;
using agent::ImagePart;
using agent::McpError;
using agent::ResourcePart;
using agent::TextPart;
using agent::ToolDescriptor;
using testing_mcp::fake_row;
using testing_process::TempDir;
using types::Json;
using types::parse_json;

// A tool is treated as read-only (changes_state false) only when the server is trusted and its
// annotations carry readOnlyHint true; an untrusted hint, a false hint, other hints or no
// annotations all leave it marked as changing state.
TEST(ToolListing, ReadOnlyHintsCountOnlyForTrustedServers) {
  struct Case {
    const char* name;
    const char* tool;
    bool trusted;
    bool changes_state;
  };
  const Case cases[] = {
      {"untrusted hint", R"({"name":"t","inputSchema":{},"annotations":{"readOnlyHint":true}})", false, true},
      {"trusted hint", R"({"name":"t","inputSchema":{},"annotations":{"readOnlyHint":true}})", true, false},
      {"trusted, no annotations", R"({"name":"t","inputSchema":{}})", true, true},
      {"trusted, hint false", R"({"name":"t","inputSchema":{},"annotations":{"readOnlyHint":false}})", true, true},
      {"trusted, other hints only", R"({"name":"t","inputSchema":{},"annotations":{"destructiveHint":false}})", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_descriptor_from_listing(parse_json(c.tool), c.trusted).changes_state, c.changes_state);
  }
}

TEST(ToolListing, KeepsNameDescriptionAndSchemaAndDropsTheRest) {
  const char* listed = R"({"name":"search","title":"Search","description":"Finds things",
    "inputSchema":{"type":"object","properties":{"q":{"type":"string"}}},
    "outputSchema":{"type":"object"},"_meta":{"x":1},"icons":[]})";
  ToolDescriptor d = tool_descriptor_from_listing(parse_json(listed), false);
  EXPECT_EQ(d.name, "search");
  EXPECT_EQ(d.description, std::optional<std::string>("Finds things"));
  // parameters is the inputSchema unchanged; title, outputSchema, _meta and icons do not survive.
  EXPECT_EQ(d.parameters, parse_json(R"({"type":"object","properties":{"q":{"type":"string"}}})"));

  ToolDescriptor bare = tool_descriptor_from_listing(parse_json(R"({"name":"b","inputSchema":{"type":"object"}})"), false);
  EXPECT_EQ(bare.description, std::nullopt);
  // An entry without a name throws invalid_argument instead of yielding a nameless descriptor.
  EXPECT_THROW(tool_descriptor_from_listing(parse_json(R"({"inputSchema":{}})"), false), std::invalid_argument);
}

// text joins the text parts with a newline, but an empty first part adds no separator ("" then "b"
// gives "b") while an empty last part does ("a" then "" gives "a\n"). Audio and resource links
// vanish from both text and parts, an embedded resource keeps only its uri, and isError becomes
// the third field.
TEST(ToolCallResults, TextIsJoinedAndPartsKeptInOrder) {
  struct Case {
    const char* name;
    const char* result;
    CallToolResult expected;
  };
  const Case cases[] = {
      {"two texts", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       {"a\nb", {TextPart{"a"}, TextPart{"b"}}, false}},
      {"empty first", R"({"content":[{"type":"text","text":""},{"type":"text","text":"b"}]})",
       {"b", {TextPart{""}, TextPart{"b"}}, false}},
      {"empty last", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":""}]})",
       {"a\n", {TextPart{"a"}, TextPart{""}}, false}},
      {"image only", R"({"content":[{"type":"image","data":"iVBO","mimeType":"image/png"}]})",
       {"", {ImagePart{"iVBO", "image/png"}}, false}},
      {"audio and links leave no trace",
       R"({"content":[{"type":"audio","data":"AA","mimeType":"audio/wav"},
                      {"type":"resource_link","uri":"file:///x","name":"x"},{"type":"text","text":"t"}]})",
       {"t", {TextPart{"t"}}, false}},
      {"embedded resource", R"({"content":[{"type":"resource","resource":{"uri":"file:///a","text":"body"}}]})",
       {"", {ResourcePart{"file:///a"}}, false}},
      {"tool failure", R"({"content":[{"type":"text","text":"no such file"}],"isError":true})",
       {"no such file", {TextPart{"no such file"}}, true}},
      {"nothing", R"({"content":[],"structuredContent":{"a":1},"_meta":{}})", {"", {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_result_from_answer(parse_json(c.result)), c.expected);
  }
  // A text part without text, or content that is an object instead of an array, throws
  // invalid_argument.
  EXPECT_THROW(call_result_from_answer(parse_json(R"({"content":[{"type":"text"}]})")), std::invalid_argument);
  EXPECT_THROW(call_result_from_answer(parse_json(R"({"content":{}})")), std::invalid_argument);
}

// ---------------------------------------------------------------- against the scripted server

class FakeServerTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  TempDir dir;
  std::string record_file = dir.path() + "/record";

  std::shared_ptr<agent::McpClient> start(Json config) {
    // Spawning already runs the initialize handshake, so a refused protocol version surfaces from
    // start itself.
    config["record"] = record_file;
    return rt.run(spawn_stdio_server(fake_row("fake", config), process_environment()));
  }
  // The messages the server received, in order.
  std::vector<Json> received() const {
    std::vector<Json> out;
    std::ifstream in(record_file);
    // Each line of the record file is one JSON message; if the file does not exist yet, the loop
    // reads nothing and the list is empty.
    for (std::string line; std::getline(in, line);) out.push_back(parse_json(line));
    return out;
  }
  std::vector<Json> received(const std::string& method) const {
    std::vector<Json> out;
    for (auto& m : received()) {
      // Messages without a method field compare as the empty string and are dropped.
      if (m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }
  template <typename T>
  std::string failure_of(asio::awaitable<T> op) {
    // Turns an McpError into its message, or "<no error>" on success, so a mismatch shows what
    // happened; other exception types propagate.
    try {
      rt.run(std::move(op));
    } catch (const McpError& e) {
      return e.what();
    }
    return "<no error>";
  }
};

// Smallest listing entry the client accepts: a name and an object input schema.
Json tool_named(const std::string& name) { return Json{{"name", name}, {"inputSchema", {{"type", "object"}}}}; }

TEST_F(FakeServerTest, HandshakeSaysWhoWeAreAndWhatWeSpeak) {
  auto client = start(Json::object());
  EXPECT_EQ(rt.run(client->connect()), (agent::ToolSourceIdentity{"fake", "9.9.9"}));
  // The notification has no answer: a request after it is answered only once
  // the server has read (and recorded) it.
  rt.run(client->list_tools());
  auto messages = received();
  ASSERT_GE(messages.size(), 2u);
  // The first message is initialize with the protocol version, empty capabilities and clientInfo;
  // the second is the initialized notification, carrying neither id nor params.
  EXPECT_EQ(messages[0]["method"], "initialize");
  EXPECT_EQ(messages[0]["params"],
            parse_json(R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"kestrune","version":"1.35.0"}})"));
  EXPECT_EQ(messages[1], parse_json(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
}

TEST_F(FakeServerTest, HandshakeAnswersOlderVersionsAndRefusesUnknownOnes) {
  Json older = parse_json(R"({"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{"name":"old","version":"0.1"}})");
  auto client = start(Json{{"initialize", older}});
  // An initialize answer in an older known version is accepted, and its serverInfo name becomes
  // the identity.
  EXPECT_EQ(rt.run(client->connect()).name, "old");

  Json unknown = parse_json(R"({"protocolVersion":"1999-01-01","capabilities":{},"serverInfo":{"name":"x","version":"1"}})");
  try {
    // The unknown version makes the spawn fail, so start throws before any client is returned.
    start(Json{{"initialize", unknown}});
    FAIL() << "started";
  } catch (const McpError& e) {
    EXPECT_EQ(e.kind(), McpError::Kind::Protocol);
    EXPECT_STREQ(e.what(), R"(protocol: initialize: the server's protocol version "1999-01-01" is not supported)");
  }
}

TEST_F(FakeServerTest, AServerWithoutServerInfoStillServesTools) {
  Json bare = parse_json(R"({"protocolVersion":"2025-11-25","capabilities":{}})");
  auto client = start(Json{{"initialize", bare}, {"pages", {{tool_named("t")}}}});
  // Missing serverInfo makes only connect fail; the session stays usable and the listing still
  // returns its one tool.
  EXPECT_EQ(failure_of(client->connect()), "protocol: peer negotiated without declaring serverInfo");
  EXPECT_EQ(rt.run(client->list_tools()).size(), 1u);
}

TEST_F(FakeServerTest, ListingJoinsEveryPageInOrder) {
  Json pages = Json::array({Json::array({tool_named("a1"), tool_named("a2")}), Json::array({tool_named("b1")}),
                            Json::array({tool_named("c1"), tool_named("c2")})});
  auto client = start(Json{{"pages", pages}});
  std::vector<std::string> names;
  for (auto& t : rt.run(client->list_tools())) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "b1", "c1", "c2"}));
  // Paging: the first tools/list has no params at all, and each later request carries the cursor
  // from the previous page. The fake numbers its cursors "1" and "2" and ends after the third
  // page, so the five names arrive concatenated in page order.
  auto requests = received("tools/list");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].contains("params"));
  EXPECT_EQ(requests[1]["params"], parse_json(R"({"cursor":"1"})"));
  EXPECT_EQ(requests[2]["params"], parse_json(R"({"cursor":"2"})"));
}

TEST_F(FakeServerTest, AFailingPageFailsTheWholeListing) {
  Json pages = Json::array({Json::array({tool_named("a")}), Json::array({tool_named("b")}), Json::array()});
  // fail_page 1 makes the second page answer with a JSON-RPC error; the first page's tool is not
  // returned, and the error carries code and message under the list_tools prefix.
  auto client = start(Json{{"pages", pages}, {"fail_page", 1}});
  EXPECT_EQ(failure_of(client->list_tools()), "protocol: list_tools: JSON-RPC error -32603: page 1 is broken");
}

TEST_F(FakeServerTest, ArgumentsMustBeAnObjectOrNull) {
  auto client = start(Json::object());
  struct Case {
    const char* arguments;
    const char* error;
  };
  // Arrays, strings and numbers are refused before anything is written, which the empty tools/call
  // record below confirms.
  const Case refused[] = {
      {"[]", "invalid argument: tool arguments must be a JSON object or null, got: []"},
      {R"("x")", R"(invalid argument: tool arguments must be a JSON object or null, got: "x")"},
      {"3", "invalid argument: tool arguments must be a JSON object or null, got: 3"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(failure_of(client->call_tool("echo", parse_json(c.arguments))), c.error);
  }
  EXPECT_TRUE(received("tools/call").empty());

  // Null sends no arguments at all; an empty object is sent as one.
  EXPECT_EQ(rt.run(client->call_tool("echo", Json(nullptr))).text, "null");
  EXPECT_EQ(rt.run(client->call_tool("echo", Json::object())).text, "{}");
  auto calls = received("tools/call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["params"], parse_json(R"({"name":"echo"})"));
  EXPECT_EQ(calls[1]["params"], parse_json(R"({"name":"echo","arguments":{}})"));
}

TEST_F(FakeServerTest, ToolFailuresAndServerErrors) {
  Json calls = parse_json(R"({
    "fails": {"result": {"content": [{"type": "text", "text": "disk full"}], "isError": true}},
    "refused": {"error": {"code": -32602, "message": "unknown tool: refused"}}})");
  auto client = start(Json{{"calls", calls}});
  // A result with isError true is an ordinary return with is_error set, while a JSON-RPC error
  // object becomes a thrown McpError whose text starts with protocol and the call_tool prefix.
  CallToolResult failed = rt.run(client->call_tool("fails", Json::object()));
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "disk full");
  EXPECT_EQ(failure_of(client->call_tool("refused", Json::object())),
            "protocol: call_tool: JSON-RPC error -32602: unknown tool: refused");
}

TEST_F(FakeServerTest, AServerThatExitsMidCallFailsTheCallAndKeepsItsIdentity) {
  auto client = start(Json{{"calls", {{"die", {{"exit", true}}}}}});
  // Once the fake exits, the pending call and every later request fail with "connection closed",
  // yet connect still returns the identity from the handshake.
  EXPECT_EQ(failure_of(client->call_tool("die", Json::object())), "protocol: call_tool: connection closed");
  EXPECT_EQ(failure_of(client->call_tool("echo", Json::object())), "protocol: call_tool: connection closed");
  EXPECT_EQ(failure_of(client->list_tools()), "protocol: list_tools: connection closed");
  EXPECT_EQ(rt.run(client->connect()).name, "fake");
}

TEST_F(FakeServerTest, ASlowCallHoldsUpNoOtherCall) {
  std::string gate = dir.path() + "/gate";
  auto client = start(Json{{"calls", {{"slow", {{"wait_for", gate}, {"result", {{"content", Json::array()}}}}}}}});
  // The slow call is spawned first, then a fast echo is awaited on the same client; the echo
  // finishing while slow is unfinished shows answers are matched to their requests rather than
  // served in order. Writing the gate file releases the slow call, whose empty content gives empty
  // text.
  rt.run([](std::shared_ptr<agent::McpClient> client, std::string gate) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::string slow_name = "slow";
    auto slow = async::spawn_task(ex, client->call_tool(slow_name, Json::object()));
    Json args = parse_json(R"({"n":1})");
    std::string echo = "echo";
    CallToolResult fast = co_await client->call_tool(echo, std::move(args));
    EXPECT_EQ(fast.text, R"({"n": 1})");
    EXPECT_FALSE(slow.is_finished());
    std::ofstream(gate) << "open";
    CallToolResult late = co_await slow.join();
    EXPECT_EQ(late.text, "");
  }(client, gate));
}

TEST_F(FakeServerTest, ShutdownSendsNothingAndTheLastHandleEndsTheServer) {
  std::string pid_file = dir.path() + "/pid";
  auto client = start(Json{{"pid_file", pid_file}});
  // Calling shutdown twice neither sends a message nor stops the process, as the successful call
  // afterwards shows.
  rt.run(client->shutdown());
  rt.run(client->shutdown());
  EXPECT_EQ(rt.run(client->call_tool("echo", Json::object())).text, "{}");
  int pid = std::stoi(testing_process::read_file(pid_file));
  EXPECT_TRUE(testing_process::is_alive(pid));
  // Dropping the last shared_ptr to the client is what ends the server process, which
  // wait_until_gone then observes.
  client.reset();
  EXPECT_TRUE(testing_process::wait_until_gone(pid));
  // Only the handshake and the call reached the server.
  std::vector<std::string> methods;
  for (auto& m : received()) methods.push_back(m.value("method", ""));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call"}));
}

// ---------------------------------------------------------------- against the reference servers

class ReferenceServerTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(ReferenceServerTest, EverythingServerOverStdio) {
  // The everything reference server is launched by node with its stdio argument.
  auto row = testing_mcp::stdio_row("everything", "2026.8.31", "node", {testing_mcp::everything_server(), "stdio"});
  auto client = rt.run(spawn_stdio_server(row, process_environment()));
  agent::ToolSourceIdentity id = rt.run(client->connect());
  EXPECT_FALSE(id.name.empty());
  EXPECT_FALSE(id.version.empty());

  auto tools = rt.run(client->list_tools());
  std::map<std::string, ToolDescriptor> by_name;
  for (auto& t : tools) by_name[t.name] = t;
  for (const char* expected : {"echo", "get-tiny-image", "get-resource-links", "get-env"}) {
    EXPECT_EQ(by_name.count(expected), 1u) << expected;
  }
  EXPECT_TRUE(by_name["echo"].changes_state);  // its read-only hint is not trusted
  EXPECT_EQ(by_name["echo"].parameters["properties"]["message"]["type"], "string");

  Json hello = parse_json(R"({"message":"hello"})");
  CallToolResult echo = rt.run(client->call_tool("echo", hello));
  EXPECT_EQ(echo.text, "Echo: hello");
  EXPECT_FALSE(echo.is_error);

  // Among the image call's parts, exactly one ImagePart must be present, with a png MIME type and
  // non-empty data.
  CallToolResult image = rt.run(client->call_tool("get-tiny-image", Json::object()));
  std::size_t images = 0;
  for (auto& p : image.parts) {
    if (auto* img = std::get_if<ImagePart>(&p)) {
      ++images;
      EXPECT_EQ(img->mime_type, "image/png");
      EXPECT_FALSE(img->data.empty());
    }
  }
  EXPECT_EQ(images, 1u);

  Json three = parse_json(R"({"count":3})");
  // With count 3 the resource links drop out, so only text parts remain and the joined text is
  // non-empty.
  CallToolResult links = rt.run(client->call_tool("get-resource-links", three));
  ASSERT_FALSE(links.parts.empty());
  for (auto& p : links.parts) EXPECT_TRUE(std::holds_alternative<TextPart>(p));
  EXPECT_FALSE(links.text.empty());
}

TEST_F(ReferenceServerTest, MemoryServerSpeaksAnOlderProtocol) {
  auto row = testing_mcp::stdio_row("memory", "0.6.2", "node", {testing_mcp::memory_server()});
  auto client = rt.run(spawn_stdio_server(row, process_environment()));
  // The negotiated version is reachable only through the concrete StdioMcpClient session, hence
  // the downcast; the memory server settles on the older protocol, and the client accepts it.
  auto* stdio = dynamic_cast<StdioMcpClient*>(client.get());
  ASSERT_NE(stdio, nullptr);
  EXPECT_EQ(stdio->session()->handshake().protocol_version, "2024-11-05");
  std::vector<std::string> names;
  for (auto& t : rt.run(client->list_tools())) names.push_back(t.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "create_entities"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "read_graph"), names.end());
}

}  // namespace
}  // namespace kestrune::mcp
