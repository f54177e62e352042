// `kestrune acp` as an editor starts it: the real binary on a temporary
// data directory, driven by the official ACP SDK client.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "http/fixture_server.h"
#include "serve_e2e_support.h"
#include "settings/settings.h"
#include "types/json.h"
#include "test_paths.h"

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// Runs `command` in a shell; its standard output and exit status.
std::pair<std::string, int> run_shell(const std::string& command) {
  // Unlike the fixture's `shell`, this never fails the test and keeps trailing newlines, leaving
  // checks to the caller.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  // A child killed by a signal reports -1, as does a failed popen.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string env_prefix(const ServeEnv& e) {
  std::string s = "env";
  // Builds `env K='V' ...`, so the variables of the temporary data directory reach only this one
  // command.
  for (const auto& [k, v] : e.env()) s += " " + k + "='" + v + "'";
  return s;
}

}  // namespace

TEST(AcpCommand, WithoutProvidersEveryPromptGetsTheFixedReply) {
  ServeEnv e;
  // A first start creates and migrates the store, then ends with its input.
  auto [first, status] = run_shell(env_prefix(e) + " '" + kestrune::testing::kestrune_binary() + "' acp < /dev/null 2>/dev/null");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(first, "");
  // With the provider table emptied after migration, the next start falls back to the mock
  // backend.
  e.sql("DELETE FROM llm_providers");
  // popen captures only stdout, which carries the client's JSON report, so the agent's stderr goes
  // to a file to be read afterwards.
  const std::string stderr_file = e.dir.path() + "/acp-stderr.txt";
  auto [out, node_status] = run_shell("cd '" + kestrune::testing::source_dir() + "/tests/peers/acp' && " + env_prefix(e) +
                                      " node --no-warnings acp_client.mjs '" + kestrune::testing::kestrune_binary() + "' acp 2>'" + stderr_file +
                                      "'");
  std::string err = run_shell("cat '" + stderr_file + "'").first;
  ASSERT_EQ(node_status, 0) << out << err;
  // The client's report lists messages that failed the schema (`invalid`), whether each output
  // line parsed, the agent's exit code, and the updates and stop reasons per session.
  types::Json r = types::parse_json(out);
  EXPECT_EQ(r["invalid"], types::Json::array()) << types::to_json_text(r["invalid"]);
  EXPECT_EQ(r["linesParse"], true);
  EXPECT_EQ(r["exitCode"], 0);
  const std::string chunk =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"No LLM providers configured. Register one via `kestrune provider register`."}})";
  // The SDK hands updates over re-ordered by its own schema: compare by member.
  EXPECT_EQ(nlohmann::json(r["updates"]["acp-0"]), nlohmann::json::parse("[" + chunk + "," + chunk + "]"))
      << types::to_json_text(r["updates"]["acp-0"]);
  EXPECT_EQ(types::to_json_text(r["stops"]["acp-0"]), R"(["end_turn","end_turn"])");
  EXPECT_NE(err.find("acp: llm_providers table is empty — using MockBackend"), std::string::npos) << err;
  EXPECT_NE(err.find("acp: serving Agent Client Protocol over stdio"), std::string::npos) << err;
}

TEST(AcpCommand, FailuresCarryTheirContext) {
  ServeEnv e;
  // A line that is not UTF-8.
  auto [out, status] = run_shell("printf '\\377\\n' | " + env_prefix(e) + " '" + kestrune::testing::kestrune_binary() + "' acp 2>&1 >/dev/null");
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("acp serve loop"), std::string::npos) << out;
  EXPECT_NE(out.find("stream did not contain valid UTF-8"), std::string::npos) << out;
  // A store that cannot be created: its directory would be under a regular file.
  const std::string plain = e.dir.write("plain", "");
  auto [db, db_status] = run_shell(env_prefix(e) + " KESTRUNE_DATABASE__URL='sqlite://" + plain +
                                   "/x.db' '" + kestrune::testing::kestrune_binary() + "' acp < /dev/null 2>&1 >/dev/null");
  EXPECT_NE(db_status, 0);
  EXPECT_NE(db.find("acp: db connect"), std::string::npos) << db;
  // A malformed at-rest key.
  auto [key, key_status] = run_shell(env_prefix(e) + " KESTRUNE_AT_REST_KEY='not-a-key' '" + kestrune::testing::kestrune_binary() + "' acp < /dev/null 2>&1 >/dev/null");
  EXPECT_NE(key_status, 0);
  EXPECT_NE(key.find("acp: load at-rest encryption key"), std::string::npos) << key;
}

namespace acp_permission_test {

// A streamed chat completion ending the reply with `finish`.
std::string completion(const std::string& delta, const std::string& finish) {
  const std::string head = R"(data: {"id":"c1","object":"chat.completion.chunk","model":"fake-model","choices":[{"index":0,"delta":)";
  // The reply is two server-sent events: the delta with a null finish reason, then an empty delta
  // carrying `finish`, then [DONE].
  return head + delta + R"(,"finish_reason":null}]})" + "\n\n" + head + R"({},"finish_reason":")" + finish +
         R"("}]})" + "\n\ndata: [DONE]\n\n";
}

// A model that asks for a shell command creating a marker file: the editor's
// user is asked first; only an allow runs it, and both answers are audited.
TEST(AcpCommand, ARiskyToolCallRunsOnlyWhenTheEditorsUserAllowsIt) {
  ServeEnv e;
  TempDir ws;
  kestrune::fixture::FixtureServer model;
  // A first start creates the provider table, so the insert below has a table to fill.
  ASSERT_EQ(run_shell(env_prefix(e) + " '" + kestrune::testing::kestrune_binary() + "' acp < /dev/null 2>/dev/null").second, 0);
  e.sql("DELETE FROM llm_providers; INSERT INTO llm_providers (id, name, kind, endpoint, models, fallback_order) "
        "VALUES ('fake', 'fake', 'openai_compat', '" +
        model.url("/v1") + "', '[\\\"fake-model\\\"]', 1);");
  // A signing key, a workspace and the exec switch together turn the coding tools on; the test
  // further below shows a development key leaving them off.
  std::string env = env_prefix(e) + " KESTRUNE_AUDIT_SIGNING_KEY='acp-permission-key' KESTRUNE_CODING_WORKSPACE='" +
                    ws.path() + "' KESTRUNE_CODING_ALLOW_EXEC=1";

  // Each answer starts a new agent on the same store and queues two replies: the tool call, then
  // the closing "done".
  for (std::string answer : {"reject", "allow"}) {
    SCOPED_TRACE(answer);
    const std::string call =
        R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"run_command","arguments":"{\"command\":\"touch marker\"}"}}]})";
    model.enqueue(kestrune::fixture::ScriptedResponse::event_stream_by_event(completion(call, "tool_calls")));
    model.enqueue(kestrune::fixture::ScriptedResponse::event_stream_by_event(
        completion(R"({"role":"assistant","content":"done"})", "stop")));
    auto [out, status] = run_shell("cd '" + kestrune::testing::source_dir() + "/tests/peers/acp' && " + env +
                                   " node --no-warnings permission_client.mjs " + answer + " '" + kestrune::testing::kestrune_binary() + "' acp 2>/dev/null");
    ASSERT_EQ(status, 0) << out;
    types::Json r = types::parse_json(out);
    EXPECT_EQ(r["invalid"], types::Json::array()) << types::to_json_text(r["invalid"]);
    EXPECT_EQ(r["exitCode"], 0);
    EXPECT_EQ(r["stop"], "end_turn");
    ASSERT_EQ(r["permissions"].size(), 1u) << out;
    const types::Json& asked = r["permissions"][0]["toolCall"];
    EXPECT_EQ(asked["title"], "run_command");
    EXPECT_EQ(types::to_json_text(asked["rawInput"]), R"({"command":"touch marker"})");
    EXPECT_EQ(asked["toolCallId"].get<std::string>().rfind("perm-", 0), 0u);
    std::string final_status;
    // The last tool_call_update decides: "completed" after an allow, "failed" after a reject.
    for (const auto& u : r["updates"]) {
      if (u["sessionUpdate"] == "tool_call_update") final_status = u["status"];
    }
    EXPECT_EQ(final_status, answer == "allow" ? "completed" : "failed") << out;
    EXPECT_EQ(std::filesystem::exists(ws.path() + "/marker"), answer == "allow");
  }
  // Audit rows in id order show the reject and then the allow.
  EXPECT_EQ(e.sql("SELECT group_concat(action || ':' || json_extract(details, '$.decision'), ' ') FROM (SELECT * "
                  "FROM audit_log WHERE action = 'hotl.decision' ORDER BY id)"),
            "hotl.decision:reject hotl.decision:allow\n");
  // Each of the two asks logs one escalation.
  EXPECT_EQ(e.sql("SELECT count(*) FROM audit_log WHERE action = 'hotl.escalation'"), "2\n");
}

// The built-in development key counts as no key: no coding tools, one WARN.
TEST(AcpCommand, TheBuiltInDevelopmentKeyLeavesCodingToolsOff) {
  ServeEnv e;
  TempDir ws;
  auto [out, status] = run_shell(env_prefix(e) + " KESTRUNE_AUDIT_SIGNING_KEY='" +
                                 std::string(kestrune::settings::kDevelopmentHmacKey) +
                                 "' KESTRUNE_CODING_WORKSPACE='" + ws.path() + "' '" + kestrune::testing::kestrune_binary() + "' acp < /dev/null 2>&1 >/dev/null");
  // The agent still exits 0 at end of input; only the coding tools stay off.
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("acp: the audit signing key is the built-in development key — treated as unset"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("governed coding tools registered"), std::string::npos) << out;
  // No `.git` appears, so the workspace was not prepared for coding.
  EXPECT_FALSE(std::filesystem::exists(ws.path() + "/.git"));
}

}  // namespace acp_permission_test

namespace acp_slow_provider_test {

// A provider streaming slowly: each delta reaches the editor as its own
// update before the answer; a cancel answers "cancelled"; closing the input
// mid-turn still delivers the answer, then the agent exits 0.
TEST(AcpCommand, ASlowProvidersDeltasCancelAndEndOfInput) {
  // Each case gives the client's mode, the text chunks the editor must see in order, and the stop
  // reason the turn must end with.
  struct Case {
    std::string mode;
    std::string chunks;
    std::string stop;
  };
  for (const auto& c : std::vector<Case>{{"deltas", R"(["one","two","three"])", "end_turn"},
                                         {"cancel", R"(["one"])", "cancelled"},
                                         {"close", R"(["one"])", "cancelled"}}) {
    SCOPED_TRACE(c.mode);
    // Each case gets its own data directory, so stores and providers never carry over between
    // modes.
    ServeEnv e;
    ASSERT_EQ(run_shell(env_prefix(e) + " '" + kestrune::testing::kestrune_binary() + "' acp < /dev/null 2>/dev/null").second, 0);
    // The client also gets the store's path from `e.db()`, next to the agent binary it starts.
    auto [out, status] = run_shell("cd '" + kestrune::testing::source_dir() + "/tests/peers/acp' && " + env_prefix(e) +
                                   " node --no-warnings slow_provider_client.mjs " + c.mode + " '" + e.db() +
                                   "' '" + kestrune::testing::kestrune_binary() + "' acp 2>/dev/null");
    ASSERT_EQ(status, 0) << out;
    types::Json r = types::parse_json(out);
    EXPECT_EQ(r["invalid"], types::Json::array()) << out;
    EXPECT_EQ(types::to_json_text(r["chunks"]), c.chunks) << out;
    EXPECT_EQ(r["stop"], c.stop) << out;
    EXPECT_EQ(r["exitCode"], 0) << out;
  }
}

}  // namespace acp_slow_provider_test
