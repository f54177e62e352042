// `kestrune serve` over loops of an earlier run: the start-up replay ends the
// expired one (ttl) and re-arms the other, which keeps ticking on the mock;
// a loop's token budget counts the usage rows the server itself writes.
#include <gtest/gtest.h>

#include <thread>

#include "serve_e2e_support.h"

using namespace kestrune::testing;

namespace loops_replay_test {

// The server's environment with the scripted mock as the model.
std::map<std::string, std::string> mock_env(const ServeEnv& e) {
  auto env = e.env();
  env["KESTRUNE_LLM__MOCK"] = "1";
  return env;
}

// EXPECT rather than ASSERT records a failed start and lets the test go on, and the port falls
// back to 0.
uint16_t started(ServerProcess& p) {
  EXPECT_TRUE(p.wait_for_output("running at")) << p.err();
  return p.port().value_or(0);
}

int stop(ServerProcess& p) {
  p.interrupt();
  return p.wait();
}

// Inserts a session owned by "owner" with a fixed creation time, so the loops below have a session
// to reference.
void add_session(const ServeEnv& e, const std::string& id) {
  e.sql("INSERT INTO sessions (id, user_id, title, model, status, created_at, updated_at) VALUES ('" + id +
        "', 'owner', NULL, 'mock-model', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');");
}

// An active loop as the engine writes it; `expires` and `next` are SQLite
// modifiers of now.
void add_loop(const ServeEnv& e, const std::string& hex_id, const std::string& session, const std::string& expires,
              const std::string& next, const std::string& ttl, const std::string& max_tokens = "0") {
  // Each loop is fixed-paced at 1 s, with max_ticks 50, created a minute ago, and has no ticks or
  // failures yet. A max_tokens of 0 is the default.
  e.sql(
      "INSERT INTO loops (id, session_id, prompt, pacing_kind, interval_secs, min_interval_secs, "
      "max_interval_secs, max_ticks, ttl_secs, max_total_tokens, status, created_by, created_at, expires_at, "
      "next_tick_at, ticks_run, consecutive_failures) VALUES (X'" +
      hex_id + "', '" + session + "', 'check', 'fixed', 1, 10, 3600, 50, " + ttl + ", " + max_tokens +
      ", 'active', 'owner', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 minutes'), strftime('%Y-%m-%dT%H:%M:%SZ', "
      "'now', '" +
      expires + "'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '" + next + "'), 0, 0);");
}

// SQLite's hex() yields upper-case digits, so loop ids are passed in upper case.
std::string loop_field(const ServeEnv& e, const std::string& field, const std::string& hex_id) {
  return e.sql("SELECT " + field + " FROM loops WHERE hex(id) = '" + hex_id + "';");
}

// Polls the condition every 200 ms for up to 60 s and returns false once the limit has passed.
template <typename F>
bool eventually(F cond) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

constexpr const char* kLive = "0123456789AB4CDE8F0123456789ABCD";
constexpr const char* kExpired = "FEDCBA98765443218765FEDCBA987654";
constexpr const char* kTokens = "11112222333344445555666677778888";

TEST(ServeLoops, ARestartEndsTheExpiredLoopAndKeepsTheOtherTicking) {
  ServeEnv e;
  {
    // A first plain start creates the schema, so the rows inserted directly below have tables to
    // go into.
    ServerProcess first({"serve", "--port", "0"}, e.env());
    started(first);
    ASSERT_EQ(stop(first), 0) << first.err();
  }
  add_session(e, "live");
  add_session(e, "old");
  // The live loop was due one second ago and expires in an hour. The other loop already passed its
  // expiry, with a ttl of 60 s.
  add_loop(e, kLive, "live", "+1 hours", "-1 seconds", "3600");
  add_loop(e, kExpired, "old", "-1 seconds", "+1 hours", "60");

  ServerProcess p({"serve", "--port", "0"}, mock_env(e));
  const uint16_t port = started(p);
  EXPECT_NE(event_index(log_events(p.err()), "INFO loop: replayed loops from storage armed=1 expired=1"), -1)
      << p.err();
  // The expired loop ends as budget_exhausted with a ttl error, and a stop notice is posted as an
  // assistant message in its session.
  EXPECT_EQ(loop_field(e, "status || ' ' || last_error", kExpired), "budget_exhausted ttl budget (60s) expired\n");
  EXPECT_NE(e.sql("SELECT content FROM messages WHERE session_id = 'old' AND role = 'assistant';")
                .find("stopped: ttl budget (60s) expired. Create a new loop with a higher budget to continue."),
            std::string::npos);
  // Prefixing "0" makes empty output parse as 0, and stoi stops at the trailing newline.
  EXPECT_TRUE(eventually([&] { return std::stoi("0" + loop_field(e, "ticks_run", kLive)) >= 2; })) << p.err();
  // The status and the failure count are concatenated, so "active0" means still active with no
  // failures.
  EXPECT_EQ(loop_field(e, "status || consecutive_failures", kLive), "active0\n");
  auto listed = parse_response(http_request(port, "GET", "/v1/loops"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"id\":\"01234567-89ab-4cde-8f01-23456789abcd\""), std::string::npos) << listed.body;
  EXPECT_EQ(stop(p), 0) << p.err();
}

TEST(ServeLoops, ATokenBudgetEndsTheLoopOnTheServersOwnUsageRows) {
  ServeEnv e;
  {
    ServerProcess first({"serve", "--port", "0"}, e.env());
    started(first);
    ASSERT_EQ(stop(first), 0) << first.err();
  }
  add_session(e, "tok");
  // A max_total_tokens of 5 is a cap that the mock's recorded usage reaches, which ends the loop.
  add_loop(e, kTokens, "tok", "+1 hours", "-1 seconds", "3600", "5");
  ServerProcess p({"serve", "--port", "0"}, mock_env(e));
  started(p);
  EXPECT_TRUE(eventually([&] { return loop_field(e, "status", kTokens) == "budget_exhausted\n"; })) << p.err();
  EXPECT_EQ(loop_field(e, "substr(last_error, 1, 40)", kTokens), "max_total_tokens budget (5) exhausted — \n");
  // The usage counted is the rows the server wrote itself, all with the provider id mock.
  EXPECT_EQ(e.sql("SELECT DISTINCT provider_id FROM token_usage WHERE session_id = 'tok';"), "mock\n");
  EXPECT_EQ(stop(p), 0) << p.err();
}

}  // namespace loops_replay_test
