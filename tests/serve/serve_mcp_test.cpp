// `kestrune serve` with the outbound MCP pieces: the catalogue routes, a
// marketplace install that starts a server through serve's supervisor, the
// expert readiness route, the step that wires them, and the published
// endpoint driven by the official TypeScript SDK client.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/app_state.h"
#include "async/runtime.h"
#include "core/serve_steps.h"
#include "mcp/supervisor.h"
#include "providers/node_peer.h"
#include "serve_e2e_support.h"
#include "types/json.h"
#include "test_paths.h"

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// Builds a raw HTTP/1.1 POST by hand. The Content-Length is the exact byte size of `body`, and
// `Connection: close` asks the server to close once it has replied. Unlike send_local_request, it
// sends the JSON Content-Type even when the body is empty.
ParsedResponse post_mcp_json(uint16_t port, const std::string& target, const std::string& body) {
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return parse_response(raw_http("127.0.0.1", port, req));
}

// Servers started by serve inherit its working directory: there npx finds
// the pinned package among the installed test peers, offline.
class McpPeersWorkingDirectory {
 public:
  // `saved_` is set in the initializer list, so the old directory is recorded before the body
  // changes it. If `dir` does not exist, std::filesystem::current_path throws, the object is never
  // built and nothing is restored.
  explicit McpPeersWorkingDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Restores the directory at scope exit, including when a failed ASSERT returns early from the
  // test. The working directory belongs to the whole test process, not only to this object.
  ~McpPeersWorkingDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

}  // namespace

// Runs only the serve step, inside a coroutine on a local runtime. The lookup callback answers
// std::nullopt for every key. The state fillers the step registers are then applied to a bare
// AppState, and the test checks what they filled in.
TEST(ServeMcp, TheStepWiresAnEmptySupervisorAndTheDataDirectory) {
  settings::Settings s;
  s.database.url = "sqlite:///srv/kestrune/data.db";
  async::Runtime rt({1, 1});
  // rt.run drives the coroutine to completion and hands back the AppState it co_returns.
  api::AppState state = rt.run([&]() -> async::Task<api::AppState> {
    core::ServeContext ctx(s, co_await asio::this_coro::executor,
                           [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    co_await core::remaining_services_step(ctx);
    // The null pointers and placeholder agent config are never read here; only the fields the
    // fillers set are checked.
    api::AppState st(nullptr, nullptr, nullptr, nullptr, agent::AgentConfig("m", nullptr, nullptr));
    // The fillers run in the order the step pushed them.
    for (auto& fill : ctx.state_fillers) fill(st);
    co_return st;
  }());
  // Checked with ASSERT so the two dereferences below never touch a null client set.
  ASSERT_TRUE(state.mcp_clients);
  EXPECT_TRUE(state.mcp_clients->running().empty());
  EXPECT_TRUE(state.mcp_clients->all_tools().empty());
  EXPECT_EQ(state.data_dir, "/srv/kestrune");
}

TEST(ServeMcp, InstallThroughTheServerStartsTheServer) {
  // Declared before the server so the child inherits this directory. Being destroyed last, it
  // restores the directory only after the ServerProcess object is gone.
  McpPeersWorkingDirectory peers(kestrune::testing::source_dir() + "/tests/peers/mcp-servers");
  ServeEnv e;
  // Port 0 lets the system choose a port; p.port() reads it back once the start-up line appears,
  // and value_or(0) covers the case where no port was found.
  ServerProcess p({"serve", "--port", "0"}, e.env());
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  uint16_t port = p.port().value_or(0);

  auto listing = parse_response(http_request(port, "GET", "/v1/mcp/marketplace"));
  ASSERT_EQ(listing.status, 200) << listing.body;
  types::Json catalogue = types::parse_json(listing.body);
  // The third argument of the first catalogue entry is the files directory under this test's own
  // data directory.
  EXPECT_EQ(catalogue["entries"][0]["args"][2], e.dir.path() + "/kestrune/files");

  auto installed = post_mcp_json(port, "/v1/mcp/marketplace/install", R"({"slug":"memory"})");
  EXPECT_EQ(installed.status, 200) << installed.body << p.err();
  // The expected log line names the key of the server the supervisor started for this slug.
  EXPECT_NE(p.err().find("mcp marketplace install: supervisor picked up new servers slug=memory "
                         "started=\"[McpKey { server_name: \\\"memory\\\", version: \\\"0.6.2\\\" }]\""),
            std::string::npos)
      << p.err();
  // sqlite3 joins columns with '|' and ends each row with a newline, so one enabled row reads
  // "memory|1\n".
  EXPECT_EQ(e.sql("SELECT name, enabled FROM mcp_servers"), "memory|1\n");

  auto servers = parse_response(http_request(port, "GET", "/v1/mcp/servers"));
  EXPECT_EQ(types::parse_json(servers.body).size(), 1u);
  auto experts = parse_response(http_request(port, "GET", "/v1/experts"));
  ASSERT_EQ(experts.status, 200) << experts.body;
  types::Json report = types::parse_json(experts.body);
  // After the install, the third optional item of the first expert reports itself as installed.
  EXPECT_EQ(report["experts"][0]["optional"][2]["installed"], true);

  // An interrupt followed by exit status 0 shows that serve shut down cleanly with a supervised
  // server running.
  p.interrupt();
  EXPECT_EQ(p.wait(), 0) << p.err();
}

TEST(ServeMcp, PublishedToolsReachTheTypeScriptClient) {
  ServeEnv e;
  auto env = e.env();
  // Enables the published endpoint and the demo tools. The username and password are the
  // credentials the Node client passes on.
  env["KESTRUNE_MCP__PUBLISH"] = "1";
  env["KESTRUNE_DEMO_TOOLS"] = "1";
  env["KESTRUNE_AUTH__USERNAME"] = "owner";
  env["KESTRUNE_AUTH__PASSWORD"] = "pw";
  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(p.port().value_or(0)) + "/v1/mcp/serve";
  // Runs the client script with the endpoint URL, the user name and the password, plus a JSON list
  // of calls. The write comes before the read so the read has a note to return.
  std::string out = providers_test::run_node_peer(
      "mcp-servers", "publish_client.mjs", {url, "owner", "pw"},
      R"([{"name":"demo_write_note","arguments":{"text":"hi"}},{"name":"demo_read_note"}])");
  ASSERT_FALSE(out.empty()) << p.err();
  types::Json report = types::parse_json(out);
  // The server identity is compared as JSON text, so key order matters as well as values.
  EXPECT_EQ(types::to_json_text(report["serverVersion"]), R"({"name":"kestrune","version":"1.35.0"})");
  std::vector<std::string> names;
  for (const auto& t : report["tools"]) names.push_back(t["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"demo_read_note", "demo_write_note"}));
  // The second call's text ends with "hi", the value stored by the first call, so the note
  // persists on the server between calls.
  EXPECT_EQ(types::to_json_text(report["calls"]),
            R"([{"content":[{"type":"text","text":"已写入 demo 便签：hi"}],"isError":false},)"
            R"({"content":[{"type":"text","text":"便签内容：hi"}],"isError":false}])");
  EXPECT_EQ(report["terminated"], true);
  p.interrupt();
  EXPECT_EQ(p.wait(), 0) << p.err();
}
