// `kestrune serve` with its persona and team stores: the routes on the
// served store, a team attachment seen through the session's persona, and
// the team entries in the signed audit chain.
#include <gtest/gtest.h>

#include <fstream>

#include "serve_e2e_support.h"
#include "types/json.h"
#include "test_paths.h"

using namespace kestrune::testing;
using kestrune::types::Json;

namespace {

// Sends through send_local_request unchanged; a non-empty body goes as JSON.
ParsedResponse send_persona_request(uint16_t port, const std::string& method, const std::string& target,
                                    const std::string& body = "") {
  return send_local_request(port, method, target, body);
}

// Expects 201 and returns the "id" of the created object, or "" when the reply has none.
std::string created_id(uint16_t port, const std::string& target, const std::string& body) {
  auto r = send_persona_request(port, "POST", target, body);
  EXPECT_EQ(r.status, 201) << r.body;
  return kestrune::types::parse_json(r.body).value("id", "");
}

}  // namespace

TEST(ServePersonas, PersonasAndTeamsOnTheServedStore) {
  ServeEnv e;
  auto env = e.env();
  env["KESTRUNE_AUDIT_SIGNING_KEY"] = "persona-test-signing-key-0123456789";
  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value_or(0);

  auto x = send_persona_request(port, "POST", "/v1/personas", R"({"name":"x"})");
  ASSERT_EQ(x.status, 201) << x.body;
  Json persona = kestrune::types::parse_json(x.body);
  // Compares the raw reply text from "system_prompt" to the end, which pins field order and the
  // null defaults. created_at is taken from the reply itself because its value changes on every
  // run.
  EXPECT_EQ(x.body.substr(x.body.find("\"system_prompt\"")),
            R"("system_prompt":"","default_model":null,"tool_allowlist":null,"escalation_tier":null,"created_at":")" +
                persona["created_at"].get<std::string>() + R"(","archived":false})");
  // A second persona with the same name is refused with 409.
  EXPECT_EQ(send_persona_request(port, "POST", "/v1/personas", R"({"name":"x"})").status, 409);

  std::string lead = created_id(port, "/v1/personas", R"({"name":"lead","tool_allowlist":["read_file"]})");
  std::string member = persona["id"].get<std::string>();
  // A PATCH that sets only system_prompt leaves the existing tool_allowlist as it was.
  auto kept = send_persona_request(port, "PATCH", "/v1/personas/" + lead, R"({"system_prompt":"p"})");
  EXPECT_EQ(kestrune::types::parse_json(kept.body)["tool_allowlist"], Json::array({"read_file"}));

  // The lead is also listed as a member, and the audit entry counts 2 members.
  std::string team = created_id(port, "/v1/teams",
                                R"({"name":"core","lead_persona_id":")" + lead + R"(","member_persona_ids":[")" + lead +
                                    R"(",")" + member + R"("]})");
  // Session "s" is never created beforehand, yet attaching a team to it answers 200.
  auto attached = send_persona_request(port, "PUT", "/v1/sessions/s/team", R"({"team_id":")" + team + R"("})");
  EXPECT_EQ(attached.status, 200) << attached.body;
  auto session_persona = send_persona_request(port, "GET", "/v1/sessions/s/persona");
  // With a team attached, the session's persona is the team's lead.
  EXPECT_EQ(kestrune::types::parse_json(session_persona.body)["id"], lead);
  EXPECT_EQ(send_persona_request(port, "DELETE", "/v1/sessions/s/team").status, 204);
  // After detaching, the persona route still answers 200.
  EXPECT_EQ(send_persona_request(port, "GET", "/v1/sessions/s/persona").status, 200);
  EXPECT_EQ(send_persona_request(port, "DELETE", "/v1/teams/" + team).status, 204);
  // Deleting the same team again also answers 204. The audit holds a single team.archive entry, so
  // the repeat adds nothing.
  EXPECT_EQ(send_persona_request(port, "DELETE", "/v1/teams/" + team).status, 204);

  p.interrupt();
  EXPECT_EQ(p.wait(), 0) << p.err();
  // A team delete is recorded as "team.archive". Entries follow id order: create, attach, detach,
  // archive.
  EXPECT_EQ(e.sql("SELECT action || ' ' || resource || ' ' || details FROM audit_log WHERE action LIKE 'team.%' "
                  "ORDER BY id"),
            "team.create team:" + team + " {\"name\":\"core\",\"lead_persona_id\":\"" + lead +
                "\",\"member_count\":2}\n"
                "team.attach team:" + team + " {\"session_id\":\"s\",\"lead_persona_id\":\"" + lead + "\"}\n" +
                "team.detach team:" + team + " {\"session_id\":\"s\"}\n" + "team.archive team:" + team +
                " {\"name\":\"core\"}\n");
  // created_at is stored with a "+00:00" offset, and an omitted allowlist is stored as SQL NULL
  // (1).
  EXPECT_EQ(e.sql("SELECT substr(created_at, -6), tool_allowlist IS NULL FROM personas WHERE name = 'x'"),
            "+00:00|1\n");
}

TEST(ServePersonas, SeedsTheExpertPersonasOnceAndSuggestsThem) {
  ServeEnv e;
  // Two starts on one data directory: the seeding must happen on the first start only.
  for (int start = 0; start < 2; ++start) {
    ServerProcess p({"serve", "--port", "0"}, e.env());
    ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
    const uint16_t port = p.port().value_or(0);
    if (start == 0) {
      auto r = send_persona_request(port, "POST", "/v1/experts/suggest", R"({"goal":"数据分析"})");
      ASSERT_EQ(r.status, 200) << r.body;
      Json first = kestrune::types::parse_json(r.body)["suggestions"][0];
      EXPECT_EQ(first["kind"], "persona");
      EXPECT_EQ(first["name"], "数据分析助手");
      // For a persona suggestion, lead_persona_id equals the persona's own id.
      EXPECT_EQ(first["lead_persona_id"], first["id"]);
      // A goal made only of a space and a comma is refused with 400.
      auto blank = send_persona_request(port, "POST", "/v1/experts/suggest", R"({"goal":" , "})");
      EXPECT_EQ(blank.status, 400);
      // With the shown env, listing workspaces answers 503 and deleting "x" answers 400.
      EXPECT_EQ(send_persona_request(port, "GET", "/v1/workspaces").status, 503);
      EXPECT_EQ(send_persona_request(port, "DELETE", "/v1/workspaces/x").status, 400);
    }
    p.interrupt();
    EXPECT_EQ(p.wait(), 0) << p.err();
    // The seeding log line appears on the first start and not on the second, and the final count
    // of 1 shows that no duplicate was made.
    EXPECT_EQ(p.err().find("serve: seeded 1 expert persona(s)") != std::string::npos, start == 0) << p.err();
  }
  EXPECT_EQ(e.sql("SELECT COUNT(*) FROM personas"), "1\n");
}

TEST(ServePersonas, AnOrchestratedRunStreamsStoresAndAudits) {
  ServeEnv e;
  auto env = e.env();
  env["KESTRUNE_AUDIT_SIGNING_KEY"] = "orchestrate-test-signing-key-0123456789";
  // Mock LLM replies let the run finish without any model service.
  env["KESTRUNE_LLM__MOCK"] = "1";
  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value_or(0);

  std::string a = created_id(port, "/v1/personas", R"({"name":"analyst"})");
  std::string b = created_id(port, "/v1/personas", R"({"name":"checker"})");
  std::string team = created_id(port, "/v1/teams",
                                R"({"name":"data team","lead_persona_id":")" + a + R"(","member_persona_ids":[")" + a +
                                    R"(",")" + b + R"("]})");
  auto session = send_persona_request(port, "POST", "/v1/sessions", R"({"user_id":"me"})");
  ASSERT_EQ(session.status, 201) << session.body;
  std::string sid = kestrune::types::parse_json(session.body)["id"].get<std::string>();

  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/sessions/" + sid + "/orchestrate";
  // -N turns off curl's buffering so the event stream is read as it arrives, and --max-time bounds
  // the whole call to 60 seconds.
  std::string body = shell("curl -sS -N --max-time 60 -H 'content-type: application/json' -d '{\"goal\":\"analyse data\"}' '" +
                           url + "'");
  // The frames as the pinned eventsource-parser reads them.
  const std::string input = e.dir.write("orchestrate_stream.txt", body);
  // The parser script prints one JSON object per frame, one per line, and the loop below walks
  // those lines.
  std::string parsed =
      shell("node '" + kestrune::testing::source_dir() + "/tests/peers/eventsource/parse_events.mjs' < '" + input + "'");
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < parsed.size()) {
    auto nl = parsed.find('\n', pos);
    Json frame = kestrune::types::parse_json(parsed.substr(pos, nl - pos));
    // Each frame's id is its 1-based position in the stream, and the "type" inside its data equals
    // its event name.
    EXPECT_EQ(frame["id"], std::to_string(names.size() + 1));
    EXPECT_EQ(kestrune::types::parse_json(frame["data"].get<std::string>())["type"], frame["event"]);
    names.push_back(frame["event"].get<std::string>());
    pos = nl + 1;
  }
  // Exactly 7 frames: run_started first, synthesis_started sixth and final last.
  ASSERT_EQ(names.size(), 7u) << body << p.err();
  EXPECT_EQ(names.front(), "run_started");
  EXPECT_EQ(names[5], "synthesis_started");
  EXPECT_EQ(names.back(), "final");
  EXPECT_NE(body.find(R"("type":"final","ok":true)"), std::string::npos) << body;

  auto messages = send_persona_request(port, "GET", "/v1/sessions/" + sid + "/messages");
  Json listed = kestrune::types::parse_json(messages.body);
  EXPECT_NE(messages.body.find("analyse data"), std::string::npos) << messages.body;
  // A chat turn is accepted again once the run has ended.
  auto chat = send_persona_request(port, "POST", "/v1/sessions/" + sid + "/messages", R"({"content":"thanks"})");
  EXPECT_EQ(chat.status, 200) << chat.body;

  p.interrupt();
  EXPECT_EQ(p.wait(), 0) << p.err();
  // Read after exit, so every orchestration entry has been written.
  std::string audit = e.sql("SELECT action || ' ' || resource || ' ' || details FROM audit_log WHERE action LIKE "
                            "'orchestration.%' ORDER BY id");
  // Only the detail prefix is matched; the text after member_count, like run_id below, differs
  // from run to run.
  EXPECT_NE(audit.find("orchestration.start session:" + sid + " {\"team_id\":\"" + team + "\",\"member_count\":2,"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("orchestration.complete session:" + sid + " {\"ok\":true,\"failed_members\":[],\"run_id\":"),
            std::string::npos)
      << audit;
  // By created_at, the first two stored messages are the user's goal and then an assistant reply.
  EXPECT_EQ(e.sql("SELECT role FROM messages WHERE session_id = '" + sid + "' ORDER BY created_at LIMIT 2"),
            "user\nassistant\n");
}
