// `kestrune serve` and the escalations of an earlier run: the start-up replay
// re-arms the timers of open requests, closes overdue ones, and stops the
// server when the requests cannot be read. Plus the policy routes over the
// wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "growing_window.h"
#include "serve_e2e_support.h"

using namespace kestrune::testing;
namespace test_timing = kestrune::test_timing;

namespace hotl_replay_test {

uint16_t started(ServerProcess& p) {
  EXPECT_TRUE(p.wait_for_output("running at")) << p.err();
  return p.port().value_or(0);
}

int stop(ServerProcess& p) {
  p.interrupt();
  return p.wait();
}

// A migrated store: one run of the server. How long it took to start.
std::chrono::steady_clock::duration migrate(const ServeEnv& e) {
  const auto begun = std::chrono::steady_clock::now();
  ServerProcess first({"serve", "--port", "0"}, e.env());
  started(first);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(stop(first), 0) << first.err();
  return took;
}

// An escalation and its pending request written as the gate writes them,
// expiring `offset` from now (an SQLite modifier such as "+4 seconds").
void add_escalation(const ServeEnv& e, const std::string& hex_id, const std::string& offset,
                    const std::string& args = "{}") {
  e.sql("INSERT INTO hotl_escalations (id, session_id, top_level_scope, status, created_at) VALUES (X'" + hex_id +
        "', X'" + hex_id + "', 'tool_call.write_file', 'pending', '2026-01-01T00:00:00+00:00');"
        "INSERT INTO hotl_pending (id, escalation_id, scope, tool, args_redacted, status, expires_at, created_at) "
        "VALUES (randomblob(16), X'" + hex_id + "', 'tool_call.write_file', 'tool_call.write_file', '" + args +
        "', 'pending', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '" + offset + "'), '2026-01-01T00:00:00+00:00');");
}

std::string status_of(const ServeEnv& e, const std::string& hex_id) {
  return e.sql("SELECT status FROM hotl_pending WHERE escalation_id = X'" + hex_id + "';");
}

constexpr const char* kOpen = "0123456789ab4cde8f0123456789abcd";
constexpr const char* kOverdue = "fedcba98765443218765fedcba987654";

// What a server run shows of the two requests right after its start.
struct ReplayedRun {
  std::unique_ptr<ServerProcess> server;
  uint16_t port = 0;
  std::string err, overdue_status, overdue_closed_at_deadline, open_status;
  ParsedResponse listed;
};

TEST(ServeHotl, ReplayReattachesOpenRequestsAndExpiresOverdueOnes) {
  ServeEnv e;
  const auto first_start = migrate(e);
  // The open request has to be still open when the server has started and
  // replayed it and the checks below have read it. A start that outlasts
  // the request's time (a loaded machine) proves nothing: that run is
  // stopped and the request written again with more time. The first try
  // gives it twice what the first start took and a second, in whole seconds.
  const std::chrono::milliseconds first_window = std::max<std::chrono::milliseconds>(
      std::chrono::seconds(4), std::chrono::ceil<std::chrono::seconds>(2 * first_start + std::chrono::seconds(1)));
  std::chrono::milliseconds window{};
  std::optional<ReplayedRun> run = test_timing::in_growing_window(
      first_window, [&](std::chrono::milliseconds w) -> std::optional<ReplayedRun> {
        window = w;
        e.sql("DELETE FROM hotl_pending; DELETE FROM hotl_escalations;");
        const auto written = std::chrono::steady_clock::now();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(w).count();
        add_escalation(e, kOpen, "+" + std::to_string(seconds) + " seconds");
        add_escalation(e, kOverdue, "-60 seconds");
        ReplayedRun r;
        r.server = std::make_unique<ServerProcess>(std::vector<std::string>{"serve", "--port", "0"}, e.env());
        r.port = started(*r.server);
        r.err = r.server->err();
        r.overdue_status = status_of(e, kOverdue);
        r.overdue_closed_at_deadline = e.sql(
            "SELECT decided_at = expires_at FROM hotl_pending WHERE escalation_id = X'" + std::string(kOverdue) + "';");
        r.open_status = status_of(e, kOpen);
        r.listed = parse_response(http_request(r.port, "GET", "/v1/hotl/pending"));
        // The stored deadline is cut to whole seconds: up to one second less.
        if (test_timing::still_inside(written, w - std::chrono::seconds(1))) return r;
        stop(*r.server);
        return std::nullopt;
      });
  ASSERT_TRUE(run) << "the start outlasted even a request open for " << window.count() << " ms";
  ServerProcess& p = *run->server;
  const auto events = log_events(run->err, "kestrune_api::hotl::decision_registry");
  EXPECT_NE(event_index(events, "INFO hotl: replayed pending decision waiters from the SQLite store count=1 "
                                "reattached=1 expired=1"),
            -1)
      << run->err;
  EXPECT_NE(event_index(log_events(run->err),
                        "INFO serve: HOTL gate selected per agent.hotl.suspend_on_escalate (+ redaction wiring) "
                        "suspend_on_escalate=true redaction_policy_required=false"),
            -1)
      << run->err;

  // The overdue request closed at its own deadline; the open one waits.
  EXPECT_EQ(run->overdue_status, "expired\n");
  EXPECT_EQ(run->overdue_closed_at_deadline, "1\n");
  EXPECT_EQ(run->open_status, "pending\n");
  EXPECT_EQ(run->listed.status, 200);
  EXPECT_NE(run->listed.body.find("\"escalation_id\":\"01234567-89ab-4cde-8f01-23456789abcd\""), std::string::npos)
      << run->listed.body;

  // The re-armed timer closes it once its deadline has passed.
  auto limit = std::chrono::steady_clock::now() + window + std::chrono::seconds(60);
  while (status_of(e, kOpen) == "pending\n" && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status_of(e, kOpen), "expired\n");
  EXPECT_EQ(e.sql("SELECT julianday(decided_at) >= julianday(expires_at) FROM hotl_pending WHERE escalation_id = X'" +
                  std::string(kOpen) + "';"),
            "1\n");
  EXPECT_EQ(stop(p), 0) << p.err();
}

TEST(ServeHotl, UnreadablePendingRequestsStopTheStart) {
  ServeEnv e;
  migrate(e);
  add_escalation(e, kOpen, "+1 hour", "not json");
  ServerProcess p({"serve", "--port", "0"}, e.env());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("Error: HOTL decision registry boot replay failed: database error: "), std::string::npos)
      << p.err();
  EXPECT_EQ(p.out(), "");
}

TEST(ServeHotl, PolicyRoutesOverTheWire) {
  ServeEnv e;
  ServerProcess p({"serve", "--port", "0"}, e.env());
  const uint16_t port = started(p);
  auto send = [&](const std::string& method, const std::string& target, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    return parse_response(raw_http("127.0.0.1", port, req));
  };
  auto zero = send("POST", "/v1/hotl/policies", R"({"scope":"s","window_seconds":0,"max_count":1})");
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(zero.body, R"({"code":"invalid_request","message":"invalid request: window_seconds must be > 0"})");
  auto created = send("POST", "/v1/hotl/policies", R"({"scope":"tool_call.write_file","window_seconds":60,"max_count":2})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.body.substr(created.body.find("\"id\":\"") + 6, 36);
  EXPECT_EQ(e.sql("SELECT typeof(id) || length(id) FROM hotl_policies;"), "blob16\n");
  EXPECT_EQ(send("PUT", "/v1/hotl/policies/" + std::string("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"),
                 R"({"scope":"s","window_seconds":60,"max_count":1})")
                .status,
            404);
  EXPECT_EQ(send("DELETE", "/v1/hotl/policies/" + id, "").status, 204);
  EXPECT_EQ(send("DELETE", "/v1/hotl/policies/" + id, "").status, 404);
  EXPECT_EQ(stop(p), 0) << p.err();
}

}  // namespace hotl_replay_test
