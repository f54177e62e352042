// The scheduler through `kestrune serve`: a job created over the API fires
// from the public webhook and from fire-now on the mock model; runs, their
// sessions and audit entries are read back with the sqlite3 program. Tokens
// written in clear by an older server are hashed at the next start.
#include <gtest/gtest.h>

#include <thread>

#include "serve_e2e_support.h"
#include "types/json.h"

using namespace kestrune::testing;
using kestrune::types::Json;
using kestrune::types::parse_json;

namespace {

// Holds one curl call's result: the HTTP status taken from the last output line and everything
// before it as the body.
struct SchedReply {
  int status = 0;
  std::string body;
};

// Wraps an argument in single quotes for the shell. Each embedded quote becomes '\'' (close,
// escaped quote, reopen), so a'b turns into 'a'\''b' and reaches curl as one unchanged word.
std::string sched_quoted(const std::string& a) {
  std::string q = "'";
  for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Each test gets a fresh ServeEnv, so its store starts empty. A test must call start() before any
// request, because port stays 0 until then.
class ServedScheduler : public ::testing::Test {
 protected:
  ServeEnv e;
  std::unique_ptr<ServerProcess> server;
  uint16_t port = 0;

  // Adds to the base environment the mock model, the scheduler switch, the owner's basic
  // credentials (owner:pw, as used by owner_json) and an audit signing key. The tests read
  // audit_log rows written under this configuration.
  std::map<std::string, std::string> env() const {
    auto env = e.env();
    env["KESTRUNE_LLM__MOCK"] = "1";
    env["KESTRUNE_SCHEDULER__ENABLED"] = "true";
    env["KESTRUNE_AUTH__USERNAME"] = "owner";
    env["KESTRUNE_AUTH__PASSWORD"] = "pw";
    env["KESTRUNE_AUDIT_SIGNING_KEY"] = "scheduler-e2e-key";
    return env;
  }
  // Port 0 lets the system pick a free port. The real one is read from the server after it prints
  // "running at", and becomes 0 if none was reported.
  void start() {
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"serve", "--port", "0"}, env());
    ASSERT_TRUE(server->wait_for_output("running at")) << server->err();
    port = server->port().value_or(0);
  }
  // Stopping requires a clean exit code of 0. Resetting the pointer keeps the destructor from
  // interrupting the same process a second time, and calling stop() with no server does nothing.
  void stop() {
    if (!server) return;
    server->interrupt();
    EXPECT_EQ(server->wait(), 0) << server->err();
    server.reset();
  }
  // This covers tests that end early, for example on a failed ASSERT. The exit code is not checked
  // here, so a test that has already failed gets no second failure.
  ~ServedScheduler() override {
    if (server) {
      server->interrupt();
      server->wait();
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // -w appends a newline and the status code after the body. rfind splits on the last newline, so
  // a body that contains newlines stays whole. For example, {"id":"ship"}\n201 gives status 201.
  // If no answer arrives, curl prints 000, which parses to 0.
  SchedReply curl(const std::vector<std::string>& args) {
    std::string cmd = "curl -sS --max-time 60 -w '\\n%{http_code}'";
    for (const auto& a : args) cmd += " " + sched_quoted(a);
    std::string out = shell(cmd);
    auto nl = out.rfind('\n');
    return SchedReply{std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
  }
  // Sends an owner request as a POST with a JSON body. An empty body is still sent as an empty
  // --data-binary.
  SchedReply owner_json(const std::string& path, const std::string& body) {
    return curl({"-u", "owner:pw", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                 url(path)});
  }
  // The public webhook call carries no owner credentials. The route's token travels in
  // X-Kestrune-Token, and the body is fixed.
  SchedReply deliver(const std::string& route, const std::string& token) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", "X-Kestrune-Token: " + token,
                 "--data-binary", R"({"ref":"main"})", url("/v1/scheduler/webhooks/" + route)});
  }
  // Waits until `statement` prints `expected` (the runner works on its own
  // task); the last output.
  std::string await_sql(const std::string& statement, const std::string& expected) {
    // Polls at most 1500 times at 20 ms each, about 30 s. It returns the last output even on
    // timeout, so the caller's EXPECT shows what was actually stored.
    std::string got;
    for (int i = 0; i < 1500; ++i) {
      got = e.sql(statement);
      if (got == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }
};

// Builds the job JSON by concatenation, with the id used as the name too. Nothing is escaped, so
// id, trigger and prompt must not contain quotes. max_attempts 1 means a run row ends after a
// single attempt.
std::string sched_job_body(const std::string& id, const std::string& trigger, const std::string& prompt) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","description":null,"trigger":)" + trigger +
         R"(,"payload":{"prompt":")" + prompt +
         R"("},"retry_policy":{"max_attempts":1,"initial_backoff_secs":1,"max_backoff_secs":1,"multiplier":2.0},)"
         R"("sinks":[],"enabled":true,"next_fire_at":null,"last_fire_at":null,)"
         R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
}

}  // namespace

TEST_F(ServedScheduler, AJobCreatedOverTheApiFiresFromItsWebhookAndByHand) {
  start();
  // event_index returns -1 for an absent line. That is why these checks use >= 0.
  const auto events = log_events(server->err());
  EXPECT_GE(event_index(events, "INFO serve: scheduler JobRunner spawned"), 0) << server->err();
  EXPECT_GE(event_index(events, "INFO serve: NlJobCompiler wired"), 0);

  // The route id is given with surrounding spaces. The next check expects it stored trimmed as
  // "deploy".
  auto token = owner_json("/v1/admin/scheduler/tokens", R"({"route_id":"  deploy "})");
  ASSERT_EQ(token.status, 201) << token.body;
  const std::string secret = parse_json(token.body)["token"];
  // The clear token is returned only in this reply. Later steps reuse secret to deliver.
  ASSERT_EQ(secret.size(), 32u);
  // At rest: the digest and the display prefix only.
  EXPECT_EQ(e.sql("SELECT route_id, length(token), token_prefix FROM scheduler_webhook_tokens"),
            "deploy|64|" + secret.substr(0, 12) + "\n");
  // No row holds the clear value, so only its digest can match a delivery.
  EXPECT_EQ(e.sql("SELECT count(*) FROM scheduler_webhook_tokens WHERE token = '" + secret + "'"), "0\n");

  auto created = owner_json("/v1/admin/scheduler/jobs",
                            sched_job_body("ship", R"({"type":"webhook","route_id":"deploy"})", "ship it"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body, R"({"id":"ship"})");

  // The public route needs no owner credentials, only the route's token.
  EXPECT_EQ(deliver("deploy", "wrong").status, 401);
  // The token is padded with a space and a tab. A 202 shows that surrounding whitespace is trimmed
  // before the check.
  auto delivered = deliver("deploy", " " + secret + "\t");
  ASSERT_EQ(delivered.status, 202) << delivered.body;
  EXPECT_EQ(delivered.body, R"({"delivered":1})");
  // Runs are recorded asynchronously after the 202, so the row is polled. attempt 1 matches the
  // single allowed attempt.
  EXPECT_EQ(await_sql("SELECT status, attempt FROM scheduled_job_runs WHERE job_id = 'ship'", "succeeded|1\n"),
            "succeeded|1\n")
      << server->err();
  // The run's conversation: the prompt, then the mock's reply.
  const std::string session = e.sql("SELECT session_id FROM scheduled_job_runs WHERE job_id = 'ship'");
  // sqlite3 prints the id followed by a newline. A size above 1 means a non-empty id, and the next
  // line drops that newline.
  ASSERT_GT(session.size(), 1u);
  const std::string sid = session.substr(0, session.size() - 1);
  // The run's session takes its title and user id from the job id, with "scheduler" in the model
  // column.
  EXPECT_EQ(e.sql("SELECT title, model, user_id FROM sessions WHERE id = '" + sid + "'"),
            "scheduled: ship|scheduler|scheduler:ship\n");
  const std::string roles = e.sql("SELECT role FROM messages WHERE session_id = '" + sid + "' ORDER BY created_at");
  EXPECT_EQ(roles, "user\nassistant\n");
  EXPECT_NE(e.sql("SELECT content FROM messages WHERE session_id = '" + sid + "' AND role = 'user'").find("ship it"),
            std::string::npos);
  // The entry follows the run row.
  EXPECT_EQ(await_sql("SELECT count(*) FROM audit_log WHERE action = 'scheduler.job_run' AND resource = 'job:ship'",
                      "1\n"),
            "1\n");
  // sqlite3 prints NULL as an empty line. Anything other than "\n" means the delivery set a
  // last-used time.
  EXPECT_NE(e.sql("SELECT last_used_at FROM scheduler_webhook_tokens"), "\n");

  // A time job far in the future: listed, and fired by hand.
  auto nightly = owner_json("/v1/admin/scheduler/jobs",
                            sched_job_body("nightly", R"({"type":"cron","expr":"0 0 3 * * *"})", "tidy up"));
  ASSERT_EQ(nightly.status, 201) << nightly.body;
  // fire-now takes an empty body.
  auto fired = owner_json("/v1/admin/scheduler/jobs/nightly/fire-now", "");
  ASSERT_EQ(fired.status, 202) << fired.body;
  EXPECT_EQ(fired.body, R"({"fired":"nightly"})");
  // This is read without polling, so the test expects the run to be finished by the time the 202
  // arrives.
  EXPECT_EQ(e.sql("SELECT status FROM scheduled_job_runs WHERE job_id = 'nightly'"), "succeeded\n");
  EXPECT_EQ(owner_json("/v1/admin/scheduler/jobs/nope/fire-now", "").status, 404);
  auto listed = curl({"-u", "owner:pw", url("/v1/admin/scheduler/jobs")});
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json jobs = parse_json(listed.body);
  // Only nightly is listed, though ship exists too, so the listing covers time-triggered jobs
  // only.
  ASSERT_EQ(jobs.size(), 1u) << listed.body;  // webhook jobs are not time jobs
  EXPECT_EQ(jobs[0]["id"], "nightly");
  EXPECT_EQ(jobs[0]["trigger_summary"], "cron `0 0 3 * * *` (UTC)");

  // After a restart the stored webhook job still answers its route.
  stop();
  // The restart uses the same ServeEnv and therefore the same store. The token and the ship job
  // both come from disk.
  start();
  // The clear secret still matches its stored digest after the restart.
  auto again = deliver("deploy", secret);
  EXPECT_EQ(again.status, 202) << again.body << server->err();
  EXPECT_EQ(again.body, R"({"delivered":1})");
  EXPECT_EQ(await_sql("SELECT count(*) FROM scheduled_job_runs WHERE job_id = 'ship' AND status = 'succeeded'", "2\n"),
            "2\n");
  // Created again after the restart, it is still fired once per delivery.
  auto recreated = owner_json("/v1/admin/scheduler/jobs",
                              sched_job_body("ship", R"({"type":"webhook","route_id":"deploy"})", "ship it"));
  // Posting the same id again is accepted with 201 rather than refused.
  ASSERT_EQ(recreated.status, 201) << recreated.body;
  auto once = deliver("deploy", secret);
  EXPECT_EQ(once.status, 202) << once.body << server->err();
  EXPECT_EQ(once.body, R"({"delivered":1})");
  // The count rises from 2 to 3, not 4. Re-creating the job did not register a second trigger on
  // the route.
  EXPECT_EQ(await_sql("SELECT count(*) FROM scheduled_job_runs WHERE job_id = 'ship' AND status = 'succeeded'", "3\n"),
            "3\n");
  stop();
}

TEST_F(ServedScheduler, TokensStoredInClearAreHashedAtTheNextStart) {
  // A first start and stop creates the tables that the raw INSERT below needs.
  start();
  stop();
  // A row as an older server wrote it: the token itself, no prefix.
  e.sql("INSERT INTO scheduler_webhook_tokens (token, route_id) VALUES ('0123456789abcdef0123456789abcdef', 'old')");
  start();
  // 64 is the length of a SHA-256 hex digest, and the prefix is the token's first 12 characters.
  EXPECT_EQ(e.sql("SELECT length(token), token_prefix FROM scheduler_webhook_tokens WHERE route_id = 'old'"),
            "64|0123456789ab\n");
  // Both sides end with a newline: sqlite3 adds one after the row, and cut adds one after the
  // digest.
  EXPECT_EQ(e.sql("SELECT token FROM scheduler_webhook_tokens WHERE route_id = 'old'"),
            shell("printf %s 0123456789abcdef0123456789abcdef | sha256sum | cut -d' ' -f1"));
  // The old token still opens its route (no job on it: 404, not 401).
  EXPECT_EQ(deliver("old", "0123456789abcdef0123456789abcdef").status, 404);
  // Changing only the last character gives 401, so the whole token is compared, not just its
  // prefix.
  EXPECT_EQ(deliver("old", "0123456789abcdef0123456789abcdeX").status, 401);
  stop();
}

TEST_F(ServedScheduler, WithoutTheSchedulerTheRoutesAnswerTheirOwnTexts) {
  // The base environment gets only the mock model: no scheduler and no owner credentials.
  auto plain = e.env();
  plain["KESTRUNE_LLM__MOCK"] = "1";
  server = std::make_unique<ServerProcess>(std::vector<std::string>{"serve", "--port", "0"}, plain);
  ASSERT_TRUE(server->wait_for_output("running at")) << server->err();
  port = server->port().value_or(0);

  auto hook = deliver("deploy", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(hook.status, 503);
  EXPECT_EQ(hook.body, R"({"code":"service_unavailable","message":"service unavailable: scheduler webhook token )"
                       R"(validator not wired"})");
  // This read carries no credentials and expects 503 rather than 401.
  auto jobs = curl({url("/v1/admin/scheduler/jobs")});
  EXPECT_EQ(jobs.status, 503);
  EXPECT_EQ(jobs.body,
            R"({"code":"service_unavailable","message":"service unavailable: scheduled jobs reader not wired"})");
  // The compiler is always there: a blank description is refused first.
  auto blank = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", R"({"description":"  "})",
                     url("/v1/admin/scheduler/jobs/compile")});
  // A whitespace-only description is refused with 400 even though the scheduler is off.
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body,
            R"({"code":"invalid_request","message":"invalid request: description must not be empty"})");
  stop();
}
