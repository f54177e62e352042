/*
 * Drives the incident HTTP routes through the API router: webhook ingest with token checks and
 * deduplication, manual creation, listing and lookup, model-driven analysis into an RCA, approved
 * repair, the markdown report and dismissal. Each test builds a Fixture that wires a migrated
 * SQLite-backed incident store, an in-memory audit sink and a scripted mock model wrapped in
 * HeldBackend into one AppState. A fresh router is built from that state for every request.
 * Assertions check status codes, JSON bodies, status transitions and the audit entries each step
 * appends. The last test runs a live server and uses HeldBackend's hold/release handshake to drop
 * the client mid-analysis.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "api/app_state.h"
#include "api/routes.h"
#include "api_fixture.h"
#include "async/oneshot.h"
#include "incidents/rca.h"
#include "incidents/store.h"
#include "llm/mock.h"
#include "repositories/store_and_lock_probe.h"
#include "scheduler/webhook_tokens.h"
#include "types/ids.h"
#include "web/live_server.h"
#include "web/router.h"

using namespace kestrune;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using types::Json;

namespace incident_routes_test {

// Audit sink that keeps every appended entry under a mutex, so tests can query it while server
// threads are still appending; append always reports success.
class AuditLog final : public audit::HotlAuditSink {
 public:
  std::string describe() const override { return "AuditLog"; }
  asio::awaitable<audit::AuditAppendResult> append(audit::AuditEntry entry) override {
    std::lock_guard lk(mu);
    entries.push_back(std::move(entry));
    co_return audit::AuditAppendResult::success();
  }
  // Returns copies of the matching entries in append order, so callers can use back() for the
  // newest; an action with no entries yields an empty vector.
  std::vector<audit::AuditEntry> with_action(const std::string& action) {
    std::lock_guard lk(mu);
    std::vector<audit::AuditEntry> out;
    for (const auto& e : entries) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }
  std::mutex mu;
  std::vector<audit::AuditEntry> entries;
};

// Accepts the token "t" for the route "incidents"; "boom" fails the lookup.
class FakeVerifier final : public scheduler::WebhookTokenVerifier {
 public:
  // Throwing, rather than returning false, is what separates the 500 "internal error" case from
  // the 401 invalid-token case in the ingest test.
  asio::awaitable<bool> verify(std::string token, std::string route_id) override {
    if (token == "boom") throw scheduler::WebhookTokenError(scheduler::WebhookTokenError::Kind::Backend, "disk");
    co_return token == "t" && route_id == "incidents";
  }
};

// Records every request; while `hold` is set, a call waits for release().
class HeldBackend final : public llm::LlmBackend {
 public:
  explicit HeldBackend(std::shared_ptr<llm::LlmBackend> inner) : inner_(std::move(inner)) {}
  // Logs the request, and if a hold is armed, makes a one-shot channel, keeps its sender for
  // release(), fulfils the entered promise and disarms the hold, so only the first call after
  // hold() waits. The lock is dropped before awaiting, so release() can take it while this call is
  // parked; the request then goes to the inner mock.
  asio::awaitable<llm::ChatStreamPtr> stream_chat(llm::ChatRequest request) override {
    std::optional<async::OneShotReceiver<bool>> wait;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(request);
      if (hold_) {
        auto [tx, rx] = async::make_oneshot<bool>();
        release_ = std::move(tx);
        wait.emplace(std::move(rx));
        entered_.set_value();
        hold_ = false;
      }
    }
    if (wait) co_await wait->recv();
    co_return co_await inner_->stream_chat(std::move(request));
  }
  std::string_view backend_name() const override { return "held"; }
  // Must be called before the request is sent: a call that arrives before the hold is armed passes
  // straight through and the returned future never becomes ready. The promise is replaced so each
  // hold gets its own future.
  std::future<void> hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
    entered_ = {};
    return entered_.get_future();
  }
  void release() {
    std::lock_guard lk(mu_);
    // Does nothing if no call has been held yet, because release_ stays empty until stream_chat
    // arms it.
    if (release_) release_->send(true);
  }
  // Returns a copy, so the test can inspect requests without racing calls still running on server
  // threads.
  std::vector<llm::ChatRequest> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::shared_ptr<llm::LlmBackend> inner_;
  std::mutex mu_;
  bool hold_ = false;
  std::promise<void> entered_;
  std::optional<async::OneShotSender<bool>> release_;
  std::vector<llm::ChatRequest> requests_;
};

// An analyst reply in the RCA contract shape; the analysis test expects its "high" confidence to
// come back as 0.9 and its one action item to be echoed.
const std::string kContract =
    R"({"summary":"Disk filled","impact":"writes failed for 5 min","root_cause":"log rotation off","timeline":[],)"
    R"("action_items":[{"priority":"P1","action":"enable rotation","assignee":"ops"}],"confidence":"high",)"
    R"("evidence_refs":[]})";

struct Fixture {
  // Backs the incident store through its pool; tests also count and edit its rows directly to set
  // up states the routes cannot reach.
  storage::testing::MigratedStore db{6};
  std::shared_ptr<incidents::SqliteIncidentStore> store = std::make_shared<incidents::SqliteIncidentStore>(db.pool());
  std::shared_ptr<AuditLog> audit = std::make_shared<AuditLog>();
  // Replaced on every script() call, so requests() only holds calls made since the latest script
  // and a hold never carries over.
  std::shared_ptr<HeldBackend> backend;
  api::AppState state = testing_api::test_state();

  // The default is a single "ok" reply; passing with_verifier false leaves the token verifier
  // unset, which the ingest test uses for the 503 case.
  explicit Fixture(std::vector<std::string> replies = {"ok"}, bool with_verifier = true) {
    script(std::move(replies));
    state.incidents = store;
    state.audit = audit;
    if (with_verifier) state.webhook_token_verifier = std::make_shared<FakeVerifier>();
  }
  // The model's replies, one per call; "TOOL" asks for a tool instead.
  void script(std::vector<std::string> replies) {
    std::vector<llm::MockTurn> turns;
    for (auto& r : replies) {
      llm::MockTurn t;
      if (r == "TOOL") {
        // The test pairs this with max_iterations 1 and expects the turn to stop at MaxIterations.
        t.tool_calls.push_back({"c1", "missing_tool", "{}"});
      } else {
        t.text = r;
      }
      turns.push_back(std::move(t));
    }
    backend = std::make_shared<HeldBackend>(llm::MockBackend::with_script(turns));
    // Written into state so the next router built by send() picks up the new backend.
    state.agent_config.backend = backend;
  }
  // Builds the router from the current state on each call, so later changes to state such as a new
  // backend or max_iterations take effect; run drives the handler to completion.
  web::Response send(web::Request request) {
    web::Router router = api::build_api_router(state);
    return run(router.handle(std::move(request)));
  }
  Json body(const web::Response& r) { return types::parse_json(r.body); }
  // A manual incident; its id.
  std::string open(const std::string& body_text = R"({"title":"Disk full"})") {
    auto r = send(json_request("POST", "/v1/incidents", body_text));
    // A non-fatal check: on failure the test goes on, and the body lookup below runs on whatever
    // came back.
    EXPECT_EQ(r.status, 201) << r.body;
    return body(r)["incident"]["id"].get<std::string>();
  }
  std::string status(const std::string& id) {
    return body(send(make_request("GET", "/v1/incidents/" + id)))["incident"]["status"].get<std::string>();
  }
};

// Only the action varies; the ingest test expects "created" to open an incident and "resolved" to
// be answered with ignored:true. Issue id 123 becomes external id "sentry:123".
std::string sentry_body(const std::string& action = "created") {
  return R"({"action":")" + action +
         R"(","data":{"issue":{"id":"123","title":"NullPointer","level":"error","firstSeen":"2026-05-01T10:00:00Z",)"
         R"("permalink":"https://sentry.example/1","project":{"slug":"web"},)"
         R"("tags":[{"key":"environment","value":"prod"}]}}})";
}

TEST(IncidentIngest, TokenSourceAndDeduplication) {
  Fixture f;
  // Leaves the header out when the token is nullopt, so a missing header and a blank one can be
  // tested apart.
  auto ingest = [&](const std::string& source, std::optional<std::string> token, const std::string& body) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (token) headers.emplace_back("X-Kestrune-Token", *token);
    return f.send(json_request("POST", "/v1/incidents/ingest/" + source, body, headers));
  };
  struct Case {
    std::string source;
    std::optional<std::string> token;
    int status;
    std::string message;
    std::string challenge;
  };
  // Run in order on one fixture and none creates an incident. A whitespace-only token counts as
  // missing; the token is checked before the source, so "Sentry" with a bad token gets 401 but
  // with "t" gets 404, showing source names match case-sensitively.
  const std::vector<Case> refusals = {
      {"sentry", std::nullopt, 401, "unauthorized: X-Kestrune-Token header missing or empty",
       R"(Bearer realm="webhook", error="invalid_request", error_description="X-Kestrune-Token header missing or empty")"},
      {"sentry", "   ", 401, "unauthorized: X-Kestrune-Token header missing or empty", ""},
      {"Sentry", "other", 401, "unauthorized: invalid webhook token for incident ingest",
       R"(Bearer realm="webhook", error="invalid_token", error_description="invalid webhook token for incident ingest")"},
      {"Sentry", "t", 404, "unknown source: Sentry", ""},
      {"sentry", "boom", 500, "internal error", ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.source + " " + c.token.value_or("(none)"));
    auto r = ingest(c.source, c.token, sentry_body());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(f.body(r)["message"], c.message);
    // An empty challenge means the header is not checked for that case.
    if (!c.challenge.empty()) {
      EXPECT_EQ(testing_web::header(r, "WWW-Authenticate"), c.challenge);
    }
  }

  // A non-created action is acknowledged with 200 and nothing is stored, as the zero row count
  // confirms.
  auto ignored = ingest("sentry", "t", sentry_body("resolved"));
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, R"({"ignored":true,"action":"resolved"})");
  EXPECT_EQ(f.db.count("SELECT count(*) FROM incidents"), 0);

  // alert_id is present but numeric, and the expected message is the same as for a missing field.
  auto bad = ingest("datadog", "t", R"({"alert_type":"error","alert_id":5})");
  EXPECT_EQ(f.body(bad)["message"], "bad request: missing `alert_id`");

  // Surrounding spaces and a tab are accepted, so the token is trimmed before verification.
  auto first = ingest("sentry", " t\t", sentry_body());
  ASSERT_EQ(first.status, 201) << first.body;
  Json view = f.body(first);
  EXPECT_EQ(view["was_duplicate"], false);
  EXPECT_EQ(view["incident"]["external_id"], "sentry:123");
  // The issue's level "error" maps to severity "high".
  EXPECT_EQ(view["incident"]["severity"], "high");
  EXPECT_EQ(view["incident"]["project"], "web");
  EXPECT_EQ(view["incident"]["environment"], "prod");
  EXPECT_EQ(view["incident"]["raw_payload"], types::parse_json(sentry_body()));
  // The same external id returns 200 with the existing incident instead of a second row.
  auto second = ingest("sentry", "t", sentry_body());
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(f.body(second)["was_duplicate"], true);
  EXPECT_EQ(f.body(second)["incident"]["id"], view["incident"]["id"]);

  auto opened = f.audit->with_action("incident.open");
  // Only one open entry across both ingests: the duplicate is not audited.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].resource, "incident:" + view["incident"]["id"].get<std::string>());
  EXPECT_EQ(types::to_json_text(opened[0].details),
            R"({"source":"sentry","external_id":"sentry:123","title":"NullPointer","severity":"high"})");

  // Without the scheduler's verifier, or without a store: 503.
  Fixture off({"ok"}, false);
  // Same request with a valid token; without a verifier the route answers 503 before any lookup.
  auto r = off.send(json_request("POST", "/v1/incidents/ingest/sentry", sentry_body(), {{"X-Kestrune-Token", "t"}}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(off.body(r)["message"], "service unavailable: incident webhook token validator not wired");
}

TEST(IncidentRoutes, ListCreateGet) {
  Fixture f;
  EXPECT_EQ(f.send(make_request("GET", "/v1/incidents")).body, "[]");
  auto created = f.send(json_request("POST", "/v1/incidents", R"({"title":"Disk full"})"));
  ASSERT_EQ(created.status, 201);
  Json incident = f.body(created)["incident"];
  // Manual incidents get a "manual:" external id, severity medium, project unknown and a null
  // environment.
  EXPECT_EQ(incident["external_id"].get<std::string>().rfind("manual:", 0), 0u);
  EXPECT_EQ(incident["severity"], "medium");
  EXPECT_EQ(incident["project"], "unknown");
  EXPECT_TRUE(incident["environment"].is_null());
  EXPECT_EQ(incident["raw_payload"], Json({{"title", "Disk full"}}));

  struct Case {
    std::string target;
    int status;
    std::string body_start;
  };
  // Only the start of each body is compared. Status filters match exact lowercase names, an empty
  // value is an unknown status, a repeated parameter fails query parsing, a non-UUID path id is
  // 400 and an unknown UUID is 404.
  const std::vector<Case> cases = {
      {"/v1/incidents?status=Open", 400, R"({"code":"bad_request","message":"bad request: unknown status: Open"})"},
      {"/v1/incidents?status=", 400, R"({"code":"bad_request","message":"bad request: unknown status: "})"},
      {"/v1/incidents?status=open&status=open", 400, "Failed to deserialize query string: "},
      {"/v1/incidents?status=dismissed", 200, "[]"},
      {"/v1/incidents?status=open&limit=1", 200, "[{"},
      {"/v1/incidents/abc", 400, "Invalid URL: "},
      {"/v1/incidents/" + types::new_uuid_v4(), 404, R"({"code":"not_found","message":"not found"})"},
  };
  for (const auto& c : cases) {
    auto r = f.send(make_request("GET", c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start) << c.target;
  }
  auto one = f.body(f.send(make_request("GET", "/v1/incidents/" + incident["id"].get<std::string>())));
  EXPECT_EQ(one["rcas"], Json::array());
  EXPECT_EQ(one["repairs"], Json::array());

  auto empty = f.send(json_request("POST", "/v1/incidents", "{}"));
  EXPECT_EQ(f.body(empty)["message"],
            "bad request: malformed payload: manual incident `title` must be a non-empty string");

  // A caller's id: 201, then 200 (same incident), then 201 once dismissed.
  std::string ticket = R"({"title":"Printer","id":"ticket-7"})";
  std::string id = f.open(ticket);
  auto again = f.send(json_request("POST", "/v1/incidents", ticket));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(f.body(again)["incident"]["id"], id);
  // Dismissal frees the caller's id, so opening the same ticket again creates a new incident.
  EXPECT_EQ(f.send(make_request("POST", "/v1/incidents/" + id + "/dismiss")).status, 200);
  EXPECT_NE(f.open(ticket), id);

  // A text id written by another tool makes the list fail as a whole.
  f.db.exec(
      "INSERT INTO incidents (id, source, external_id, title, severity, occurred_at, raw_payload) VALUES "
      "('x', 'manual', 'm', 't', 'low', '2026-01-01T00:00:00Z', '{}')");
  // The row's id is not a UUID, and the whole list fails rather than skipping it.
  EXPECT_EQ(f.send(make_request("GET", "/v1/incidents")).status, 500);

  // State without an incident store: every incident route tried here answers the same 503 body.
  api::AppState bare = testing_api::test_state();
  web::Router router = api::build_api_router(bare);
  for (auto request : {make_request("GET", "/v1/incidents"), make_request("GET", "/v1/incidents/" + id + "/report"),
                       make_request("POST", "/v1/incidents/" + id + "/analyze"),
                       make_request("POST", "/v1/incidents/" + id + "/approve-repair")}) {
    auto r = run(router.handle(std::move(request)));
    EXPECT_EQ(r.body,
              R"({"code":"service_unavailable","message":"service unavailable: incident store not configured"})");
  }
}

TEST(IncidentPipeline, AnalysisStoresTheRcaOrReturnsTheIncidentToOpen) {
  // The JSON sits in a fenced block with prose around it; the test expects the fields to be parsed
  // from the block while raw_markdown keeps the whole reply.
  const std::string fenced = "Here is my analysis:\n```json\n" + kContract + "\n```\nHope it helps.";
  Fixture f({fenced});
  std::string id = f.open();
  auto r = f.send(make_request("POST", "/v1/incidents/" + id + "/analyze"));
  ASSERT_EQ(r.status, 200) << r.body;
  Json out = f.body(r);
  EXPECT_EQ(out["status"], "awaiting_approval");
  EXPECT_EQ(out["rca"]["raw_markdown"], fenced);
  EXPECT_EQ(out["rca"]["confidence"], 0.9);
  EXPECT_EQ(out["rca"]["session_id"], "incident:" + id);
  EXPECT_EQ(types::to_json_text(out["rca"]["action_items"]),
            R"([{"assignee":"ops","action":"enable rotation","priority":"P1"}])");
  // The analyst saw the prompt built from the stored incident, under the label.
  auto requests = f.backend->requests();
  ASSERT_FALSE(requests.empty());
  incidents::IncidentId iid;
  ASSERT_TRUE(types::parse_uuid(id, iid));
  auto stored = run(f.store->get_incident(iid));
  // The prompt was built after the incident moved to analyzing, so the stored copy is set to
  // Analyzing to rebuild the same prompt text.
  stored.status = incidents::IncidentStatus::Analyzing;
  EXPECT_EQ(requests[0].messages.back().content, incidents::analyst_prompt(stored));
  EXPECT_EQ(requests[0].session_id, "incident:" + id);
  auto analyzed = f.audit->with_action("incident.analyzed");
  ASSERT_EQ(analyzed.size(), 1u);
  EXPECT_EQ(analyzed[0].resource, "incident:" + id);
  EXPECT_EQ(types::to_json_text(analyzed[0].details), R"({"rca_id":")" + out["rca"]["id"].get<std::string>() +
                                                          R"(","confidence":0.9,"root_cause":"log rotation off"})");

  // A second analysis is refused with 409, since awaiting_approval cannot move back to analyzing.
  auto twice = f.send(make_request("POST", "/v1/incidents/" + id + "/analyze"));
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(f.body(twice)["message"], "conflict: illegal status transition: awaiting_approval \xE2\x86\x92 analyzing");

  struct Failure {
    std::vector<std::string> replies;
    uint32_t max_iterations;
    std::string message;
  };
  // Two contracts back to back fail as trailing characters; a whitespace reply ends Completed with
  // no usable reply; the tool request exhausts one iteration.
  const std::vector<Failure> failures = {
      {{"no json here"}, 8, "bad gateway: analyst reply did not match the RCA contract: reply contains no JSON object"},
      {{kContract + "\n" + kContract},
       8,
       "bad gateway: analyst reply did not match the RCA contract: trailing characters at line 2 column 1"},
      {{"   \n"},
       8,
       "bad gateway: analyst turn failed: analyst turn stopped without a usable reply (stop_reason: Completed)"},
      {{"TOOL"},
       1,
       "bad gateway: analyst turn failed: analyst turn stopped without a usable reply (stop_reason: MaxIterations)"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.message);
    f.script(c.replies);
    // Persists in state for later cases; only the last case lowers it.
    f.state.agent_config.max_iterations = c.max_iterations;
    std::string fresh = f.open();
    auto failed = f.send(make_request("POST", "/v1/incidents/" + fresh + "/analyze"));
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(f.body(failed)["message"], c.message);
    // A failed analysis returns the incident to open instead of leaving it in analyzing.
    EXPECT_EQ(f.status(fresh), "open");
    auto entries = f.audit->with_action("incident.analysis_failed");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().resource, "incident:" + fresh);
    // The audited reason is the response message with one of the two prefixes removed.
    EXPECT_EQ("bad gateway: analyst turn failed: " + entries.back().details["reason"].get<std::string>() == c.message ||
                  "bad gateway: analyst reply did not match the RCA contract: " +
                          entries.back().details["reason"].get<std::string>() ==
                      c.message,
              true);
  }
}

TEST(IncidentPipeline, ApprovedRepair) {
  Fixture f({kContract});
  auto analyzed = [&]() {
    // Re-scripts each time, since earlier calls used up the previous script's replies.
    f.script({kContract});
    std::string id = f.open();
    auto r = f.send(make_request("POST", "/v1/incidents/" + id + "/analyze"));
    EXPECT_EQ(r.status, 200) << r.body;
    return std::make_pair(id, f.body(r)["rca"]["id"].get<std::string>());
  };
  auto approve = [&](const std::string& id, const std::string& rca_id) {
    return f.send(json_request("POST", "/v1/incidents/" + id + "/approve-repair", R"({"rca_id":")" + rca_id + "\"}"));
  };

  auto [id, rca_id] = analyzed();
  auto no_body = f.send(make_request("POST", "/v1/incidents/" + id + "/approve-repair"));
  EXPECT_EQ(f.body(no_body)["message"],
            "bad request: request body must be JSON with `rca_id` \xE2\x80\x94 the RCA this approval was made against");
  // An empty object and a non-UUID rca_id are both 422, unlike the missing body's 400.
  EXPECT_EQ(f.send(json_request("POST", "/v1/incidents/" + id + "/approve-repair", "{}")).status, 422);
  EXPECT_EQ(f.send(json_request("POST", "/v1/incidents/" + id + "/approve-repair", R"({"rca_id":"x"})")).status, 422);
  std::string other = types::new_uuid_v4();
  // A well-formed id that is not the latest RCA is a conflict and leaves the status unchanged.
  auto stale = approve(id, other);
  EXPECT_EQ(f.body(stale)["message"],
            "conflict: rca_id " + other + " is not the latest RCA (" + rca_id + ") for this incident");
  EXPECT_EQ(f.status(id), "awaiting_approval");

  std::string never = f.open();
  auto open = approve(never, other);
  // Approving an open incident fails on the status transition before any RCA is looked at.
  EXPECT_EQ(f.body(open)["message"], "conflict: illegal status transition: open \xE2\x86\x92 repairing");

  // The executor's reply becomes the repair summary; the test expects the prompt to carry the
  // approved RCA with confidence 0.9 printed as 0.90.
  f.script({"Rotation enabled.\nVerify with logrotate -d."});
  auto done = approve(id, rca_id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(f.body(done)["status"], "resolved");
  EXPECT_EQ(f.body(done)["repair"]["ok"], true);
  EXPECT_EQ(f.body(done)["repair"]["summary"], "Rotation enabled.\nVerify with logrotate -d.");
  EXPECT_EQ(f.status(id), "resolved");
  auto requests = f.backend->requests();
  EXPECT_NE(requests.back().messages.back().content.find("Approved RCA (confidence 0.90):"), std::string::npos);
  auto repaired = f.audit->with_action("incident.repaired");
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(types::to_json_text(repaired[0].details), R"({"repair_id":")" +
                                                          f.body(done)["repair"]["id"].get<std::string>() +
                                                          R"(","rca_id":")" + rca_id + R"(","ok":true})");
  // The incident is now resolved, so a second approval is a conflict.
  EXPECT_EQ(approve(id, rca_id).status, 409);

  auto [blank_id, blank_rca] = analyzed();
  // A blank executor reply still returns a body, but the repair ends failed with a stop-reason
  // summary.
  f.script({"  "});
  auto blank = approve(blank_id, blank_rca);
  EXPECT_EQ(f.body(blank)["status"], "failed");
  EXPECT_EQ(f.body(blank)["repair"]["summary"], "executor produced no report (stop_reason: Completed)");
  EXPECT_EQ(f.audit->with_action("incident.repair_failed").back().details["ok"], false);

  // An incident waiting for approval without any RCA ends failed.
  std::string bare = f.open();
  // Moves every open manual incident to awaiting_approval without an RCA, including bare.
  f.db.exec("UPDATE incidents SET status = 'awaiting_approval' WHERE external_id LIKE 'manual:%' AND status = 'open'");
  auto no_rca = approve(bare, other);
  // With no RCA recorded, approval is refused and the incident is marked failed.
  EXPECT_EQ(f.body(no_rca)["message"], "conflict: incident has no RCA to execute");
  EXPECT_EQ(f.status(bare), "failed");
  EXPECT_EQ(types::to_json_text(f.audit->with_action("incident.repair_failed").back().details),
            R"({"reason":"no RCA recorded"})");

  // The report after the repair, and dismissal.
  auto report = f.send(make_request("GET", "/v1/incidents/" + id + "/report"));
  EXPECT_EQ(testing_web::header(report, "Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(report.body.rfind("> **Status**: resolved\n\n# Incident RCA: Disk full\n", 0), 0u);
  // The summary's newline is flattened to a space inside the table cell.
  EXPECT_NE(report.body.find("| ok | Rotation enabled. Verify with logrotate -d. |\n"), std::string::npos);

  std::string fresh = f.open();
  auto dismissed = f.send(make_request("POST", "/v1/incidents/" + fresh + "/dismiss"));
  EXPECT_EQ(f.body(dismissed)["status"], "dismissed");
  auto entry = f.audit->with_action("incident.dismissed").back();
  EXPECT_EQ(entry.resource, "incident:" + fresh);
  // The dismissal entry carries two details, with source first.
  EXPECT_EQ(entry.details.size(), 2u);
  EXPECT_EQ(entry.details.begin().key(), "source");
  auto again = f.send(make_request("POST", "/v1/incidents/" + fresh + "/dismiss"));
  // Re-dismissing is refused as a dismissed-to-dismissed transition; an unknown id is 404.
  EXPECT_EQ(f.body(again)["message"], "conflict: illegal status transition: dismissed \xE2\x86\x92 dismissed");
  EXPECT_EQ(f.send(make_request("POST", "/v1/incidents/" + types::new_uuid_v4() + "/dismiss")).status, 404);
}

// A client that goes away while the analyst's turn runs leaves the same
// rows and entries as one that waited.
TEST(IncidentPipeline, ClientLeavingDuringTheTurnStrandsNothing) {
  // Runs once with a contract reply and once with a failing one, so both outcomes are checked
  // after the client leaves.
  for (bool good_reply : {true, false}) {
    Fixture f({good_reply ? kContract : std::string("not json")});
    std::string id = f.open();
    testing_web::LiveServer server(api::build_api_router(f.state));
    // Armed before the request is sent so the analyst's first model call parks.
    auto entered = f.backend->hold();
    {
      testing_web::RawClient client(server.port());
      client.send("POST /v1/incidents/" + id + "/analyze HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
      ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      // The status is already analyzing while the model call is parked.
      EXPECT_EQ(f.status(id), "analyzing");
      client.close();
    }
    // Give the server time to see the departure and drop the handler before
    // the model answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The model answers only after the client has gone.
    f.backend->release();
    std::string expected = good_reply ? "awaiting_approval" : "open";
    std::string action = good_reply ? "incident.analyzed" : "incident.analysis_failed";
    // Polls up to 600 times at 50 ms, about 30 seconds, for the outcome's audit entry.
    for (int i = 0; i < 600 && f.audit->with_action(action).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(f.status(id), expected);
    // Exactly one entry: the departed client neither drops the outcome nor records it twice.
    EXPECT_EQ(f.audit->with_action(action).size(), 1u);
  }
}

}  // namespace incident_routes_test
