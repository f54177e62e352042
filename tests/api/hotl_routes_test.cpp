/*
 * Tests the human-on-the-loop HTTP routes: policy create, list, get, replace, patch and delete
 * under /v1/hotl/policies, the pending list, and POST /v1/hotl/decisions, which resolves an
 * escalation raised by a real gate and resumes the suspended call. The Hotl fixture builds SQLite
 * policy, escalation, decision and redaction stores on one migrated database, a DecisionRegistry
 * over the escalations, and a gate. suspend() makes the gate escalate a tool call and returns the
 * waiter that later receives the verdict. Audit entries go to RecordingSink, and each test builds
 * its router after changing the state.
 */
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>

#include "api/app_state.h"
#include "api/routes.h"
#include "api_fixture.h"
#include "hotl/decision_registry.h"
#include "hotl/enforcer.h"
#include "hotl/gates.h"
#include "repositories/support_repo7.h"
#include "types/ids.h"
#include "web/router.h"

using namespace kestrune;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using types::Json;

namespace hotl_routes_test {

// Keeps every entry it is given, even when fail is set, so a test can see what the route tried to
// append; fail only turns the result into a failure.
class RecordingSink final : public audit::HotlAuditSink {
 public:
  std::string describe() const override { return "RecordingSink"; }
  asio::awaitable<audit::AuditAppendResult> append(audit::AuditEntry entry) override {
    std::lock_guard lk(mu);
    entries.push_back(std::move(entry));
    co_return fail ? audit::AuditAppendResult::failure("db: database is locked") : audit::AuditAppendResult::success();
  }
  // Returns a copy taken under the lock, so a reader never sees the vector in the middle of an
  // append.
  std::vector<audit::AuditEntry> taken() {
    std::lock_guard lk(mu);
    return entries;
  }
  std::mutex mu;
  std::vector<audit::AuditEntry> entries;
  bool fail = false;
};

// The HOTL services over a real store, a gate to suspend calls with, and
// the router over them.
class Hotl {
 public:
  // state_ is emplaced before its services are set. The registry runs on the shared test runtime's
  // executor and records through the escalation repository, and the gate gets the same enforcer
  // and registry as the routes, so any escalation it raises is one the decision route can resolve.
  Hotl() {
    state_.emplace(testing_api::test_state());
    auto pool = store_.pool();
    policies = std::make_shared<hotl::SqliteHotlPolicyStore>(pool);
    escalations = std::make_shared<storage::SqliteHotlEscalationRepository>(pool);
    registry = hotl::DecisionRegistry::create(testing_web::runtime().executor(), escalations);
    state_->hotl_policies = policies;
    state_->hotl_enforcer = std::make_shared<hotl::SqliteHotlEnforcer>(pool, policies);
    state_->hotl_decisions = std::make_shared<hotl::SqliteHotlDecisionStore>(pool);
    state_->decision_registry = registry;
    state_->hotl_audit = audit;
    // The empty fourth argument is what the expiry race test replaces with a 30 ms entry keyed by
    // tool_call.
    gate = hotl::build_hotl_gate(true, state_->hotl_enforcer, registry, {},
                                 std::make_shared<storage::SqliteHotlRedactionRepo>(pool), false, nullptr);
  }
  // Shuts the registry down while the store is still alive; the members, store_ included, are
  // destroyed only after this body runs.
  ~Hotl() { registry->shutdown(); }

  api::AppState& state() { return *state_; }
  const storage::testing::MigratedStore& store() const { return store_; }
  // Built from the state as it is now, so a test changes state first and then asks for a router.
  web::Router router() {
    testing_web::LogCapture quiet("error");
    return api::build_api_router(*state_);
  }

  // A tool call suspended by the gate ("tool_call.write_file" has no
  // policy, so it escalates).
  agent::GateSuspend suspend(std::string args = R"({"path":"a.txt","token":"Bearer abc.def"})") {
    // The default arguments carry a bearer token so the pending list's redaction can be checked;
    // any gate outcome other than a suspend throws, so the test stops at once.
    auto json = types::parse_json(args);
    auto d = run(gate->check_tool_call("tool_call.write_file", json, 1.0));
    auto* s = std::get_if<agent::GateSuspend>(&d);
    if (!s) throw std::runtime_error("the gate did not suspend");
    return std::move(*s);
  }

  web::Response get(web::Router& r, const std::string& target) { return run(r.handle(make_request("GET", target))); }
  web::Response send(web::Router& r, const std::string& method, const std::string& target, const std::string& body) {
    return run(r.handle(json_request(method, target, body)));
  }
  // A nullopt content_type sends the request with no Content-Type header at all, which the
  // decision route accepts.
  web::Response decide(web::Router& r, const std::string& body,
                       std::optional<std::string> content_type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (content_type) headers.emplace_back("Content-Type", *content_type);
    return run(r.handle(make_request("POST", "/v1/hotl/decisions", std::move(headers), body)));
  }

  std::shared_ptr<RecordingSink> audit = std::make_shared<RecordingSink>();
  std::shared_ptr<hotl::SqliteHotlPolicyStore> policies;
  std::shared_ptr<storage::SqliteHotlEscalationRepository> escalations;
  std::shared_ptr<hotl::DecisionRegistry> registry;
  std::shared_ptr<agent::HotlGate> gate;

 private:
  storage::testing::MigratedStore store_;
  std::optional<api::AppState> state_;
};

Json body_of(const web::Response& r) { return types::parse_json(r.body); }

// The JSON error's message, or the whole plain-text body of a refusal.
std::string message_of(const web::Response& r) {
  // Plain-text refusals, such as the body decoder's, come back whole, and so does a JSON body with
  // no message member.
  if (testing_web::header(r, "content-type") != "application/json") return r.body;
  auto j = body_of(r);
  return j.contains("message") ? j["message"].get<std::string>() : r.body;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(HotlPolicyRoutes, CreateListReplaceDeleteAndTheirRefusals) {
  Hotl h;
  auto r = h.router();
  auto listed = h.get(r, "/v1/hotl/policies");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "[]");

  struct Case {
    const char* name;
    const char* body;
    uint16_t status;
    const char* message;  // prefix of the answer's message (or plain text)
  };
  // Value checks answer 400 with an invalid request message, while a wrong type, an out-of-range
  // integer or a missing field is refused by the body decoder with 422; malformed JSON gets 400
  // with any message, hence the empty prefix.
  const Case refusals[] = {
      {"window 0", R"({"scope":"s","window_seconds":0,"max_count":1})", 400,
       "invalid request: window_seconds must be > 0"},
      {"no limits", R"({"scope":"s","window_seconds":60})", 400,
       "invalid request: at least one of max_count or max_usd must be set"},
      {"max_count 0", R"({"scope":"s","window_seconds":60,"max_count":0})", 400,
       "invalid request: max_count must be > 0"},
      {"negative max_usd", R"({"scope":"s","window_seconds":60,"max_usd":-0.5})", 400,
       "invalid request: max_usd must be >= 0"},
      {"fractional window", R"({"scope":"s","window_seconds":60.5,"max_count":1})", 422, "Failed to deserialize"},
      {"window as text", R"({"scope":"s","window_seconds":"60","max_count":1})", 422, "Failed to deserialize"},
      {"window beyond i32", R"({"scope":"s","window_seconds":2147483648,"max_count":1})", 422,
       "Failed to deserialize"},
      {"missing scope", R"({"window_seconds":60,"max_count":1})", 422, "Failed to deserialize"},
      {"not JSON", R"({"scope":)", 400, ""},
  };
  for (const auto& c : refusals) {
    auto res = h.send(r, "POST", "/v1/hotl/policies", c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_TRUE(message_of(res).starts_with(c.message)) << c.name << ": " << res.body;
  }
  // No refusal stored a row.
  EXPECT_EQ(h.store().count("SELECT COUNT(*) FROM hotl_policies"), 0);

  // A max_usd of 0 is allowed (the rule is >= 0), and the tool member is accepted but is not among
  // the six keys of the answer.
  auto created = h.send(r, "POST", "/v1/hotl/policies", R"({"scope":"llm_call","window_seconds":60,"max_usd":0,"tool":"x"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(testing_web::header(created, "content-type"), "application/json");
  auto p = body_of(created);
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"id", "scope", "window_seconds", "max_count", "max_usd", "escalate_to"}));
  EXPECT_TRUE(p["max_count"].is_null());
  EXPECT_TRUE(p["escalate_to"].is_null());
  const std::string id = p["id"];

  auto second = h.send(r, "POST", "/v1/hotl/policies",
                       R"({"scope":"tool_call.x","window_seconds":60,"max_count":3,"escalate_to":"owner"})");
  ASSERT_EQ(second.status, 201);
  const std::string id2 = body_of(second)["id"];
  // The scope filter matches exactly; an unknown query parameter is ignored and lists both
  // policies, while a repeated scope is refused.
  EXPECT_EQ(body_of(h.get(r, "/v1/hotl/policies?scope=llm_call")).size(), 1u);
  EXPECT_EQ(h.get(r, "/v1/hotl/policies?scope=none").body, "[]");
  EXPECT_EQ(body_of(h.get(r, "/v1/hotl/policies?other=1")).size(), 2u);
  EXPECT_EQ(h.get(r, "/v1/hotl/policies?scope=a&scope=b").status, 400);

  // PUT replaces all five fields: a dropped target is cleared.
  auto put = h.send(r, "PUT", "/v1/hotl/policies/" + id2, R"({"scope":"tool_call.x","window_seconds":120,"max_count":4})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(body_of(put)["escalate_to"].is_null());
  EXPECT_TRUE(body_of(h.get(r, "/v1/hotl/policies?scope=tool_call.x"))[0]["escalate_to"].is_null());
  auto unknown = types::new_uuid_v4();
  auto missing = h.send(r, "PUT", "/v1/hotl/policies/" + unknown, R"({"scope":"s","window_seconds":1,"max_count":1})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"not_found","message":"not found"})");
  EXPECT_EQ(h.send(r, "PUT", "/v1/hotl/policies/" + unknown, R"({"scope":"s","window_seconds":0,"max_count":1})").status,
            400)
      << "validation before the lookup";

  // GET and PATCH of one policy.
  EXPECT_EQ(body_of(h.get(r, "/v1/hotl/policies/" + id2))["window_seconds"], 120);
  EXPECT_EQ(h.get(r, "/v1/hotl/policies/" + unknown).status, 404);
  // PATCH changes only the members it is given; max_count and the window set by the PUT stay, and
  // the whole answer is compared in key order.
  auto patched = h.send(r, "PATCH", "/v1/hotl/policies/" + id2, R"({"max_usd":2.5,"escalate_to":"alice"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(types::to_json_text(body_of(patched)),
            R"({"id":")" + id2 +
                R"(","scope":"tool_call.x","window_seconds":120,"max_count":4,"max_usd":2.5,"escalate_to":"alice"})");
  // Null members are not given: the owner's client sends every key.
  auto nulls = h.send(r, "PATCH", "/v1/hotl/policies/" + id2,
                      R"({"max_count":null,"max_usd":null,"escalate_to":null,"window_seconds":null})");
  ASSERT_EQ(nulls.status, 200) << nulls.body;
  EXPECT_EQ(body_of(nulls), body_of(patched));
  EXPECT_EQ(message_of(h.send(r, "PATCH", "/v1/hotl/policies/" + id2, R"({"window_seconds":0})")),
            "invalid request: window_seconds must be > 0");
  EXPECT_EQ(h.send(r, "PATCH", "/v1/hotl/policies/" + unknown, R"({"max_count":1})").status, 404);

  // DELETE twice; ids that are not UUIDs are refused by the path reader.
  EXPECT_EQ(run(r.handle(make_request("DELETE", "/v1/hotl/policies/" + id))).status, 204);
  auto again = run(r.handle(make_request("DELETE", "/v1/hotl/policies/" + id)));
  EXPECT_EQ(again.status, 404);
  for (const char* method : {"DELETE", "GET"}) {
    auto bad = run(r.handle(make_request(method, "/v1/hotl/policies/not-a-uuid")));
    EXPECT_EQ(bad.status, 400) << method;
    // Ids that fail UUID parsing get the path reader's plain-text message, for GET as for DELETE.
    EXPECT_TRUE(bad.body.starts_with("Invalid URL: ")) << bad.body;
  }
}

TEST(HotlPolicyRoutes, WithoutTheStoreAndWithABrokenStore) {
  Hotl h;
  // Clearing the store before building the router makes the policy routes answer 503 with a fixed
  // body.
  h.state().hotl_policies = nullptr;
  auto r = h.router();
  auto res = h.get(r, "/v1/hotl/policies");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"code":"service_unavailable","message":"service unavailable: HOTL policy store not wired"})");
  // Body refusals come first.
  EXPECT_EQ(h.send(r, "POST", "/v1/hotl/policies", R"({"scope":1})").status, 422);

  Hotl broken;
  // A row with id x, which is not a UUID, inserted directly into the table makes listing fail; the
  // client sees only a generic 500.
  broken.store().exec("INSERT INTO hotl_policies (id, scope, window_seconds, max_count) VALUES ('x', 's', 60, 1)");
  auto br = broken.router();
  testing_web::LogCapture logs;
  auto failed = broken.get(br, "/v1/hotl/policies");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"code":"internal_error","message":"internal error"})");
  EXPECT_TRUE(logs.contains("HOTL store: ")) << "the detail goes to the log";
}

TEST(HotlDecisionRoutes, AnAllowResumesTheCallOnceAndIsAudited) {
  Hotl h;
  auto r = h.router();
  EXPECT_EQ(h.get(r, "/v1/hotl/pending").body, "[]");
  auto s = h.suspend();

  // The escalation is pending as soon as suspend returns; its session_id equals the escalation id
  // here, and the bearer token in the arguments is stored redacted.
  auto pending = body_of(h.get(r, "/v1/hotl/pending"));
  ASSERT_EQ(pending.size(), 1u);
  auto item = pending[0];
  EXPECT_EQ(keys_of(item), (std::vector<std::string>{"escalation_id", "session_id", "scope", "tool", "args_redacted",
                                                     "expires_at", "created_at"}));
  EXPECT_EQ(item["escalation_id"], s.escalation_id);
  EXPECT_EQ(item["session_id"], s.escalation_id);
  EXPECT_EQ(item["tool"], "tool_call.write_file");
  EXPECT_EQ(item["args_redacted"]["token"], "Bearer [redacted-token]");
  // expires_at is written in UTC with a Z suffix.
  EXPECT_TRUE(item["expires_at"].get<std::string>().ends_with("Z"));

  auto res = h.decide(r, R"({"escalation_id":")" + s.escalation_id + R"(","verdict":"allow","decided_by":"me"})");
  ASSERT_EQ(res.status, 201) << res.body;
  auto d = body_of(res);
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id", "escalation_id", "verdict", "recorded_at", "resumed"}));
  EXPECT_EQ(d["escalation_id"], s.escalation_id);
  EXPECT_EQ(d["verdict"], "allow");
  // resumed is true because the suspended call's waiter was still there to receive the verdict.
  EXPECT_EQ(d["resumed"], true);
  // A time of the form YYYY-MM-DDTHH:MM:SSZ has 10 + 1 + 8 + 1 = 20 characters, so any fraction of
  // a second would fail this check.
  EXPECT_EQ(d["recorded_at"].get<std::string>().size(), 20u) << "whole seconds";
  auto got = run(s.waiter.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->verdict, agent::HotlVerdict::allow());
  EXPECT_EQ(got->decided_by, "me");
  // A resolved escalation leaves the pending list.
  EXPECT_EQ(h.get(r, "/v1/hotl/pending").body, "[]");

  auto entries = h.audit->taken();
  ASSERT_EQ(entries.size(), 1u);
  // The audit actor is owner, while the operator's name stays in the details as decided_by; the
  // details give null for the absent raise_policy and for the created policy.
  EXPECT_EQ(entries[0].actor, "owner");
  EXPECT_EQ(entries[0].action, "hotl.decision");
  EXPECT_EQ(entries[0].resource, "escalation:" + s.escalation_id);
  EXPECT_EQ(types::to_json_text(entries[0].details),
            R"({"verdict":"allow","raise_policy":null,"policy_created_id":null,"decided_by":"me"})");

  // A second decision, even one with a different verdict, is refused with 409 and stores no second
  // row.
  auto repeat = h.decide(r, R"({"escalation_id":")" + s.escalation_id + R"(","verdict":"deny","decided_by":"me"})");
  EXPECT_EQ(repeat.status, 409);
  auto text = message_of(repeat);
  // The conflict message names the escalation and the time it was resolved, in UTC.
  EXPECT_TRUE(text.starts_with("conflict: escalation " + s.escalation_id + " was already resolved at ")) << text;
  EXPECT_TRUE(text.ends_with(" UTC; no further decision can be recorded")) << text;
  EXPECT_EQ(h.store().count("SELECT COUNT(*) FROM hotl_decisions"), 1);
}

TEST(HotlDecisionRoutes, ADenyReachesTheCallWithAnEmptyReasonAndAFailedAuditIsLogged) {
  Hotl h;
  // The sink reports failure, yet the decision still succeeds; the failure shows up only as one
  // log line.
  h.audit->fail = true;
  auto r = h.router();
  auto s = h.suspend();
  testing_web::LogCapture logs;
  // Braced id, verdict written as a map, a repeated key takes its last value.
  auto res = h.decide(r, R"({"escalation_id":"{)" + s.escalation_id +
                             R"(}","verdict":{"deny":null},"decided_by":"x","decided_by":"bob"})");
  ASSERT_EQ(res.status, 201) << res.body;
  // A verdict sent as a one-key map is answered as the plain string.
  EXPECT_EQ(body_of(res)["verdict"], "deny");
  auto got = run(s.waiter.recv());
  ASSERT_TRUE(got);
  // A deny with no reason reaches the call as a deny with an empty reason.
  EXPECT_EQ(got->verdict, agent::HotlVerdict::deny(""));
  EXPECT_EQ(got->decided_by, "bob");
  EXPECT_EQ(logs.count("audit append failed (non-blocking)"), 1u);
  // The stored decision also keeps the last decided_by value.
  EXPECT_EQ(h.store().text("SELECT decided_by FROM hotl_decisions"), "bob");
}

TEST(HotlDecisionRoutes, RefusalsBeforeAnythingIsStored) {
  Hotl h;
  auto r = h.router();
  auto s = h.suspend();
  const std::string id = s.escalation_id;
  struct Case {
    const char* name;
    std::string body;
    uint16_t status;
    std::string message_prefix;
  };
  // The raise case with neither limit and a window of 0 gets the limits message, so limits are
  // checked before the window; the unknown escalation must stay the last case, because the loops
  // below reuse it.
  const Case cases[] = {
      {"not JSON", "{", 400, "invalid request: invalid JSON body: "},
      {"trailing data", "{} x", 400, "invalid request: invalid JSON body: "},
      {"missing verdict", R"({"escalation_id":")" + id + R"(","decided_by":"me"})", 400,
       "invalid request: invalid request body: missing field `verdict`"},
      {"missing decided_by", R"({"escalation_id":")" + id + R"(","verdict":"allow"})", 400,
       "invalid request: invalid request body: missing field `decided_by`"},
      {"not a UUID", R"({"escalation_id":"abc","verdict":"allow","decided_by":"me"})", 400,
       "invalid request: invalid request body: UUID parsing failed: "},
      {"unknown verdict", R"({"escalation_id":")" + id + R"(","verdict":"raise_policy","decided_by":"me"})", 400,
       "invalid request: invalid request body: unknown variant `raise_policy`"},
      {"verdict map of two", R"({"escalation_id":")" + id + R"(","verdict":{"allow":null,"deny":null},"decided_by":"m"})",
       400, "invalid request: invalid request body: invalid length 2, expected map with a single key"},
      {"verdict number", R"({"escalation_id":")" + id + R"(","verdict":1,"decided_by":"m"})", 400,
       "invalid request: invalid request body: invalid type: integer `1`, expected string or map"},
      {"raise without limits (limits first)",
       R"({"escalation_id":")" + id + R"(","verdict":"allow","decided_by":"m","raise_policy":{"scope":"s","window_seconds":0}})",
       400, "invalid request: raise_policy: at least one of max_count or max_usd must be set"},
      {"raise with window 0",
       R"({"escalation_id":")" + id +
           R"(","verdict":"allow","decided_by":"m","raise_policy":{"scope":"s","window_seconds":0,"max_count":5}})",
       400, "invalid request: raise_policy: window_seconds must be > 0"},
      {"raise with max_count 0",
       R"({"escalation_id":")" + id +
           R"(","verdict":"allow","decided_by":"m","raise_policy":{"scope":"s","window_seconds":60,"max_count":0}})",
       400, "invalid request: max_count must be > 0"},
      {"raise without scope",
       R"({"escalation_id":")" + id + R"(","verdict":"allow","decided_by":"m","raise_policy":{"window_seconds":60}})",
       400, "invalid request: invalid request body: missing field `scope`"},
      {"unknown escalation",
       R"({"escalation_id":")" + types::new_uuid_v4() + R"(","verdict":"allow","decided_by":"m"})", 404,
       "escalation "},
  };
  for (const auto& c : cases) {
    auto res = h.decide(r, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_TRUE(message_of(res).starts_with(c.message_prefix)) << c.name << ": " << res.body;
  }
  // The body is read as raw bytes whatever content type it declares, or
  // none: each request reaches the body's own checks and the lookup.
  for (std::optional<std::string> type : std::vector<std::optional<std::string>>{
           std::nullopt, "text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
           "application/json; charset=utf-8"}) {
    auto bad = h.decide(r, "{", type);
    EXPECT_EQ(bad.status, 400) << type.value_or("<none>") << ": " << bad.body;
    EXPECT_TRUE(message_of(bad).starts_with("invalid request: invalid JSON body: ")) << bad.body;
    auto unknown = h.decide(r, cases[std::size(cases) - 1].body, type);
    EXPECT_EQ(unknown.status, 404) << type.value_or("<none>") << ": " << unknown.body;
  }
  // The other JSON routes still want the type declared.
  auto untyped_policy = run(r.handle(make_request("POST", "/v1/hotl/policies", {{"Content-Type", "text/plain"}},
                                                  R"({"scope":"s","window_seconds":60,"max_count":1})")));
  EXPECT_EQ(untyped_policy.status, 415) << untyped_policy.body;
  // The 404 message for an unknown escalation tells the operator where to find the right id.
  EXPECT_TRUE(message_of(h.decide(r, cases[std::size(cases) - 1].body))
                  .ends_with(" not found — it may have expired and been pruned, or the id was mistyped; check the "
                             "escalation_id on the hotl_pending SSE event (the pending banner) and retry"));
  // A body with only the old request_id field gets a 400 in its own field-error shape, not the
  // usual code and message.
  auto legacy = h.decide(r, R"({"request_id":")" + id + R"(","verdict":"allow","decided_by":"me"})");
  EXPECT_EQ(legacy.status, 400);
  EXPECT_EQ(legacy.body,
            R"({"error":"field","field":"escalation_id","message":"request_id was renamed to escalation_id in v1.10.0; update your client to send the `escalation_id` field instead."})");
  // None of the refusals stored a decision or a policy, or reached the audit sink.
  EXPECT_EQ(h.store().count("SELECT COUNT(*) FROM hotl_decisions"), 0);
  EXPECT_EQ(h.store().count("SELECT COUNT(*) FROM hotl_policies"), 0);
  EXPECT_TRUE(h.audit->taken().empty());

  // Still decidable: both names given, "request_id" ignored, raising a policy.
  auto ok = h.decide(r, R"({"request_id":"x","escalation_id":"urn:uuid:)" + id +
                            R"(","verdict":"allow","decided_by":"me","raise_policy":{"scope":"tool_call.write_file","tool":"write_file","window_seconds":60,"max_count":5}})");
  ASSERT_EQ(ok.status, 201) << ok.body;
  auto created = body_of(ok)["policy_created"];
  EXPECT_EQ(created["scope"], "tool_call.write_file");
  EXPECT_EQ(created["max_count"], 5);
  auto entries = h.audit->taken();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].details["policy_created_id"], created["id"]);
  // The audit details hold the raise request with every field, unset ones as null, in the order
  // shown.
  EXPECT_EQ(types::to_json_text(entries[0].details["raise_policy"]),
            R"({"scope":"tool_call.write_file","tool":"write_file","window_seconds":60,"max_count":5,"max_usd":null,"escalate_to":null})");
  // The created policy's id is carried in the answer and the audit details; the decision row's
  // raised_policy_id is NULL.
  EXPECT_EQ(h.store().text("SELECT ifnull(raised_policy_id, 'NULL') FROM hotl_decisions"), "NULL");
}

TEST(HotlDecisionRoutes, ExpiredEscalationsAndMissingServices) {
  Hotl h;
  auto r = h.router();
  auto s = h.suspend();
  storage::Uuid id{};
  ASSERT_TRUE(types::parse_uuid(s.escalation_id, id));
  h.store().exec("UPDATE hotl_pending SET expires_at = '2026-01-02T03:04:05.250+00:00'");
  EXPECT_EQ(h.get(r, "/v1/hotl/pending").body, "[]") << "past its deadline, though still pending";
  auto late = h.decide(r, R"({"escalation_id":")" + s.escalation_id + R"(","verdict":"allow","decided_by":"me"})");
  EXPECT_EQ(late.status, 409);
  // The stored deadline is shown with a space in place of T, its milliseconds kept, and UTC in
  // place of +00:00.
  EXPECT_EQ(message_of(late), "conflict: escalation " + s.escalation_id +
                                  " was already expired at 2026-01-02 03:04:05.250 UTC; no further decision can be "
                                  "recorded");

  h.state().hotl_decisions = nullptr;
  auto r2 = h.router();
  // The 503 comes even though this escalation has expired, so the missing store is noticed first.
  auto none = h.decide(r2, R"({"escalation_id":")" + s.escalation_id + R"(","verdict":"allow","decided_by":"me"})");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(message_of(none), "service unavailable: HOTL decision store not wired");

  // A raise request without a policy store: the decision row stays.
  Hotl p;
  p.state().hotl_policies = nullptr;
  auto r3 = p.router();
  auto s3 = p.suspend();
  auto res = p.decide(r3, R"({"escalation_id":")" + s3.escalation_id +
                              R"(","verdict":"allow","decided_by":"me","raise_policy":{"scope":"s","window_seconds":60,"max_usd":1}})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(message_of(res), "service unavailable: raise_policy requested but HOTL policy store is not wired");
  // The decision row is written before the missing policy store is noticed, so the 503 still
  // leaves one decision behind.
  EXPECT_EQ(p.store().count("SELECT COUNT(*) FROM hotl_decisions"), 1);
}

TEST(HotlDecisionRoutes, TwoRacingDecisionsLeaveOneRowAndOneVerdict) {
  Hotl h;
  auto r = h.router();
  for (int round = 0; round < 20; ++round) {
    auto s = h.suspend();
    auto body = [&](const char* verdict) {
      return R"({"escalation_id":")" + s.escalation_id + R"(","verdict":")" + verdict + R"(","decided_by":"op"})";
    };
    // The latch releases both threads together so the two decisions really race, once per round.
    std::latch start(2);
    web::Response a, b;
    std::thread ta([&] {
      start.arrive_and_wait();
      a = h.decide(r, body("allow"));
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b = h.decide(r, body("deny"));
    });
    ta.join();
    tb.join();
    ASSERT_EQ((a.status == 201) + (b.status == 201), 1) << a.body << " / " << b.body;
    const auto& winner = a.status == 201 ? a : b;
    const auto& loser = a.status == 201 ? b : a;
    EXPECT_EQ(loser.status, 409) << loser.body;
    auto got = run(s.waiter.recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(agent::to_string(got->verdict.kind)), body_of(winner)["verdict"].get<std::string>());
    storage::Uuid id{};
    ASSERT_TRUE(types::parse_uuid(s.escalation_id, id));
    // The stored row is found by request_id, the UUID's 16 bytes written as a hex blob, and it
    // must carry the same verdict the call received.
    EXPECT_EQ(h.store().text("SELECT verdict FROM hotl_decisions WHERE request_id = X'" +
                             types::hex_lower(id.data(), id.size()) + "'"),
              body_of(winner)["verdict"].get<std::string>());
  }
  // One row per round: no round left a second row, and none left no row.
  EXPECT_EQ(h.store().count("SELECT COUNT(*) FROM hotl_decisions"), 20);
}

TEST(HotlDecisionRoutes, ADecisionRacingTheExpiryGivesTheCallOneOutcome) {
  for (int round = 0; round < 20; ++round) {
    Hotl h;
    // Rebuilt with a 30 ms entry for tool_call and assigned before suspend, so this round's
    // escalation expires about 5 ms after the 25 ms sleep, which puts the decision close to the
    // expiry.
    h.gate = hotl::build_hotl_gate(true, h.state().hotl_enforcer, h.registry,
                                   {{"tool_call", std::chrono::milliseconds(30)}},
                                   std::make_shared<storage::SqliteHotlRedactionRepo>(h.store().pool()), false, nullptr);
    auto r = h.router();
    auto s = h.suspend();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto res = h.decide(r, R"({"escalation_id":")" + s.escalation_id + R"(","verdict":"allow","decided_by":"op"})");
    // Whatever the route answered, the waiter gets exactly one outcome.
    auto got = run(s.waiter.recv());
    ASSERT_TRUE(got) << "round " << round;
    int64_t rows = h.store().count("SELECT COUNT(*) FROM hotl_decisions");
    // resumed true means the decision beat the expiry: the call gets allow and one row exists.
    if (res.status == 201 && body_of(res)["resumed"] == true) {
      EXPECT_EQ(got->verdict, agent::HotlVerdict::allow());
      EXPECT_EQ(rows, 1);
    } else {
      EXPECT_EQ(got->verdict, agent::HotlVerdict::timeout()) << "round " << round << ": " << res.body;
      // The expiry came first (409, no row) or in between (201, resumed false).
      EXPECT_EQ(rows, res.status == 201 ? 1 : 0) << res.body;
    }
  }
}

}  // namespace hotl_routes_test
