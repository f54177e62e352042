// Scheduler admin routes, the public webhook route and the watcher routes,
// through the whole router: webhook tokens over a migrated store, the other
// services as recording fakes.
#include <gtest/gtest.h>

#include <regex>

#include "api/routes.h"
#include "api/routes/scheduler.h"
#include "api_fixture.h"
#include "repositories/store_and_lock_probe.h"
#include "scheduler/job_json.h"
#include "scheduler/webhook_tokens.h"
#include "web/live_server.h"

namespace kestrune {
namespace {

using scheduler::CompiledJob;
using scheduler::JobCompileError;
using scheduler::JobCreateError;
using scheduler::JobSummary;
using scheduler::SchedulerAdminError;
using scheduler::WebhookFireError;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using types::Json;

// Records each limit and each fired job id before throwing fail if it is set. Tests can therefore
// see that the call reached the service even when it failed, and can check how each
// SchedulerAdminError is mapped.
class FakeAdmin final : public scheduler::SchedulerAdmin {
 public:
  std::vector<int64_t> limits;
  std::vector<std::string> fired;
  std::vector<JobSummary> jobs;
  std::optional<SchedulerAdminError> fail;
  asio::awaitable<std::vector<JobSummary>> list_job_summaries(int64_t limit) override {
    limits.push_back(limit);
    if (fail) throw *fail;
    co_return jobs;
  }
  asio::awaitable<void> fire_now(std::string job_id) override {
    fired.push_back(job_id);
    if (fail) throw *fail;
    co_return;
  }
};

// Keeps every Json it receives, even on the call that then throws fail.
class FakeCreator final : public scheduler::JobCreator {
 public:
  std::vector<Json> created;
  std::optional<JobCreateError> fail;
  asio::awaitable<void> create(Json job) override {
    created.push_back(job);
    if (fail) throw *fail;
    co_return;
  }
};

class FakeFirer final : public scheduler::WebhookFirer {
 public:
  std::vector<std::pair<std::string, Json>> fired;
  // The delivered count that fire returns; when a test sets it to 0, the webhook routes answer
  // 404.
  uint64_t count = 1;
  std::optional<WebhookFireError> fail;
  asio::awaitable<uint64_t> fire(std::string route_id, Json body) override {
    fired.emplace_back(route_id, body);
    if (fail) throw *fail;
    co_return count;
  }
};

// Returns one fixed compiled job unless fail is set, and records each description exactly as
// received.
class FakeCompiler final : public scheduler::JobCompiler {
 public:
  std::vector<std::string> descriptions;
  std::optional<JobCompileError> fail;
  asio::awaitable<CompiledJob> compile_job(std::string description) override {
    descriptions.push_back(description);
    if (fail) throw *fail;
    // The two default-constructed Timestamps serialize as 1970-01-01T00:00:00Z in the compile
    // test's expected JSON.
    scheduler::ScheduledJob job{"4f3c2a9e-0000-4000-8000-000000000001",
                                "ship",
                                std::nullopt,
                                scheduler::Trigger::Webhook{"deploy"},
                                Json{{"prompt", "Deploy"}},
                                scheduler::RetryPolicy{3, 5, 2.0, 60},
                                {},
                                true,
                                std::nullopt,
                                std::nullopt,
                                types::Timestamp(),
                                types::Timestamp()};
    co_return CompiledJob{std::move(job), "compiled to webhook route `deploy` (job name: ship)"};
  }
};

// Records the limits its listing is asked for.
class RecordingTokens final : public scheduler::WebhookTokenStore {
 public:
  std::vector<int64_t> limits;
  // create and revoke throw, so this store only supports tests that list.
  asio::awaitable<scheduler::WebhookTokenRecord> create(std::string) override { throw std::logic_error("unused"); }
  asio::awaitable<std::vector<scheduler::WebhookTokenRecord>> list(int64_t limit) override {
    limits.push_back(limit);
    co_return std::vector<scheduler::WebhookTokenRecord>{};
  }
  asio::awaitable<void> revoke(std::string) override { throw std::logic_error("unused"); }
};

// Each test gets a freshly migrated store. A real SQLite token store over it serves as both the
// verifier and the admin store in wired(), so tokens created through the API are the ones the
// public webhook checks. Logs are captured at error level so tests can count logged failures.
class SchedulerApi : public ::testing::Test {
 protected:
  storage::testing::MigratedStore store;
  std::shared_ptr<scheduler::SqliteWebhookTokenStore> tokens =
      std::make_shared<scheduler::SqliteWebhookTokenStore>(store.pool());
  std::shared_ptr<FakeAdmin> admin = std::make_shared<FakeAdmin>();
  std::shared_ptr<FakeCreator> creator = std::make_shared<FakeCreator>();
  std::shared_ptr<FakeFirer> firer = std::make_shared<FakeFirer>();
  std::shared_ptr<FakeCompiler> compiler = std::make_shared<FakeCompiler>();
  testing_web::LogCapture logs{"error"};

  api::AppState wired() {
    api::AppState state = testing_api::test_state();
    state.webhook_firer = firer;
    state.job_compiler = compiler;
    state.job_creator = creator;
    state.webhook_token_verifier = tokens;
    state.webhook_tokens = tokens;
    state.jobs = admin;
    state.watchers = std::make_shared<api::EmptyWatcherStore>();
    return state;
  }
  // Builds a new router from state for every request, so changes to a state or a fake between
  // sends take effect, while the shared fakes keep their records across sends.
  web::Response send(const api::AppState& state, web::Request request) {
    web::Router router = api::build_api_router(state);
    return run(router.handle(std::move(request)));
  }
  web::Response send(web::Request request) { return send(wired(), std::move(request)); }
};


// ---------------------------------------------------------------------------
// Tokens

TEST_F(SchedulerApi, TokensAreShownOnceListedByPrefixAndRevokedByUniquePrefix) {
  // route_id is trimmed ("  deploy " becomes "deploy") and the unknown field x is ignored.
  // Creation answers 201 with cache-control no-store because the response carries the full token.
  auto created = send(json_request("POST", "/v1/admin/scheduler/tokens", R"({"route_id":"  deploy ","x":1})"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(testing_web::header(created, "cache-control"), "no-store");
  Json record = types::parse_json(created.body);
  const std::string token = record["token"];
  // 32 lowercase hex digits shaped like a random (version 4) UUID without hyphens: a 4 at position
  // 13 and one of 8, 9, a or b at position 17.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << token;
  EXPECT_EQ(record["route_id"], "deploy");
  // created_at is UTC, either without a fraction or with 3, 6 or 9 fractional digits.
  EXPECT_TRUE(std::regex_match(record["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)")));
  EXPECT_EQ(record.size(), 3u);  // no last_used_at
  EXPECT_FALSE(record.contains("last_used_at"));

  // Two stored prefixes that share their first four characters.
  store.exec(
      "INSERT INTO scheduler_webhook_tokens (token, route_id, created_at, token_prefix) VALUES "
      "('" + std::string(64, 'a') + "', 'r', '2020-01-01T00:00:00Z', 'aaaa11112222'), "
      "('" + std::string(64, 'b') + "', 'r', '2020-01-01T00:00:01Z', 'aaaa33334444')");
  // Only the second row gets last_used_at, so only its listed record includes that key.
  store.exec("UPDATE scheduler_webhook_tokens SET last_used_at = '2021-05-06T07:08:09Z' WHERE token_prefix = "
             "'aaaa33334444'");

  // Listing also sends no-store.
  auto listed = send(make_request("GET", "/v1/admin/scheduler/tokens"));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(testing_web::header(listed, "cache-control"), "no-store");
  Json list = types::parse_json(listed.body);
  // Each record shows just the 12-character prefix, never the full token. The fresh token comes
  // first, then the 00:01 row, then the 00:00 row, which is newest first by created_at.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["token"], token.substr(0, 12));
  EXPECT_EQ(types::to_json_text(list[1]),
            R"({"token":"aaaa33334444","route_id":"r","created_at":"2020-01-01T00:00:01Z",)"
            R"("last_used_at":"2021-05-06T07:08:09Z"})");

  struct Case {
    std::string selector;
    int status;
    std::string body;
  };
  // Selectors match stored prefixes case-sensitively by prefix. aaaa fits two rows and gets 409,
  // and AAAA fits none. An 11-character selector that fits one row deletes it with 204, and
  // repeating it then finds nothing.
  const Case cases[] = {
      {"aaaa", 409, R"({"code":"conflict","message":"conflict: token selector is ambiguous"})"},
      {"AAAA", 404, R"({"code":"not_found","message":"not found"})"},
      {token, 404, R"({"code":"not_found","message":"not found"})"},  // longer than any listed prefix
      {"aaaa1111222", 204, ""},
      {"aaaa1111222", 404, R"({"code":"not_found","message":"not found"})"},
      {token.substr(0, 12), 204, ""},
  };
  for (const auto& c : cases) {
    auto r = send(make_request("DELETE", "/v1/admin/scheduler/tokens/" + c.selector));
    EXPECT_EQ(r.status, c.status) << c.selector;
    EXPECT_EQ(r.body, c.body) << c.selector;
    // Deletes never carry cache-control, whether they succeed or fail.
    EXPECT_EQ(testing_web::header(r, "cache-control"), "") << c.selector;
  }
  // Of the three rows, only aaaa33334444 survives the deletes.
  EXPECT_EQ(store.count("SELECT count(*) FROM scheduler_webhook_tokens"), 1);
  EXPECT_EQ(store.text("SELECT token_prefix FROM scheduler_webhook_tokens"), "aaaa33334444");
}

TEST_F(SchedulerApi, TokenRefusalsCarryNoCacheControl) {
  struct Case {
    web::Request request;
    int status;
    std::string body_start;
  };
  // A whitespace-only route_id passes deserialization and is refused by the handler with 400. A
  // wrong field name or type fails deserialization with 422, a text body type gets 415, and a
  // non-numeric limit gets 400 from the query extractor.
  Case cases[] = {
      {json_request("POST", "/v1/admin/scheduler/tokens", R"({"route_id":" \t "})"), 400,
       R"({"code":"invalid_request","message":"invalid request: route_id must not be empty"})"},
      {json_request("POST", "/v1/admin/scheduler/tokens", R"({"route":"x"})"), 422, "Failed to deserialize"},
      {json_request("POST", "/v1/admin/scheduler/tokens", R"({"route_id":7})"), 422, "Failed to deserialize"},
      {make_request("POST", "/v1/admin/scheduler/tokens", {{"Content-Type", "text/plain"}}, R"({"route_id":"x"})"),
       415, "Expected request with `Content-Type: application/json`"},
      {make_request("GET", "/v1/admin/scheduler/tokens?limit=ten"), 400, "Failed to deserialize query string"},
  };
  for (auto& c : cases) {
    std::string target = c.request.path;
    auto r = send(std::move(c.request));
    EXPECT_EQ(r.status, c.status) << target;
    // rfind(prefix, 0) == 0 tests that the body starts with the expected text.
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << r.body;
    EXPECT_EQ(testing_web::header(r, "cache-control"), "") << target;
  }
  // With the table renamed, every token query fails in the database. Each of the three routes
  // answers a generic 500 and logs the SQLite error, so the log count reaches 3.
  store.exec("ALTER TABLE scheduler_webhook_tokens RENAME TO tokens_gone");
  for (auto request : {make_request("GET", "/v1/admin/scheduler/tokens"),
                       json_request("POST", "/v1/admin/scheduler/tokens", R"({"route_id":"x"})"),
                       make_request("DELETE", "/v1/admin/scheduler/tokens/abc")}) {
    auto r = send(std::move(request));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"code":"internal_error","message":"internal error"})");
    EXPECT_EQ(testing_web::header(r, "cache-control"), "");
  }
  EXPECT_EQ(logs.count("no such table: scheduler_webhook_tokens"), 3u);
}

TEST_F(SchedulerApi, ListingLimitsReachTheServicesClamped) {
  auto recording = std::make_shared<RecordingTokens>();
  api::AppState state = wired();
  state.webhook_tokens = recording;
  // Limits default to 100 and are clamped to 1 through 1000: 0 and -5 become 1, 5000 becomes 1000.
  // Other parameters are ignored, and %2B3 decodes to +3, which reads as 3. The jobs and tokens
  // listings share this rule.
  const std::pair<std::string, int64_t> cases[] = {
      {"", 100}, {"?limit=0", 1}, {"?limit=-5", 1}, {"?limit=5000", 1000}, {"?limit=7&other=x", 7}, {"?limit=%2B3", 3}};
  for (const auto& [query, limit] : cases) {
    EXPECT_EQ(send(state, make_request("GET", "/v1/admin/scheduler/jobs" + query)).status, 200) << query;
    EXPECT_EQ(send(state, make_request("GET", "/v1/admin/scheduler/tokens" + query)).status, 200) << query;
  }
  const std::vector<int64_t> expected{100, 1, 1, 1000, 7, 3};
  EXPECT_EQ(admin->limits, expected);
  EXPECT_EQ(recording->limits, expected);
  // Malformed limits answer 400 before either service is called, which the unchanged lengths of
  // both recorders confirm afterwards.
  for (const std::string query : {"?limit=x", "?limit=1&limit=2", "?limit=99999999999999999999", "?limit="}) {
    for (const std::string path : {"/v1/admin/scheduler/jobs", "/v1/admin/scheduler/tokens"}) {
      auto r = send(state, make_request("GET", path + query));
      EXPECT_EQ(r.status, 400) << path << query;
      EXPECT_NE(r.body.find("Failed to deserialize query string"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(admin->limits.size(), expected.size());
  EXPECT_EQ(recording->limits.size(), expected.size());
}

// ---------------------------------------------------------------------------
// Jobs, compile, admin webhook

TEST_F(SchedulerApi, JobListingCreationAndFireNow) {
  // from_civil returns an optional; 250,000,000 ns appears as .250, three fractional digits, in
  // the JSON.
  const auto last = *types::Timestamp::from_civil(2025, 1, 2, 3, 4, 5, 250'000'000);
  // Absent timestamps serialize as null rather than being left out.
  admin->jobs = {{"j1", "daily", "every 60s", true, last, std::nullopt},
                 {"j2", "cron", "cron `0 0 8 * * *` (UTC)", true, std::nullopt, last}};
  auto listed = send(make_request("GET", "/v1/admin/scheduler/jobs"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"([{"id":"j1","name":"daily","trigger_summary":"every 60s","enabled":true,)"
            R"("last_fire_at":"2025-01-02T03:04:05.250Z","next_fire_at":null},)"
            R"x({"id":"j2","name":"cron","trigger_summary":"cron `0 0 8 * * *` (UTC)","enabled":true,)x"
            R"("last_fire_at":null,"next_fire_at":"2025-01-02T03:04:05.250Z"}])");
  EXPECT_EQ(testing_web::header(listed, "cache-control"), "");

  // The creator receives the body JSON as sent, and the answer echoes only its id.
  auto created = send(json_request("POST", "/v1/admin/scheduler/jobs", R"({"id":"j9","name":"n"})"));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"id":"j9"})");
  EXPECT_EQ(creator->created, std::vector<Json>{types::parse_json(R"({"id":"j9","name":"n"})")});
  // The job's array form: its id is the first value.
  const std::string array_job =
      R"(["j10","n",null,["interval",60],{"prompt":"p"},[3,30,2.0,3600],[],true,null,null,)"
      R"("2026-01-01T00:00:00Z","2026-01-01T00:00:00Z"])";
  auto created_array = send(json_request("POST", "/v1/admin/scheduler/jobs", array_job));
  EXPECT_EQ(created_array.status, 201);
  EXPECT_EQ(created_array.body, R"({"id":"j10"})");
  // read_job reads the forwarded array back as a job with id j10.
  EXPECT_EQ(scheduler::read_job(creator->created.back()).id, "j10");
  // invalid_job maps to 400 bad_request carrying its text, while a repository error maps to 500
  // and is logged with its repository: prefix.
  creator->fail = JobCreateError::invalid_job("missing field `id`");
  auto invalid = send(json_request("POST", "/v1/admin/scheduler/jobs", R"({"name":"n"})"));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, R"({"code":"bad_request","message":"bad request: missing field `id`"})");
  creator->fail = JobCreateError::repository("backend: disk full");
  auto stored = send(json_request("POST", "/v1/admin/scheduler/jobs", R"({"id":"j9"})"));
  EXPECT_EQ(stored.status, 500);
  EXPECT_EQ(logs.count("repository: backend: disk full"), 1u);

  // The job id capture is percent-decoded before it reaches fire_now, and the 202 answer echoes
  // the decoded id.
  auto fired = send(make_request("POST", "/v1/admin/scheduler/jobs/nightly%20run/fire-now"));
  EXPECT_EQ(fired.status, 202);
  EXPECT_EQ(fired.body, R"({"fired":"nightly run"})");
  EXPECT_EQ(admin->fired, std::vector<std::string>{"nightly run"});
  // not_found keeps its detail out of the body, which holds only the generic not found message.
  admin->fail = SchedulerAdminError::not_found("nope");
  auto missing = send(make_request("POST", "/v1/admin/scheduler/jobs/nope/fire-now"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"not_found","message":"not found"})");
  // A backend error fails both fire-now and listing with 500 and is logged once for each, which
  // brings the count to 2.
  admin->fail = SchedulerAdminError::backend("repository: backend: locked");
  EXPECT_EQ(send(make_request("POST", "/v1/admin/scheduler/jobs/x/fire-now")).status, 500);
  EXPECT_EQ(send(make_request("GET", "/v1/admin/scheduler/jobs")).status, 500);
  EXPECT_EQ(logs.count("backend: repository: backend: locked"), 2u);
}

TEST_F(SchedulerApi, CompileChecksTheDescriptionBeforeTheCompiler) {
  api::AppState unwired = wired();
  unwired.job_compiler = nullptr;
  // A blank description is refused with 400 even with no compiler wired, so that check comes
  // before the 503. A body without description fails deserialization with 422 before either check.
  auto blank = send(unwired, json_request("POST", "/v1/admin/scheduler/jobs/compile", R"({"description":" \n"})"));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"code":"invalid_request","message":"invalid request: description must not be empty"})");
  auto absent = send(unwired, json_request("POST", "/v1/admin/scheduler/jobs/compile", R"({"description":"x"})"));
  EXPECT_EQ(absent.status, 503);
  EXPECT_EQ(absent.body,
            R"({"code":"service_unavailable","message":"service unavailable: nl job compiler not wired"})");
  EXPECT_EQ(send(unwired, json_request("POST", "/v1/admin/scheduler/jobs/compile", "{}")).status, 422);

  auto compiled = send(json_request("POST", "/v1/admin/scheduler/jobs/compile", R"({"description":" ship it "})"));
  EXPECT_EQ(compiled.status, 200);
  // The compiler receives the description untrimmed; trimming is only used to refuse blank ones.
  EXPECT_EQ(compiler->descriptions, std::vector<std::string>{" ship it "});
  Json body = types::parse_json(compiled.body);
  EXPECT_EQ(body["rationale"], "compiled to webhook route `deploy` (job name: ship)");
  EXPECT_EQ(types::to_json_text(body["suggested_job"]),
            R"({"id":"4f3c2a9e-0000-4000-8000-000000000001","name":"ship","description":null,)"
            R"("trigger":{"type":"webhook","route_id":"deploy"},"payload":{"prompt":"Deploy"},)"
            R"("retry_policy":{"max_attempts":3,"initial_backoff_secs":5,"multiplier":2.0,"max_backoff_secs":60},)"
            R"("sinks":[],"enabled":true,"next_fire_at":null,"last_fire_at":null,)"
            R"("created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})");

  struct Case {
    JobCompileError error;
    int status;
    std::string body;
  };
  // unparseable maps to 400 bad_request and invalid_argument to 400 invalid_request; backend maps
  // to 500, with its detail only in the log.
  const Case cases[] = {
      {JobCompileError::unparseable("not valid JSON: expected value at line 1 column 1"), 400,
       R"({"code":"bad_request","message":"bad request: not valid JSON: expected value at line 1 column 1"})"},
      {JobCompileError::invalid_argument("description must not be empty"), 400,
       R"({"code":"invalid_request","message":"invalid request: description must not be empty"})"},
      {JobCompileError::backend("network: refused"), 500, R"({"code":"internal_error","message":"internal error"})"},
  };
  for (const auto& c : cases) {
    compiler->fail = c.error;
    auto r = send(json_request("POST", "/v1/admin/scheduler/jobs/compile", R"({"description":"x"})"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(logs.count("backend: network: refused"), 1u);
}

TEST_F(SchedulerApi, AdminWebhookFiresWithoutAToken) {
  firer->count = 2;
  // The route id is percent-decoded (de%20ploy becomes "de ploy"), the admin path needs no token,
  // and the answer reports the firer's count.
  auto two = send(json_request("POST", "/v1/admin/scheduler/webhooks/de%20ploy", R"({"ref":"main"})"));
  EXPECT_EQ(two.status, 202);
  EXPECT_EQ(two.body, R"({"delivered":2})");
  ASSERT_EQ(firer->fired.size(), 1u);
  EXPECT_EQ(firer->fired[0], std::make_pair(std::string("de ploy"), Json{{"ref", "main"}}));
  // A count of 0 means no job took the webhook, so the route answers 404; a JSON null body is
  // still accepted.
  firer->count = 0;
  auto none = send(json_request("POST", "/v1/admin/scheduler/webhooks/x", "null"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"code":"not_found","message":"not found"})");
  // WebhookFireError maps to 500 and is logged with the webhook push prefix.
  firer->fail = WebhookFireError("webhook source not started");
  EXPECT_EQ(send(json_request("POST", "/v1/admin/scheduler/webhooks/x", "{}")).status, 500);
  EXPECT_EQ(logs.count("webhook push: source backend: webhook source not started"), 1u);
}

TEST_F(SchedulerApi, BodiesThatMayBeAnyValueKeepTheLastOfARepeatedKey) {
  // run drives the store's coroutine to completion; only the token string is kept.
  const std::string token = run(tokens->create("deploy")).token;
  // Keys repeat at both levels. Keeping the last at each level drops the first event object
  // entirely and then replaces id 3 with 4, which leaves {"event":{"id":4}}.
  const std::string repeated = R"({"event":{"id":1,"kind":"push","id":2},"event":{"id":3,"id":4}})";
  const Json last = types::parse_json(R"({"event":{"id":4}})");
  auto pub = send(json_request("POST", "/v1/scheduler/webhooks/deploy", repeated, {{"X-Kestrune-Token", token}}));
  EXPECT_EQ(pub.status, 202) << pub.body;
  auto admin_hook = send(json_request("POST", "/v1/admin/scheduler/webhooks/deploy", repeated));
  EXPECT_EQ(admin_hook.status, 202) << admin_hook.body;
  const std::vector<std::pair<std::string, Json>> fired{{"deploy", last}, {"deploy", last}};
  EXPECT_EQ(firer->fired, fired);

  // Job creation: the last name wins, at the position of the first.
  auto created = send(json_request("POST", "/v1/admin/scheduler/jobs", R"({"id":"j1","name":"a","x":0,"name":"b"})"));
  EXPECT_EQ(created.status, 201) << created.body;
  ASSERT_EQ(creator->created.size(), 1u);
  // The x field stays after name, so the repeated key keeps the position of its first occurrence.
  EXPECT_EQ(types::to_json_text(creator->created[0]), R"({"id":"j1","name":"b","x":0})");

  // Typed bodies beside them keep refusing a repeated key.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/admin/scheduler/tokens", R"({"route_id":"a","route_id":"b"})"},
           {"/v1/admin/scheduler/jobs/compile", R"({"description":"a","description":"b"})"}}) {
    // Token creation and compile go through typed field extraction, which reports duplicate field
    // with 422.
    auto r = send(json_request("POST", path, body));
    EXPECT_EQ(r.status, 422) << path;
    EXPECT_NE(r.body.find("duplicate field"), std::string::npos) << r.body;
  }
}

TEST_F(SchedulerApi, UnwiredServicesAnswerTheirOwnTextAfterTheBody) {
  api::AppState state = testing_api::test_state();
  struct Case {
    web::Request request;
    std::string text;
  };
  // A whitespace-only route_id still gets 503 here, so the wiring check comes before the
  // empty-route check. fire-now reports the same reader message as the jobs listing.
  Case cases[] = {
      {json_request("POST", "/v1/admin/scheduler/webhooks/r", "{}"), "scheduler webhook not wired"},
      {make_request("GET", "/v1/admin/scheduler/jobs"), "scheduled jobs reader not wired"},
      {json_request("POST", "/v1/admin/scheduler/jobs", "{}"), "scheduler job upserter not wired"},
      {make_request("POST", "/v1/admin/scheduler/jobs/j/fire-now"), "scheduled jobs reader not wired"},
      {make_request("GET", "/v1/admin/scheduler/tokens"), "webhook token admin not wired"},
      {json_request("POST", "/v1/admin/scheduler/tokens", R"({"route_id":"  "})"), "webhook token admin not wired"},
      {make_request("DELETE", "/v1/admin/scheduler/tokens/abc"), "webhook token admin not wired"},
      {json_request("POST", "/v1/scheduler/webhooks/r", "{}", {{"X-Kestrune-Token", "t"}}),
       "scheduler webhook token validator not wired"},
  };
  for (auto& c : cases) {
    std::string target = c.request.path;
    auto r = send(state, std::move(c.request));
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.body, R"({"code":"service_unavailable","message":"service unavailable: )" + c.text + R"("})")
        << target;
  }
  // The body is read first: 415 wins over every check.
  for (const std::string path : {"/v1/admin/scheduler/webhooks/r", "/v1/admin/scheduler/jobs",
                                 "/v1/admin/scheduler/jobs/compile", "/v1/admin/scheduler/tokens",
                                 "/v1/scheduler/webhooks/r"}) {
    // Every POST route refuses a text/plain body with 415 even with nothing wired.
    auto r = send(state, make_request("POST", path, {{"Content-Type", "text/plain"}}, "{}"));
    EXPECT_EQ(r.status, 415) << path;
  }
}

// ---------------------------------------------------------------------------
// The public webhook

TEST_F(SchedulerApi, PublicWebhookChecksTheTokenOfItsRoute) {
  // Two tokens for different routes; a token is only accepted on the route it was created for.
  const std::string token = run(tokens->create("deploy")).token;
  const std::string other = run(tokens->create("other")).token;
  const std::string missing_challenge =
      R"(Bearer realm="webhook", error="invalid_request", error_description="X-Kestrune-Token header missing or empty")";
  const std::string missing_body =
      R"({"code":"unauthorized","message":"unauthorized: X-Kestrune-Token header missing or empty"})";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string answer;
    std::string challenge;
  };
  // A missing, empty or whitespace-only header, and a token with a trailing non-ASCII byte, all
  // get the invalid_request challenge with the missing-or-empty text. A valid token for another
  // route gets invalid_token. The header name is matched case-insensitively, surrounding spaces
  // and tabs are trimmed, and any JSON value, null or an array included, is accepted as the body.
  const Case cases[] = {
      {{}, "{}", 401, missing_body, missing_challenge},
      {{{"X-Kestrune-Token", ""}}, "{}", 401, missing_body, missing_challenge},
      {{{"X-Kestrune-Token", " \t "}}, "{}", 401, missing_body, missing_challenge},
      {{{"X-Kestrune-Token", token + "\x80"}}, "{}", 401, missing_body, missing_challenge},
      {{{"X-Kestrune-Token", other}}, "{}", 401,
       R"({"code":"unauthorized","message":"unauthorized: invalid webhook token for this route"})",
       R"(Bearer realm="webhook", error="invalid_token", error_description="invalid webhook token for this route")"},
      {{{"x-kestrune-token", " " + token + "\t"}}, R"({"ref":"main"})", 202, R"({"delivered":1})", ""},
      {{{"X-Kestrune-Token", token}}, "null", 202, R"({"delivered":1})", ""},
      {{{"X-Kestrune-Token", token}}, "[1]", 202, R"({"delivered":1})", ""},
  };
  for (const auto& c : cases) {
    auto r = send(json_request("POST", "/v1/scheduler/webhooks/deploy", c.body, c.headers));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer);
    // Successful answers carry no WWW-Authenticate header, which shows up here as an empty
    // challenge.
    EXPECT_EQ(testing_web::header(r, "www-authenticate"), c.challenge);
  }
  const std::vector<std::pair<std::string, Json>> expected{
      {"deploy", Json{{"ref", "main"}}}, {"deploy", Json(nullptr)}, {"deploy", Json{1}}};
  EXPECT_EQ(firer->fired, expected);
  // A successful check records last_used_at on the deploy token.
  EXPECT_NE(store.text("SELECT last_used_at FROM scheduler_webhook_tokens WHERE route_id = 'deploy'"), "");

  // 415 before the token; 404 for a route without jobs.
  auto plain = send(make_request("POST", "/v1/scheduler/webhooks/deploy",
                                 {{"Content-Type", "text/plain"}, {"X-Kestrune-Token", "wrong"}}, "{}"));
  // The content type is checked before the token, so a wrong token still gets 415.
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  firer->count = 0;
  auto none = send(json_request("POST", "/v1/scheduler/webhooks/deploy", "{}", {{"X-Kestrune-Token", token}}));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"code":"not_found","message":"not found"})");

  // Failures are internal; the detail goes to the log, the token never.
  firer->fail = WebhookFireError("webhook source not started");
  auto unstarted = send(json_request("POST", "/v1/scheduler/webhooks/deploy", "{}", {{"X-Kestrune-Token", token}}));
  EXPECT_EQ(unstarted.status, 500);
  EXPECT_EQ(unstarted.body, R"({"code":"internal_error","message":"internal error"})");
  EXPECT_EQ(logs.count("webhook push: source backend: webhook source not started"), 1u);
  store.exec("ALTER TABLE scheduler_webhook_tokens RENAME TO tokens_gone");
  auto broken = send(json_request("POST", "/v1/scheduler/webhooks/deploy", "{}", {{"X-Kestrune-Token", token}}));
  EXPECT_EQ(broken.status, 500);
  // A database failure during validation is logged with the token validate prefix, and the last
  // check confirms that no log line contains the token.
  EXPECT_EQ(logs.count("token validate: backend: "), 1u);
  EXPECT_EQ(logs.count(token), 0u);

  api::AppState no_firer = wired();
  no_firer.webhook_firer = nullptr;
  // This request has no token header yet gets 503, so the firer check comes before token
  // validation.
  auto pusher = send(no_firer, json_request("POST", "/v1/scheduler/webhooks/deploy", "{}"));
  EXPECT_EQ(pusher.status, 503);
  EXPECT_EQ(pusher.body,
            R"({"code":"service_unavailable","message":"service unavailable: scheduler webhook pusher not wired"})");
}

// Goes through a real server and curl: with owner auth enabled, the public webhook still accepts a
// request carrying only a token, while an admin route without credentials gets 401.
TEST_F(SchedulerApi, PublicWebhookStaysOpenBehindOwnerAuthentication) {
  api::AppState state = wired();
  state.owner_auth = std::make_shared<web::BasicOwnerAuth>("owner", "pw");
  const std::string token = run(tokens->create("deploy")).token;
  testing_web::LiveServer server(api::build_api_router(state));
  auto r = testing_web::curl({"-sS", "-X", "POST", "-H", "Content-Type: application/json", "-H",
                              "X-Kestrune-Token: " + token, "--data-binary", "{}",
                              server.url("/v1/scheduler/webhooks/deploy")});
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"delivered":1})");
  auto admin_route = testing_web::curl({"-sS", server.url("/v1/admin/scheduler/tokens")});
  EXPECT_EQ(admin_route.status, 401);
}

// ---------------------------------------------------------------------------
// Watchers

class OneWatcher final : public api::WatcherStore {
 public:
  // Records each session id it is asked about. When fail is set, list and pause throw a backend
  // WatcherError; otherwise pause throws not_found and resume succeeds.
  std::vector<std::string> sessions;
  bool fail = false;
  asio::awaitable<std::vector<api::WatcherSummary>> list_watchers(std::string session_id) override {
    sessions.push_back(session_id);
    if (fail) throw api::WatcherError::backend("index gone");
    // w1 has neither a last fire nor a schedule: its JSON shows last_fired_at as null but leaves
    // out schedule. w2's 5,000,000 ns after second 1700000000 serializes as
    // 2023-11-14T22:13:20.005Z.
    co_return std::vector<api::WatcherSummary>{
        {"w1", "inbox", api::WatcherSourceType::Schedule, std::nullopt, api::WatcherStatus::Paused, std::nullopt},
        {"w2", "hook", api::WatcherSourceType::Webhook, types::Timestamp::from_unix(1700000000, 5'000'000),
         api::WatcherStatus::Error, "*/5"}};
  }
  asio::awaitable<void> pause_watcher(std::string id) override {
    if (fail) throw api::WatcherError::backend("index gone");
    throw api::WatcherError::not_found(std::move(id));
    co_return;
  }
  asio::awaitable<void> resume_watcher(std::string) override { co_return; }
};

TEST_F(SchedulerApi, WatcherRoutes) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const std::string missing = "Failed to deserialize query string: missing field `session_id`";
  // session_id is required but may be empty, and repeating it is refused. The store that wired()
  // installs answers pause and resume with 404 naming the decoded id ("w%201" becomes "w 1").
  const Case server_store[] = {
      {"GET", "/v1/watchers?session_id=s1", 200, "[]"},
      {"GET", "/v1/watchers?session_id=", 200, "[]"},
      {"GET", "/v1/watchers", 400, missing},
      {"GET", "/v1/watchers?other=1", 400, missing},
      {"GET", "/v1/watchers?session_id=a&session_id=b", 400,
       "Failed to deserialize query string: duplicate field `session_id`"},
      {"POST", "/v1/watchers/w1/pause", 404, R"({"code":"not_found","message":"watcher not found: w1"})"},
      {"POST", "/v1/watchers/w%201/resume", 404, R"({"code":"not_found","message":"watcher not found: w 1"})"},
  };
  for (const auto& c : server_store) {
    auto r = send(make_request(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }

  api::AppState none = wired();
  none.watchers = nullptr;
  const std::string unavailable =
      R"({"code":"service_unavailable","message":"service unavailable: watcher introspector not configured"})";
  // The query is extracted before the store is checked, so a missing session_id is still 400 with
  // no watcher store.
  EXPECT_EQ(send(none, make_request("GET", "/v1/watchers")).status, 400);
  for (const auto& [method, target] : {std::pair{"GET", "/v1/watchers?session_id=s1"},
                                       std::pair{"POST", "/v1/watchers/w1/pause"},
                                       std::pair{"POST", "/v1/watchers/w1/resume"}}) {
    auto r = send(none, make_request(method, target));
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.body, unavailable);
  }

  auto store_with_rows = std::make_shared<OneWatcher>();
  api::AppState rows = wired();
  rows.watchers = store_with_rows;
  // The session id is percent-decoded to "s 1", and the extra parameter x is ignored.
  auto listed = send(rows, make_request("GET", "/v1/watchers?session_id=s%201&x=2"));
  EXPECT_EQ(listed.body,
            R"([{"id":"w1","name":"inbox","source_type":"schedule","last_fired_at":null,"status":"paused"},)"
            R"({"id":"w2","name":"hook","source_type":"webhook","last_fired_at":"2023-11-14T22:13:20.005Z",)"
            R"("status":"error","schedule":"*/5"}])");
  EXPECT_EQ(store_with_rows->sessions, std::vector<std::string>{"s 1"});
  // Resume answers 204 with an empty body.
  EXPECT_EQ(send(rows, make_request("POST", "/v1/watchers/w1/resume")).status, 204);
  EXPECT_EQ(send(rows, make_request("POST", "/v1/watchers/w1/resume")).body, "");
  store_with_rows->fail = true;
  for (const auto& [method, target] :
       {std::pair{"GET", "/v1/watchers?session_id=s1"}, std::pair{"POST", "/v1/watchers/w1/pause"}}) {
    auto r = send(rows, make_request(method, target));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"code":"internal_error","message":"internal error"})");
  }
  // Each of the two failing calls logs the backend error once.
  EXPECT_EQ(logs.count("watcher backend: index gone"), 2u);
}

}  // namespace
}  // namespace kestrune
