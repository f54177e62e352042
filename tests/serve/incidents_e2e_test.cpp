// Incidents through `kestrune serve`: an ingest token registered with the
// sqlite3 program lets curl open a Sentry incident (201, then 200 as a
// duplicate); rows left analyzing and repairing are reconciled at the next
// start, with one audit entry each.
#include <gtest/gtest.h>

#include "serve_e2e_support.h"

using namespace kestrune::testing;

namespace incidents_e2e_test {

// SHA-256 of "t".
constexpr const char* kTokenHash = "e3b98a4da31a127d4bde6e43033f66ba274cab0eb7eb1c70ec41402bf6273dd8";

// The scheduler is enabled, basic auth owner/pw is used for listing incidents, and an audit
// signing key is set.
std::map<std::string, std::string> incident_env(const ServeEnv& e) {
  auto env = e.env();
  env["KESTRUNE_LLM__MOCK"] = "1";
  env["KESTRUNE_SCHEDULER__ENABLED"] = "true";
  env["KESTRUNE_AUTH__USERNAME"] = "owner";
  env["KESTRUNE_AUTH__PASSWORD"] = "pw";
  env["KESTRUNE_AUDIT_SIGNING_KEY"] = "incidents-e2e-key";
  return env;
}

// Wraps an argument for the shell: each ' becomes '\'', so it's becomes 'it'\''s'.
std::string single_quoted(const std::string& a) {
  std::string q = "'";
  for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// "<status>\n<body>" of one curl call.
std::string curl_status_body(const std::vector<std::string>& args) {
  // -sS hides progress but still prints curl errors, and each call is capped at 60 s.
  std::string cmd = "curl -sS --max-time 60 -w '\\n%{http_code}'";
  for (const auto& a : args) cmd += " " + single_quoted(a);
  std::string out = shell(cmd);
  auto nl = out.rfind('\n');
  // The status is moved in front of the body. If the output has no newline, both parts are the
  // whole output.
  return out.substr(nl + 1) + "\n" + out.substr(0, nl);
}

TEST(ServeIncidents, IngestThenReconcileAtTheNextStart) {
  ServeEnv e;
  std::string base;
  {
    ServerProcess first({"serve", "--port", "0"}, incident_env(e));
    ASSERT_TRUE(first.wait_for_output("running at")) << first.err();
    base = "http://127.0.0.1:" + std::to_string(first.port().value_or(0));
    // Only the hash of the token is stored. It is inserted with sqlite3 while the server runs, and
    // the ingest call with the plain "t" then matches it.
    e.sql(std::string("INSERT INTO scheduler_webhook_tokens (token, route_id) VALUES ('") + kTokenHash +
          "', 'incidents');");
    const std::string sentry =
        R"({"action":"created","data":{"issue":{"id":"123","title":"Boom","firstSeen":"2026-05-01T10:00:00Z"}}})";
    auto ingest = [&](const std::string& token) {
      return curl_status_body({"-X", "POST", "-H", "Content-Type: application/json", "-H", "X-Kestrune-Token: " + token,
                               "--data-binary", sentry, base + "/v1/incidents/ingest/sentry"});
    };
    // The first ingest creates the incident (201), a repeat of the same issue returns 200 with
    // was_duplicate, and an unknown token gets 401.
    std::string created = ingest("t");
    EXPECT_EQ(created.substr(0, 4), "201\n") << created;
    std::string again = ingest("t");
    EXPECT_NE(again.find("\"was_duplicate\":true"), std::string::npos) << again;
    EXPECT_EQ(again.substr(0, 4), "200\n");
    EXPECT_EQ(ingest("wrong").substr(0, 4), "401\n");
    // Incident ids are stored as 16-byte blobs, not as text.
    EXPECT_EQ(e.sql("SELECT typeof(id) || ' ' || length(id) FROM incidents;"), "blob 16\n");
    std::string listed = curl_status_body({"-u", "owner:pw", base + "/v1/incidents?status=open"});
    // The external id is the source prefix plus the issue id: "sentry:" + "123".
    EXPECT_NE(listed.find("\"external_id\":\"sentry:123\""), std::string::npos) << listed;
    first.interrupt();
    ASSERT_EQ(first.wait(), 0) << first.err();
  }
  // With the first server stopped, the stored incident is set to analyzing and a manual incident
  // is added as repairing, so both look like work cut off by a shutdown.
  e.sql("UPDATE incidents SET status = 'analyzing';");
  e.sql(
      "INSERT INTO incidents (id, source, external_id, title, severity, occurred_at, raw_payload, status) VALUES "
      "(randomblob(16), 'manual', 'm-1', 'stuck repair', 'low', '2026-01-01T00:00:00Z', '{}', 'repairing');");

  ServerProcess second({"serve", "--port", "0"}, incident_env(e));
  ASSERT_TRUE(second.wait_for_output("running at")) << second.err();
  // At the next start, analyzing goes back to open and repairing becomes failed.
  EXPECT_EQ(e.sql("SELECT external_id || '=' || status FROM incidents ORDER BY external_id;"),
            "m-1=failed\nsentry:123=open\n");
  // Each reconciled row gets exactly one audit entry with the actor "system".
  EXPECT_EQ(e.sql("SELECT count(*) FROM audit_log WHERE action = 'incident.reconciled' AND actor = 'system';"), "2\n");
  EXPECT_EQ(e.sql("SELECT details FROM audit_log WHERE action = 'incident.reconciled' ORDER BY details;"),
            "{\"from\":\"analyzing\",\"to\":\"open\",\"reason\":\"interrupted, reconciled at boot\"}\n"
            "{\"from\":\"repairing\",\"to\":\"failed\",\"reason\":\"interrupted, reconciled at boot\"}\n");
  second.interrupt();
  EXPECT_EQ(second.wait(), 0);
  auto events = log_events(second.err());
  EXPECT_GE(event_index(events, "WARN incidents: reconciled interrupted incidents at boot count=2"), 0) << second.err();
}

}  // namespace incidents_e2e_test
