// The evaluation routes through `kestrune serve`, driven by curl: suites
// listed and run from the configured directory, and a regression case cut
// from a session whose rows the sqlite3 program wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "serve_e2e_support.h"
#include "types/json.h"
#include "types/spec_eval.h"

using namespace kestrune::testing;
using kestrune::types::Json;
using kestrune::types::parse_json;

namespace {

// "ID" is the placeholder replaced per copy. The scripted turn answers "hello there" and the
// assertion looks for "hello", so every copy passes, which gives the pass rate of 1.0 checked
// below.
constexpr const char* kCase = R"(id: ID
input_messages: [{role: user, content: hi}]
mock_script: {turns: [{text: hello there}]}
assertions: [{kind: final_message_contains, text: hello}]
)";

// Parent directories are created first; the temporary stream closes at the end of the statement,
// so the file is complete before the server reads it.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Status comes from the code curl prints on its last line, body from everything before it.
struct EvalReply {
  int status = 0;
  std::string body;
};

}  // namespace

TEST(ServedEval, ListRunAndCaseFromSession) {
  ServeEnv e;
  std::filesystem::path suites = std::filesystem::path(e.dir.path()) / "eval-suites";
  // Twelve files: i = 0 writes c10.eval.yaml with id c0, up to c21.eval.yaml with id c11.
  for (int i = 0; i < 12; ++i) {
    std::string text = kCase;
    write_file(suites / "regression" / ("c" + std::to_string(10 + i) + ".eval.yaml"),
               text.replace(text.find("ID"), 2, "c" + std::to_string(i)));
  }
  // Characters 4 and 5 of the template are "ID" after "id: ", giving "id: smoke". A suite that is
  // a single file: listed with case_count null, and running it fails because the run looks for a
  // directory named smoke.
  write_file(suites / "smoke.eval.yaml", std::string(kCase).replace(4, 2, "smoke"));
  auto env = e.env();
  env["KESTRUNE_EVAL__SUITES_DIR"] = suites.string();
  // The curl lambda sends these same credentials with -u.
  env["KESTRUNE_AUTH__USERNAME"] = "owner";
  env["KESTRUNE_AUTH__PASSWORD"] = "pw";
  ServerProcess server({"serve", "--port", "0"}, env);
  ASSERT_TRUE(server.wait_for_output("running at")) << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port().value_or(0));
  // -w appends a newline and the HTTP code, so the split at the last newline separates body from
  // status. The JSON body goes through a file sent with @, keeping its quotes away from the shell;
  // each call truncates the same file.
  auto curl = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    std::string cmd = "curl -sS --max-time 60 -u owner:pw -w '\\n%{http_code}' -X " + method + " '" + base + path + "'";
    if (!body.empty()) {
      std::filesystem::path f = std::filesystem::path(e.dir.path()) / "body.json";
      std::ofstream(f, std::ios::trunc) << body;
      cmd += " -H 'Content-Type: application/json' --data-binary @" + f.string();
    }
    std::string out = shell(cmd);
    auto nl = out.rfind('\n');
    return EvalReply{std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
  };

  EvalReply listed = curl("GET", "/v1/admin/eval/suites");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Expected order: the regression directory first with its twelve cases, then the smoke file.
  EXPECT_EQ(listed.body, R"([{"name":"regression","path":")" + (suites / "regression").string() +
                             R"(","case_count":12},{"name":"smoke","path":")" + (suites / "smoke.eval.yaml").string() +
                             R"(","case_count":null}])");

  EvalReply ran = curl("POST", "/v1/admin/eval/run", R"({"suite_name":"regression"})");
  ASSERT_EQ(ran.status, 200) << ran.body;
  Json report = parse_json(ran.body);
  EXPECT_EQ(report["results"].size(), 12u);
  EXPECT_EQ(report["pass_rate"], 1.0);
  EvalReply smoke = curl("POST", "/v1/admin/eval/run", R"({"suite_name":"smoke"})");
  EXPECT_EQ(smoke.status, 400);
  EXPECT_EQ(parse_json(smoke.body)["message"],
            "bad request: suite directory " + (suites / "smoke").string() + " does not exist");

  // A stored session with two recorded tool calls.
  const std::string sid = "sess_9f2c41d07ab34c5e8f1a2b3c4d5e6f70";
  // Rows are written as SQL and fed to the sqlite3 program: a user and an assistant message, plus
  // two tool.invoke audit rows that name the session in their details, with zero-filled hmac
  // columns.
  std::filesystem::path sql = std::filesystem::path(e.dir.path()) / "rows.sql";
  std::ofstream(sql)
      << "INSERT INTO sessions (id, user_id, model, status, created_at, updated_at) VALUES ('" << sid
      << "', 'owner', '', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');\n"
      << "INSERT INTO messages (id, session_id, role, content, created_at) VALUES "
      << "('m1', '" << sid << R"(', 'user', '[{"type":"text","text":"Show the project root"}]', '2026-01-01T00:00:01Z'),)"
      << "('m2', '" << sid
      << R"(', 'assistant', '[{"type":"text","text":"There are two files in the project root"}]', '2026-01-01T00:00:05Z');)"
      << "\nINSERT INTO audit_log (ts, actor, action, resource, details, prev_hmac, hmac) VALUES "
      << "('2026-01-01T00:00:02+00:00', 'agent', 'tool.invoke', 'tool:list_dir', '{\"session_id\":\"" << sid
      << R"(","tool_name":"list_dir","arguments":{"path": "."}}', zeroblob(32), zeroblob(32)),)"
      << "('2026-01-01T00:00:03+00:00', 'agent', 'tool.invoke', 'tool:read_file', '{\"session_id\":\"" << sid
      << R"(","tool_name":"read_file","arguments":{"path":"README.md"}}', zeroblob(32), zeroblob(32));)" << "\n";
  shell("sqlite3 '" + e.db() + "' < '" + sql.string() + "'");

  EvalReply cut = curl("POST", "/v1/admin/eval/case-from-session", R"({"session_id":")" + sid + R"("})");
  ASSERT_EQ(cut.status, 200) << cut.body;
  Json built = parse_json(cut.body);
  // The name keeps the first 12 characters of the session id, "sess_9f2c41d".
  EXPECT_EQ(built["suggested_filename"], "from-session-sess_9f2c41d.eval.yaml");
  // Two, one per tool.invoke audit row.
  EXPECT_EQ(built["tool_invocation_count"], 2);
  std::string yaml = built["case_yaml"].get<std::string>();
  EXPECT_NE(yaml.find("  - text: There are two files in the project root\n"), std::string::npos) << yaml;
  // The stored arguments {"path": "."} come back compacted to {"path":"."}.
  EXPECT_NE(yaml.find("      arguments_json: '{\"path\":\".\"}'\n"), std::string::npos) << yaml;
  // The assertion text is a leading part of the assistant's message, not the whole of it.
  EXPECT_NE(yaml.find("- kind: final_message_contains\n  text: There are two files in the\n"), std::string::npos);
  // Saved into the suites directory, it runs.
  write_file(suites / "fromsession" / built["suggested_filename"].get<std::string>(), yaml);
  EvalReply rerun = curl("POST", "/v1/admin/eval/run", R"({"suite_name":"fromsession"})");
  EXPECT_EQ(rerun.status, 200) << rerun.body;
  // An unknown session id yields a bad_request body naming it.
  EXPECT_EQ(curl("POST", "/v1/admin/eval/case-from-session", R"({"session_id":"x"})").body,
            R"({"code":"bad_request","message":"bad request: session x"})");

  server.interrupt();
  server.wait();
  // Read after the server has exited, so stderr holds every log line.
  EXPECT_GE(event_index(log_events(server.err()), "INFO serve: EvalService wired suites_dir=" + suites.string() + " max_iterations=0"), 0)
      << server.err();
}
