// Governed coding tools through `kestrune serve`: the coding step's log
// lines, and an agent turn whose model (a scripted OpenAI-compatible server
// on loopback) calls edit_file, held by the HOTL gate until the owner allows
// it, then written, checkpointed and recorded in the audit chain.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "async/runtime.h"
#include "audit/audit_bridge.h"
#include "audit/sqlite_sink.h"
#include "http/fixture_server.h"
#include "storage/db.h"
#include "serve_e2e_support.h"
#include "types/json.h"

using namespace kestrune::testing;
using kestrune::types::Json;
using kestrune::types::parse_json;

namespace serve_coding_test {

// Single-quotes an argument for the shell, with each embedded quote written as '\''.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One curl call: the body, then the status on the last line.
std::pair<int, std::string> curl(const std::vector<std::string>& args) {
  // -w puts the status code on its own last line, after the body.
  std::string cmd = "curl -sS --max-time 60 -w '\\n%{http_code}'";
  for (const auto& a : args) cmd += " " + quoted(a);
  std::string out = shell(cmd);
  auto nl = out.rfind('\n');
  return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
}

// A streamed chat completion chunk list ending the reply with `finish`.
std::string completion(const std::string& delta, const std::string& finish) {
  // delta is inserted as raw JSON, so callers pass a full delta object such as a tool_calls list.
  return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"model\":\"fake-model\",\"choices\":[{\"index\":0,"
         "\"delta\":" +
         delta +
         ",\"finish_reason\":null}]}\n\n"
         "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"model\":\"fake-model\",\"choices\":[{\"index\":0,"
         "\"delta\":{},\"finish_reason\":\"" +
         finish + "\"}]}\n\ndata: [DONE]\n\n";
}

// Waits until the session's turn task has stored its reply (the stream
// ends first), so the server is stopped with no turn in flight.
void wait_idle(const std::string& base, const std::string& session) {
  // Polls at most 1500 times at 20 ms each, about 30 s.
  for (int i = 0; i < 1500; ++i) {
    if (curl({base + "/v1/sessions/" + session + "/status"}).second == R"({"in_flight":false})") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "turn still in flight";
}

// Runs smoke against the store, which must exit 0. Tests call this before writing to
// llm_providers.
void migrate(const ServeEnv& e) {
  ServerProcess smoke({"smoke"}, e.env());
  ASSERT_EQ(smoke.wait(), 0) << smoke.err();
}

// insert does not overwrite keys already present, so extra can only add variables that e.env()
// lacks. The server's log is returned after a clean stop.
std::string serve_once(const ServeEnv& e, std::map<std::string, std::string> extra) {
  auto env = e.env();
  env.insert(extra.begin(), extra.end());
  ServerProcess p({"serve", "--port", "0"}, env);
  EXPECT_TRUE(p.wait_for_output("running at")) << p.err();
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  return p.err();
}

TEST(ServeCoding, StartUpLinesPerConfiguration) {
  ServeEnv e;
  TempDir ws;
  // A regular file named file makes any workspace path beneath it fail with "Not a directory".
  ws.write("file", "x");
  const std::string key = "coding-e2e-signing-key";

  // A workspace without an audit signing key is expected to leave the coding tools unregistered.
  auto events = log_events(serve_once(e, {{"KESTRUNE_CODING_WORKSPACE", ws.path()}}));
  EXPECT_NE(event_index(events, "INFO serve: coding workspace set but audit signing key unset — coding tools NOT "
                                "registered (no ungoverned coding)"),
            -1);

  // " Yes " is accepted as true (the log shows exec=true). With no workspace, coding becomes
  // per-session.
  events = log_events(serve_once(e, {{"KESTRUNE_AUDIT_SIGNING_KEY", key}, {"KESTRUNE_CODING_ALLOW_EXEC", " Yes "}}));
  EXPECT_NE(event_index(events, "INFO serve: coding tools enabled per-session — set a session working_dir to activate "
                                "governed coding (no global workspace; boot toolbox carries none) egress=false "
                                "exec=true"),
            -1);

  events = log_events(serve_once(e, {{"KESTRUNE_AUDIT_SIGNING_KEY", key},
                                     {"KESTRUNE_CODING_WORKSPACE", ws.path() + "/file/sub"},
                                     {"KESTRUNE_DEMO_TOOLS", "1"}}));
  // The error text embeds the operating system's errno 20 message for a path through a file. Only
  // the two demo tools get registered.
  int failed = event_index(events, "WARN serve: failed to build coding toolbox — agent runs without coding tools "
                                   "error=\"open coding workspace at " + ws.path() + "/file/sub: workspace I/O failed at " + ws.path() +
                                   "/file/sub: Not a directory (os error 20)\"");
  EXPECT_NE(failed, -1);
  EXPECT_NE(event_index(events, "INFO serve: demo consult/execute tools registered (KESTRUNE_DEMO_TOOLS) — "
                                "demo_read_note (read) + demo_write_note (write) tools=2"),
            -1);

  // repo does not exist yet, and the check after the log lines finds it made a work tree. 9 coding
  // tools plus the 2 demo tools give tools=11.
  events = log_events(serve_once(e, {{"KESTRUNE_AUDIT_SIGNING_KEY", key},
                                     {"KESTRUNE_CODING_WORKSPACE", ws.path() + "/repo"},
                                     {"KESTRUNE_CODING_ALLOW_EGRESS", "true"},
                                     {"KESTRUNE_DEMO_TOOLS", "1"}}));
  EXPECT_NE(event_index(events, "INFO serve: governed coding tools registered into the agent toolbox workspace=" +
                                    ws.path() + "/repo tools=9 egress=true exec=false"),
            -1);
  EXPECT_NE(event_index(events, "INFO serve: demo consult/execute tools registered (KESTRUNE_DEMO_TOOLS) — "
                                "demo_read_note (read) + demo_write_note (write) tools=11"),
            -1);
  EXPECT_TRUE(std::filesystem::exists(ws.path() + "/repo/.git/kestrune-workspace-id"));
}

TEST(ServeCoding, AModelsEditRunsOnceTheOwnerAllowsIt) {
  ServeEnv e;
  TempDir ws;
  kestrune::fixture::FixtureServer model;
  const std::string call =
      R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"edit_file","arguments":"{\"path\":\"notes/a.md\",\"content\":\"# hi\\n\"}"}}]})";
  // The model answers twice: first with the edit_file call, then with the final text after the
  // tool's result comes back.
  model.enqueue(kestrune::fixture::ScriptedResponse::event_stream_by_event(completion(call, "tool_calls")));
  model.enqueue(kestrune::fixture::ScriptedResponse::event_stream_by_event(
      completion(R"({"role":"assistant","content":"written"})", "stop")));

  migrate(e);
  // The store keeps only the fake provider, pointing at the fixture. Turns therefore reach the
  // scripted model.
  e.sql("DELETE FROM llm_providers; INSERT INTO llm_providers (id, name, kind, endpoint, models, fallback_order) "
        "VALUES ('fake', 'fake', 'openai_compat', '" +
        model.url("/v1") + "', '[\\\"fake-model\\\"]', 1);");

  auto env = e.env();
  env["KESTRUNE_AUDIT_SIGNING_KEY"] = "coding-e2e-signing-key";
  env["KESTRUNE_CODING_WORKSPACE"] = ws.path();
  ServerProcess server({"serve", "--port", "0"}, env);
  ASSERT_TRUE(server.wait_for_output("running at")) << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port().value_or(0));
  auto post = [&](const std::string& path, const std::string& body) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, base + path});
  };

  auto [created_status, created] = post("/v1/sessions", R"({"user_id":"me"})");
  ASSERT_EQ(created_status, 201) << created;
  const std::string session = parse_json(created)["id"];
  // The message POST stays open while the edit waits for a decision, so it runs on another thread.
  auto turn = std::async(std::launch::async, [&] { return post("/v1/sessions/" + session + "/messages",
                                                                R"({"content":"write my notes"})"); });

  // The edit waits for the owner: nothing is written meanwhile.
  Json pending = Json::array();
  // Polls until the gate lists a pending call, at most 1500 times at 20 ms each.
  for (int i = 0; i < 1500 && pending.empty(); ++i) {
    pending = parse_json(curl({base + "/v1/hotl/pending"}).second);
    if (pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(pending.size(), 1u) << server.err();
  EXPECT_EQ(pending[0]["tool"], "tool_call.edit_file");
  EXPECT_FALSE(std::filesystem::exists(ws.path() + "/notes/a.md"));

  const std::string escalation = pending[0]["escalation_id"];
  // Allowing the escalation releases the held tool call and lets the open turn finish.
  auto [decided_status, decided] =
      post("/v1/hotl/decisions", R"({"escalation_id":")" + escalation + R"(","verdict":"allow","decided_by":"me"})");
  ASSERT_EQ(decided_status, 201) << decided;
  auto [turn_status, stream] = turn.get();
  EXPECT_EQ(turn_status, 200) << stream;
  EXPECT_NE(stream.find(R"("type":"done")"), std::string::npos) << stream;

  EXPECT_EQ(slurp(ws.path() + "/notes/a.md"), "# hi\n");
  // The model's second request carries the tool's answer.
  auto second = parse_json(model.wait_request(1).body);
  const Json& tool_message = second["messages"].back();
  EXPECT_EQ(tool_message["role"], "tool");
  const std::string text = tool_message["content"];
  // "# hi\n" is 5 bytes. The checkpoint id is whatever follows the em dash and space.
  const std::string prefix = "edited notes/a.md (+0 repl, 5 bytes) \u2014 checkpoint ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  const std::string checkpoint = text.substr(prefix.size());

  // The id file's first 36 characters form the workspace part of the audit resource.
  const std::string id = slurp(ws.path() + "/.git/kestrune-workspace-id").substr(0, 36);
  // The audit details name the same checkpoint that the tool's reply reported to the model.
  EXPECT_EQ(e.sql("SELECT actor || ' ' || resource || ' ' || details FROM audit_log WHERE action = 'code.edit'"),
            "agent workspace:" + id + R"( {"scope":"tool_call.edit_file","checkpoint":")" + checkpoint +
                R"x(","summary":"notes/a.md (+0 repl)"})x" + "\n");
  // The turn stores its reply after the stream ends, so the server is stopped only once the
  // session is idle.
  wait_idle(base, session);
  server.interrupt();
  EXPECT_EQ(server.wait(), 0) << server.err();

  // The chain, edit included, verifies.
  auto pool = kestrune::storage::open_store_blocking(e.db(), 1);
  // The sink uses the server's signing key, so the chain it verifies is the one the server wrote.
  auto sink = std::make_shared<const kestrune::audit::SqliteAuditSink>("coding-e2e-signing-key", pool, true);
  kestrune::async::Runtime rt({1, 1});
  auto verified = rt.run(kestrune::audit::SqliteAuditBridge(sink).verify_audit_chain());
  EXPECT_TRUE(verified.ok);
  EXPECT_GE(verified.verified_count, 1u);
}

}  // namespace serve_coding_test

namespace serve_coding_test {

// No global workspace is set. The session's working_dir alone brings in coding tools.
TEST(ServeCoding, ASessionsWorkingDirectoryGetsToolsOfItsOwn) {
  ServeEnv e;
  TempDir dir;
  const std::string project = dir.path() + "/project";
  kestrune::fixture::FixtureServer model;
  const std::string call =
      R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"list_dir","arguments":"{}"}}]})";
  model.enqueue(kestrune::fixture::ScriptedResponse::event_stream_by_event(completion(call, "tool_calls")));
  model.enqueue(kestrune::fixture::ScriptedResponse::event_stream_by_event(
      completion(R"({"role":"assistant","content":"listed"})", "stop")));

  migrate(e);
  e.sql("DELETE FROM llm_providers; INSERT INTO llm_providers (id, name, kind, endpoint, models, fallback_order) "
        "VALUES ('fake', 'fake', 'openai_compat', '" +
        model.url("/v1") + "', '[\\\"fake-model\\\"]', 1);");
  auto env = e.env();
  env["KESTRUNE_AUDIT_SIGNING_KEY"] = "coding-e2e-signing-key";
  ServerProcess server({"serve", "--port", "0"}, env);
  ASSERT_TRUE(server.wait_for_output("running at")) << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port().value_or(0));
  auto post = [&](const std::string& path, const std::string& body) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, base + path});
  };

  auto [created_status, created] = post("/v1/sessions", R"({"user_id":"me"})");
  ASSERT_EQ(created_status, 201) << created;
  const std::string session = parse_json(created)["id"];
  // project does not exist yet and is set directly in the store before the turn.
  e.sql("UPDATE sessions SET working_dir = '" + project + "' WHERE id = '" + session + "';");
  auto [turn_status, stream] = post("/v1/sessions/" + session + "/messages", R"({"content":"what is here?"})");
  EXPECT_EQ(turn_status, 200) << stream;

  // The turn's tool box was built for the session's directory: created,
  // made a work tree, listed.
  auto first = parse_json(model.wait_request(0).body);
  std::vector<std::string> offered;
  for (const auto& tool : first["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "list_dir"), offered.end());
  // run_command is not offered, because exec was not allowed.
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "run_command"), offered.end());
  auto second = parse_json(model.wait_request(1).body);
  // The freshly created directory lists only the .git/ made for the work tree.
  EXPECT_EQ(second["messages"].back()["content"], ".git/");
  EXPECT_TRUE(std::filesystem::exists(project + "/.git/kestrune-workspace-id"));

  wait_idle(base, session);
  server.interrupt();
  EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace serve_coding_test
