/*
 * Tests the MCP supervisor, which starts, tracks and stops tool servers, along with its helpers
 * for log formatting of keys, the environment a spawned server may see and trust in read-only
 * hints. A reload reads every registry row, tries to start enabled rows that are not yet running,
 * and stops running servers whose rows are disabled or gone. Failures for a single server are
 * logged, not thrown; only an unreadable registry throws. A stopped server's client lives on while
 * any caller still holds it, and its process ends when the last holder lets go.
 */
#include "mcp/supervisor.h"

#include <gtest/gtest.h>

#include <map>

#include "async/runtime.h"
#include "log/log_capture.h"
#include "mcp/stdio_client.h"
#include "mcp_support.h"
#include "process/process_support.h"

namespace kestrune::mcp {
namespace {

using agent::McpError;
using testing_log::LogCapture;
using testing_mcp::fake_row;
using testing_mcp::FakeRegistry;
using testing_process::TempDir;
using types::Json;
using types::parse_json;

types::EnvLookup env_of(std::map<std::string, std::string> vars) {
  // Tests control the environment exactly through this lookup: an absent name gives nullopt, which
  // differs from an empty value.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(McpKeyForms, KeysAndListsAsLogged) {
  EXPECT_EQ(format_key({"memory", "0.6.2"}), R"(McpKey { server_name: "memory", version: "0.6.2" })");
  // The embedded double quote comes out escaped with a backslash; an empty list prints as [].
  EXPECT_EQ(format_key({"a\"b", "1"}), R"(McpKey { server_name: "a\"b", version: "1" })");
  EXPECT_EQ(format_keys({{"a", "1"}, {"b", "2"}}),
            R"([McpKey { server_name: "a", version: "1" }, McpKey { server_name: "b", version: "2" }])");
  EXPECT_EQ(format_keys({}), "[]");
}

TEST(ServerEnvironment, OnlyTheBaseVariablesAndTheRowsNames) {
  const std::string bad_utf8 = "\xff\xfe";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> env_keys;
    process::Environment expected;
  };
  // Only the base variables are copied (PATH, HOME, TMPDIR, LC_CTYPE, LANG among them), and others
  // such as SECRET are dropped. PATH falls back to a default list when unset or not UTF-8, but an
  // empty PATH stays empty. Named row keys are added after skipping unset and non-UTF-8 values. A
  // named key already in the base set is not added twice, and naming an unset PATH still yields
  // the default.
  const Case cases[] = {
      {"base set copied in order, others left out",
       {{"HOME", "/h"}, {"PATH", "/p"}, {"LC_CTYPE", "C"}, {"SECRET", "s"}, {"TMPDIR", ""}},
       {},
       {{"PATH", "/p"}, {"HOME", "/h"}, {"TMPDIR", ""}, {"LC_CTYPE", "C"}}},
      {"no PATH", {{"LANG", "C.UTF-8"}}, {}, {{"LANG", "C.UTF-8"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}}},
      {"PATH not UTF-8", {{"PATH", bad_utf8}}, {}, {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}},
      {"empty PATH stays empty", {{"PATH", ""}}, {}, {{"PATH", ""}}},
      {"named variables follow; unset and non-UTF-8 ones skipped",
       {{"PATH", "/p"}, {"TOKEN", "t"}, {"EMPTY", ""}, {"BAD", bad_utf8}},
       {"TOKEN", "MISSING", "BAD", "EMPTY"},
       {{"PATH", "/p"}, {"TOKEN", "t"}, {"EMPTY", ""}}},
      {"a named PATH replaces the default in place",
       {{"HOME", "/h"}},
       {"PATH"},
       {{"HOME", "/h"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}}},
      {"a named base variable is not repeated", {{"PATH", "/p"}, {"HOME", "/h"}}, {"HOME", "PATH"},
       {{"PATH", "/p"}, {"HOME", "/h"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_environment(c.env_keys, env_of(c.env)), c.expected);
  }
}

TEST(ReadOnlyTrust, ExactNamesFromTheCommaList) {
  struct Case {
    std::optional<std::string> value;
    std::string server;
    bool trusted;
  };
  const Case cases[] = {
      {" alpha , ,\tbeta\u3000", "alpha", true},
      {" alpha , ,\tbeta\u3000", "beta", true},
      {" alpha , ,\tbeta\u3000", "gamma", false},
      {" alpha , ,\tbeta\u3000", "", false},
      {"Alpha", "alpha", false},
      {"*", "anything", false},
      {"*", "*", true},
      {"", "", false},
      {std::nullopt, "alpha", false},
      {"alpha\xff", "alpha", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>") + " / " + c.server);
    std::map<std::string, std::string> env;
    if (c.value) env[std::string(kTrustReadOnlyHintsEnv)] = *c.value;
    EXPECT_EQ(trusts_read_only_hints(c.server, env_of(env)), c.trusted);
  }
}

// ---------------------------------------------------------------- reloads

std::vector<std::string> tool_names(const std::vector<ToolEntry>& tools) {
  std::vector<std::string> out;
  for (auto& [_, t] : tools) out.push_back(t.name);
  // Sorting makes comparisons independent of the order all_tools returns entries.
  std::sort(out.begin(), out.end());
  return out;
}

Json one_tool(const std::string& name) {
  // Fake config with a single page listing one tool.
  return Json{{"pages", Json::array({Json::array({Json{{"name", name}, {"inputSchema", Json::object()}}})})}};
}

class SupervisorTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  McpSupervisor supervisor;
  TempDir dir;

  // Returns only the keys this reload started; servers already running are not listed.
  std::vector<McpKey> reload() { return rt.run(supervisor.reload(registry)); }
  Json with_pid_file(Json config, const std::string& name) {
    // The fake writes its process id here, which lets tests watch the process's lifetime.
    config["pid_file"] = dir.path() + "/" + name + ".pid";
    return config;
  }
  int pid_of(const std::string& name) { return std::stoi(testing_process::read_file(dir.path() + "/" + name + ".pid")); }
};

TEST_F(SupervisorTest, AReloadStartsWhatItCanAndLogsTheRest) {
  LogCapture log("info");
  registry->put(fake_row("alpha", one_tool("alpha_tool")));
  auto disabled = fake_row("beta", one_tool("beta_tool"));
  disabled.enabled = false;
  registry->put(disabled);
  auto sse = testing_mcp::stdio_row("gamma", "1", "", {});
  sse.transport = types::McpTransport::Sse;
  sse.command.reset();
  sse.endpoint = "http://127.0.0.1:9/sse";
  registry->put(sse);
  auto no_command = testing_mcp::stdio_row("delta", "1", "", {});
  no_command.command.reset();
  registry->put(no_command);
  registry->put(testing_mcp::stdio_row("epsilon", "1", dir.path() + "/no-such-server", {}));
  registry->put(fake_row("zeta", Json{{"pages", Json::array({Json::array()})}, {"fail_page", 0}}));

  // Of the six rows only alpha and zeta start. Disabled beta logs nothing, while delta (no
  // command), epsilon (missing executable) and gamma (SSE transport) each log one spawn failure,
  // in the order delta, epsilon, gamma. zeta starts despite its broken first page and registers
  // with no tools, so alpha_tool is the only tool.
  std::vector<McpKey> started = reload();
  EXPECT_EQ(started, (std::vector<McpKey>{{"alpha", "1.0.0"}, {"zeta", "1.0.0"}}));
  EXPECT_EQ(tool_names(supervisor.all_tools()), (std::vector<std::string>{"alpha_tool"}));

  auto spawn_failures = log.matching("mcp supervisor reload: spawn failed");
  ASSERT_EQ(spawn_failures.size(), 3u);
  EXPECT_EQ(spawn_failures[0],
            " WARN kestrune_mcp::supervisor: mcp supervisor reload: spawn failed server=delta "
            "error=\"invalid argument: stdio server delta missing command\"");
  EXPECT_EQ(spawn_failures[1],
            " WARN kestrune_mcp::supervisor: mcp supervisor reload: spawn failed server=epsilon "
            "error=\"transport: spawn: No such file or directory (os error 2)\"");
  EXPECT_EQ(spawn_failures[2],
            " WARN kestrune_mcp::supervisor: mcp supervisor reload: spawn failed server=gamma "
            "error=\"invalid argument: sse transport supervisor pickup not implemented yet\"");
  auto listing = log.matching("list_tools at start failed");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0],
            " WARN kestrune_mcp::supervisor: mcp supervisor: list_tools at start failed; server registers with no "
            "tools server=zeta version=1.0.0 error=\"protocol: list_tools: JSON-RPC error -32603: page 0 is broken\"");

  // Nothing new to start: the failures repeat, the running servers stay.
  log.clear();
  // A second reload starts nothing and returns empty, yet it retries the failed rows, so their
  // warnings appear again.
  EXPECT_TRUE(reload().empty());
  EXPECT_EQ(log.matching("spawn failed").size(), 3u);
  EXPECT_EQ(supervisor.running().size(), 2u);
}

TEST_F(SupervisorTest, ARunningServerIsNeitherComparedNorRestarted) {
  registry->put(fake_row("alpha", with_pid_file(one_tool("old_tool"), "alpha")));
  EXPECT_EQ(reload().size(), 1u);
  int pid = pid_of("alpha");
  // The row changes in place; the old process keeps serving.
  registry->put(fake_row("alpha", with_pid_file(one_tool("new_tool"), "alpha-new")));
  // The same name and version count as already running, so the changed config is ignored: the
  // listing keeps old_tool and the old process stays alive.
  EXPECT_TRUE(reload().empty());
  EXPECT_EQ(tool_names(supervisor.all_tools()), (std::vector<std::string>{"old_tool"}));
  EXPECT_TRUE(testing_process::is_alive(pid));
}

TEST_F(SupervisorTest, DisabledAndDeletedRowsAreStoppedAndTheirProcessesEndWithTheLastHolder) {
  registry->put(fake_row("alpha", with_pid_file(one_tool("a"), "alpha")));
  registry->put(fake_row("beta", with_pid_file(one_tool("b"), "beta")));
  EXPECT_EQ(reload().size(), 2u);
  int alpha = pid_of("alpha");
  int beta = pid_of("beta");

  // A turn holds its copy of alpha's tools across the stop.
  std::vector<ToolEntry> turn_copy;
  for (auto& entry : supervisor.all_tools()) {
    // Each entry pairs a client pointer with a descriptor, so a copied entry keeps its client
    // alive.
    if (entry.second.name == "a") turn_copy.push_back(entry);
  }
  auto row = fake_row("alpha", with_pid_file(one_tool("a"), "alpha"));
  row.enabled = false;
  registry->put(row);
  EXPECT_TRUE(reload().empty());
  EXPECT_EQ(tool_names(supervisor.all_tools()), (std::vector<std::string>{"b"}));
  ASSERT_EQ(turn_copy.size(), 1u);
  // The stopped server still answers through the held copy; only clearing that copy lets its
  // process end.
  EXPECT_EQ(rt.run(turn_copy[0].first->call_tool("a", Json::object())).text, "{}");
  turn_copy.clear();
  EXPECT_TRUE(testing_process::wait_until_gone(alpha));

  // An empty registry stops everything.
  registry->remove("alpha", "1.0.0");
  registry->remove("beta", "1.0.0");
  EXPECT_TRUE(reload().empty());
  EXPECT_TRUE(supervisor.all_tools().empty());
  EXPECT_TRUE(testing_process::wait_until_gone(beta));
}

TEST_F(SupervisorTest, AServerThatEndsOnItsOwnIsReapedWhileItsEntryStays) {
  Json config = with_pid_file(one_tool("a"), "alpha");
  config["calls"] = Json{{"quit", Json{{"exit", true}}}};
  registry->put(fake_row("alpha", config));
  EXPECT_EQ(reload().size(), 1u);
  const int pid = pid_of("alpha");
  auto tools = supervisor.all_tools();
  ASSERT_EQ(tools.size(), 1u);
  // The quit call fails because the fake exits mid-call. The exited child must still be reaped,
  // while the server stays in running() since no reload has removed its row.
  EXPECT_THROW(rt.run(tools[0].first->call_tool("quit", Json::object())), agent::McpError);
  EXPECT_TRUE(testing_process::wait_until_reaped(pid)) << "left a zombie";
  EXPECT_EQ(supervisor.running().size(), 1u);
}

TEST_F(SupervisorTest, AnUnreadableRegistryChangesNothing) {
  registry->put(fake_row("alpha", one_tool("a")));
  reload();
  // With listing failing, reload throws a transport McpError wrapping the storage error text and
  // leaves the running alpha in place.
  registry->set_fail_listing(true);
  try {
    reload();
    FAIL() << "reloaded";
  } catch (const McpError& e) {
    EXPECT_EQ(e.kind(), McpError::Kind::Transport);
    std::string storage_text = storage::StorageError::database(storage::DbError::io("disk I/O error")).what();
    EXPECT_EQ(std::string(e.what()), "transport: mcp_servers list: " + storage_text);
  }
  EXPECT_EQ(supervisor.running().size(), 1u);
}

// A tool source that records its shutdowns.
class CountingClient final : public agent::McpClient {
 public:
  explicit CountingClient(std::string tool) : tool_(std::move(tool)) {}
  int shutdowns = 0;
  asio::awaitable<agent::ToolSourceIdentity> connect() override { co_return agent::ToolSourceIdentity{"c", "1"}; }
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override {
    agent::ToolDescriptor d;
    d.name = tool_;
    co_return std::vector<agent::ToolDescriptor>{d};
  }
  // Answers every call with an empty result, whatever the tool name.
  asio::awaitable<agent::CallToolResult> call_tool(std::string, Json) override { co_return agent::CallToolResult{}; }
  asio::awaitable<void> shutdown() override {
    ++shutdowns;
    co_return;
  }

 private:
  std::string tool_;
};

TEST(SupervisorDisplacement, ALaterStartOfTheSameKeyDisplacesAndShutsDownTheEarlier) {
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  std::vector<std::shared_ptr<CountingClient>> made;
  // The tool name combines the row name with the count of earlier clients, so the first client
  // serves alpha_0 and the second alpha_1.
  McpSupervisor supervisor([&made](storage::McpServerRecord row) -> asio::awaitable<std::shared_ptr<agent::McpClient>> {
    auto c = std::make_shared<CountingClient>(row.name + "_" + std::to_string(made.size()));
    made.push_back(c);
    co_return c;
  });
  auto row = testing_mcp::stdio_row("alpha", "1", "x", {});
  rt.run(supervisor.register_server(row));
  // Registering the same key again starts a new client, shuts down the earlier one exactly once
  // and keeps only the new tool.
  rt.run(supervisor.register_server(row));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->shutdowns, 1);
  EXPECT_EQ(made[1]->shutdowns, 0);
  EXPECT_EQ(tool_names(supervisor.all_tools()), (std::vector<std::string>{"alpha_1"}));

  rt.run(supervisor.stop_server(McpKey{"alpha", "1"}));
  // A second stop of the same key does nothing more, so the count stays at one.
  rt.run(supervisor.stop_server(McpKey{"alpha", "1"}));
  EXPECT_EQ(made[1]->shutdowns, 1);
  EXPECT_TRUE(supervisor.all_tools().empty());
}

// ---------------------------------------------------------------- the reference server

TEST(SupervisorWithReferenceServer, ScrubbedEnvironmentTrustAndTools) {
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  // The server's home: a path under a regular file, where nothing can be made.
  TempDir dir;
  dir.write_file("plain", "");
  const std::string home = dir.path() + "/plain/home";
  const char* own_path = std::getenv("PATH");
  std::map<std::string, std::string> vars{{"PATH", own_path ? own_path : "/usr/bin:/bin"},
                                          {"HOME", home},
                                          {"LANG", "C.UTF-8"},
                                          {"API_TOKEN", "token-value"},
                                          {"UNRELATED", "must not pass"},
                                          {std::string(kTrustReadOnlyHintsEnv), "other, everything "}};
  auto env = env_of(vars);
  // The factory spawns with the map-backed lookup, so the server's environment comes only from
  // these variables.
  McpSupervisor supervisor([env](storage::McpServerRecord row) { return spawn_stdio_server(std::move(row), env); });
  auto registry = std::make_shared<FakeRegistry>();
  auto row = testing_mcp::stdio_row("everything", "2026.8.31", "node", {testing_mcp::everything_server(), "stdio"});
  row.env_keys = {"API_TOKEN", "MISSING"};
  registry->put(row);
  LogCapture log("info");
  EXPECT_EQ(rt.run(supervisor.reload(registry)), (std::vector<McpKey>{{"everything", "2026.8.31"}}));
  // The trust list names everything with a trailing space, which trimming still matches, and one
  // info line records that trust.
  EXPECT_EQ(log.matching("mcp: readOnlyHint trusted via KESTRUNE_MCP_TRUST_READ_ONLY_HINTS server=everything").size(),
            1u);

  std::shared_ptr<agent::McpClient> client;
  for (auto& [c, tool] : supervisor.all_tools()) {
    if (tool.name == "echo") {
      // With the hint trusted, echo's read-only annotation now clears changes_state.
      EXPECT_FALSE(tool.changes_state);
      client = c;
    }
  }
  ASSERT_TRUE(client);
  agent::CallToolResult env_dump = rt.run(client->call_tool("get-env", Json::object()));
  // get-env returns the server's environment as JSON text: the base variables that are set plus
  // the named API_TOKEN, with UNRELATED and the trust variable left out and MISSING skipped.
  Json seen = parse_json(env_dump.text);
  Json expected = Json::object();
  expected["PATH"] = vars["PATH"];
  expected["HOME"] = home;
  expected["LANG"] = "C.UTF-8";
  expected["API_TOKEN"] = "token-value";
  // Node adds nothing of its own; compare as sets of members.
  EXPECT_EQ(seen.size(), expected.size()) << env_dump.text;
  for (auto& [k, v] : expected.items()) EXPECT_EQ(seen.value(k, Json()), v) << k;
}

}  // namespace
}  // namespace kestrune::mcp
