/*
 * Tests the loop engine end to end: the loop-control tools an agent calls, the pure pacing
 * function, the /v1/loops routes, and the drivers that run a session turn on each tick. The
 * LoopsTest fixture shares one SessionStore, a recording audit sink, a SQLite loop repository on
 * the same pool and a scripted LLM backend. The state must be set up before start(), because
 * start() builds the controller from the state as it is then and installs it back into that state.
 * VirtualClock lets each driver wait pass at once while it records the wait, so tests can assert
 * the exact cadence. MemoryUsage and HeldSink stand in for the token ledger and the audit log, for
 * the budget tests and for a resume that races a leaving driver. stop() stops every driver and
 * waits until the test holds the only reference to the engine.
 */
#include "api/services/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "agent_loop/support.h"
#include "api/services/audit_util.h"
#include "api/services/loop_tools.h"
#include "api/services/turn_slots.h"
#include "hotl/decision_request.h"
#include "llm/usage.h"
#include "session_store_fixture.h"
#include "storage/repositories/loops.h"
#include "turn_fixture.h"
#include "types/ids.h"

namespace loops_test {

using namespace kestrune;
using agent::testing::text_turn;
using agent::testing::tool_turn;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using types::Json;

// Throws if the body is not JSON, so it is used only on answers the tests expect to be JSON.
Json body_of(const web::Response& r) { return types::parse_json(r.body); }

// Bodies that are not exactly application/json (such as refusals from the body reader) are
// compared raw. JSON bodies give their "message" field, or the raw body when that field is absent.
std::string message_of(const web::Response& r) {
  if (testing_web::header(r, "content-type") != "application/json") return r.body;
  return body_of(r).value("message", r.body);
}

// Waits (polling) until `cond` holds; false after 30 s.
template <typename F>
bool eventually(F cond) {
  // The deadline is fixed once before polling starts, and cond is then tried about every 5 ms
  // until the deadline.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    // The deadline is checked only after cond has failed, so a cond that holds on the last poll
    // still counts as success.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Time that moves only when a driver waits: each wait adds its length at once.
class VirtualClock {
 public:
  // Locked because drivers read the clock on the runtime's executor threads while the test thread
  // reads it too.
  types::Timestamp now() {
    std::lock_guard lk(mu_);
    return t_;
  }
  async::Task<void> sleep(std::chrono::nanoseconds d) {
    {
      std::lock_guard lk(mu_);
      // The clock jumps forward by the whole wait at once. For example, sleep(7s) moves now() by 7
      // s and records 7. If plus cannot represent the sum, the instant stays unchanged.
      t_ = t_.plus(d).value_or(t_);
      // The wait is truncated to whole seconds, so a 1500 ms wait is recorded as 1.
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }
    // The coroutine still suspends once through the executor's queue, so other work can run even
    // though no time passes.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // Returns a copy taken under the lock, so the caller can compare it without racing the drivers.
  std::vector<int64_t> waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  // Starts at the real instant and afterwards moves only through sleep().
  types::Timestamp t_ = types::Timestamp::now();
  std::vector<int64_t> waits_;
};

// Usage rows kept in memory; the repository answers from them.
class MemoryUsage final : public llm::UsageRecorder, public storage::TokenUsageRepository {
 public:
  // Fed by the wrapper that record_backend_usage puts around the scripted backend, once for each
  // recorded turn.
  void record(llm::TokenUsage u) override {
    std::lock_guard lk(mu_);
    rows_.push_back(std::move(u));
  }
  // Batch inserts and recent listings are no-ops; the totals come only from rows that record()
  // received.
  asio::awaitable<void> insert_token_usage_batch(std::vector<storage::NewTokenUsage>) override { co_return; }
  asio::awaitable<std::vector<storage::TokenUsageRecord>> recent_token_usage(int64_t) override {
    co_return std::vector<storage::TokenUsageRecord>{};
  }
  // The since-timestamp is ignored: every row of the session is summed, and a missing total counts
  // as zero. For example, rows of 10 and nullopt give 10. The query is counted before the lock so
  // a test can tell whether the ledger was consulted at all.
  asio::awaitable<int64_t> session_tokens_since(std::string session, types::Timestamp) override {
    ++queries;
    std::lock_guard lk(mu_);
    int64_t sum = 0;
    for (const auto& r : rows_) {
      if (r.session_id == session) sum += r.total_tokens.value_or(0);
    }
    co_return sum;
  }
  // Atomic because the engine increments it on its executor while the test thread reads it.
  std::atomic<int> queries{0};

 private:
  std::mutex mu_;
  std::vector<llm::TokenUsage> rows_;
};

// An audit sink that holds the append of one action until released.
class HeldSink final : public audit::HotlAuditSink {
 public:
  explicit HeldSink(std::string action) : held_(std::move(action)) {}
  std::string describe() const override { return "HeldSink"; }
  // Entries for other actions succeed at once. For the held action it sets reached and then polls
  // released every 2 ms on a timer. This suspends the coroutine rather than blocking a thread, so
  // the test's HTTP calls are still served meanwhile.
  asio::awaitable<audit::AuditAppendResult> append(audit::AuditEntry entry) override {
    if (entry.action == held_) {
      reached = true;
      while (!released) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_return audit::AuditAppendResult::success();
  }
  // Both flags cross threads: reached is set by the coroutine and read by the test, and released
  // goes the other way.
  std::atomic<bool> reached{false};
  std::atomic<bool> released{false};

 private:
  std::string held_;
};

class LoopsTest : public ::testing::Test {
 protected:
  testing_api::SessionStore db{false};
  // Sees the audit entries of every route and driver, because the constructor installs it as the
  // state's audit sink.
  std::shared_ptr<testing_api::RecordingSink> sink = std::make_shared<testing_api::RecordingSink>();
  // Uses the fixture store's pool, so rows written by the engine are visible to db.store() queries
  // and to the routes.
  std::shared_ptr<storage::SqliteLoopRepository> repo =
      std::make_shared<storage::SqliteLoopRepository>(db.store().pool());
  VirtualClock clock;
  // Null until start() runs; the destructor stops drivers only when an engine was built.
  std::shared_ptr<api::LoopController> loops;

  LoopsTest() {
    // alice owns s1, and creates made without owner credentials are recorded as created by her.
    db.add_session("s1", "alice");
    db.state().audit = sink;
    // By default every turn answers "tick done". Tests that need other replies call script() again
    // before start().
    script({text_turn("tick done")});
  }
  // Stops the drivers before the store and clock members are destroyed, because the drivers still
  // use them.
  ~LoopsTest() override {
    if (loops) stop();
  }

  // Stops every driver and waits until they have returned (each holds the
  // engine until then).
  void stop() {
    // The state's pointer is cleared first, so afterwards only the fixture and the running drivers
    // hold the engine.
    db.state().loops = nullptr;
    loops->stop_all_drivers();
    // Each driver keeps a shared reference to the engine until it returns, so a count of one means
    // every driver has left.
    EXPECT_TRUE(eventually([&] { return loops.use_count() == 1; }));
  }

  // With a recorder, the backend is wrapped so that each turn's token usage is recorded under the
  // label "mock".
  void script(std::vector<llm::MockTurn> turns, std::shared_ptr<llm::UsageRecorder> usage = nullptr) {
    std::shared_ptr<llm::LlmBackend> backend = agent::testing::script(std::move(turns));
    if (usage) backend = llm::record_backend_usage(backend, usage, "mock");
    db.state().llm = backend;
  }
  // Builds the engine from the state as it is now; virtual time unless told.
  // Virtual: both clocks virtual; real: neither; frozen: the virtual instant
  // (it does not move) with real waits.
  enum class Time { Virtual, Real, Frozen };
  // Virtual sets both now and sleep; Frozen sets only now, so waits are real but the instant never
  // moves; Real sets neither and keeps the Options defaults.
  void start(std::shared_ptr<storage::TokenUsageRepository> usage = nullptr, Time time = Time::Virtual) {
    api::LoopController::Options o;
    if (time != Time::Real) o.now = [this] { return clock.now(); };
    if (time == Time::Virtual) o.sleep = [this](std::chrono::nanoseconds d) { return clock.sleep(d); };
    // Cleared before create, so the copy of the state the new engine takes holds no engine. It is
    // set again right after, so the routes find it.
    db.state().loops = nullptr;  // the engine's own copy holds none
    loops = api::LoopController::create(repo, db.state(), std::move(usage), testing_web::runtime().executor(), o);
    db.state().loops = loops;
  }

  // The router is rebuilt on each call from the current state, so swapping state.loops takes
  // effect on the next request. An empty body sends a request without a JSON body.
  web::Response send(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = db.router();
    if (body.empty()) return run(r.handle(make_request(method, target)));
    return run(r.handle(json_request(method, target, body)));
  }
  // Expects 201 and returns the new id, or an empty string if the answer has none.
  std::string create(const std::string& body) {
    auto res = send("POST", "/v1/loops", body);
    EXPECT_EQ(res.status, 201) << res.body;
    return body_of(res).value("id", "");
  }
  Json loop(const std::string& id) { return body_of(send("GET", "/v1/loops/" + id)); }
  // Waits for both the status and the driver to go, because a status can be written while its
  // driver is still leaving, as the pause test shows.
  bool ended(const std::string& id, const std::string& status) {
    return eventually([&] { return loop(id)["status"] == status && !loops->has_driver(parse(id)); });
  }
  // Dereferences the parse result directly; it is only ever given ids that the server returned.
  static storage::Uuid parse(const std::string& id) {
    std::string why;
    return *hotl::parse_uuid_text(id, why);
  }
  // Reads at most 1000 messages of s1 and keeps the assistant texts in stored order, so back() is
  // the latest one.
  std::vector<std::string> assistant_texts() {
    std::vector<std::string> out;
    auto rows = run(db.state().messages->list_messages("s1", 1000, 0));
    for (const auto& m : rows) {
      auto chat = api::chat_message_from_record(m);
      if (chat.role == types::Role::Assistant) out.push_back(chat.content);
    }
    return out;
  }
  // rfind with position 0 is a prefix test, so only actions that start with "loop." are kept.
  std::vector<std::string> loop_actions() {
    std::vector<std::string> out;
    for (const auto& e : sink->entries()) {
      if (e.action.rfind("loop.", 0) == 0) out.push_back(e.action);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Loop-control tools

TEST(LoopTools, IntentsAndDelaysFollowTheirPrecedence) {
  // Each case gets a fresh LoopToolState, so intents do not carry over between cases. It returns
  // the state after all the calls together with each call's result, in order.
  auto call = [](std::vector<std::pair<std::string, std::string>> calls) {
    auto state = std::make_shared<api::LoopToolState>();
    api::LoopToolSource source(state);
    std::vector<agent::CallToolResult> results;
    for (auto& [name, args] : calls) results.push_back(source.call(name, types::parse_json(args)));
    return std::pair{state->snapshot(), results};
  };
  using K = api::LoopToolIntent::Kind;
  {
    // Done outranks Pause even when the pause came first, and the done reason is trimmed of
    // spaces.
    auto [s, r] = call({{"loop_pause", R"({"reason":"wait"})"}, {"loop_done", R"({"reason":" ci green "})"}});
    EXPECT_EQ(s.intent, (api::LoopToolIntent{"ci green", K::Done}));
    EXPECT_EQ(r[0].text, "Loop paused — ticking stops until an operator resumes or cancels it.");
    EXPECT_EQ(r[1].text, "Loop marked done — this is the final tick.");
    EXPECT_FALSE(r[0].is_error || r[1].is_error);
  }
  {
    // The first done is kept: a later done does not replace its reason, and a pause in between
    // changes nothing.
    auto [s, r] = call({{"loop_done", R"({"reason":"first"})"},
                        {"loop_pause", R"({"reason":"p"})"},
                        {"loop_done", R"({"reason":"second"})"}});
    EXPECT_EQ(s.intent, (api::LoopToolIntent{"first", K::Done}));
  }
  {
    // A null argument gives Done with an empty reason. The pause with a numeric reason does not
    // displace it.
    auto [s, r] = call({{"loop_done", "null"}, {"loop_pause", R"({"reason":5})"}});
    EXPECT_EQ(s.intent, (api::LoopToolIntent{"", K::Done}));
  }
  {
    // A string delay is refused as a tool error and records no delay.
    auto [s, r] = call({{"loop_next_tick", R"({"delay_seconds":"60"})"}});
    EXPECT_TRUE(r[0].is_error);
    EXPECT_EQ(r[0].text, "loop_next_tick requires a numeric `delay_seconds`");
    EXPECT_FALSE(s.next_tick_delay);
  }
  {
    // The last valid request wins. 90.7 is reported as ~90, so it is truncated. The -1e300 request
    // is kept as the raw double, while its text shows the int64 minimum. Clamping happens later,
    // in next_tick_delay_secs.
    auto [s, r] = call({{"loop_next_tick", R"({"delay_seconds":5})"},
                        {"loop_next_tick", R"({"delay_seconds":90.7,"reason":"slow"})"},
                        {"loop_next_tick", R"({"delay_seconds":-1e300})"}});
    EXPECT_EQ(r[1].text, "Next tick requested in ~90s (will be clamped to the loop's bounds).");
    EXPECT_EQ(r[2].text, "Next tick requested in ~-9223372036854775808s (will be clamped to the loop's bounds).");
    EXPECT_EQ(s.next_tick_delay, -1e300);
    EXPECT_FALSE(s.intent);
  }
  {
    // An unknown tool name gives an error result instead of throwing.
    auto [s, r] = call({{"loop_stop", "{}"}});
    EXPECT_TRUE(r[0].is_error);
    EXPECT_EQ(r[0].text, "unknown loop tool: loop_stop");
  }
}

TEST(LoopTools, TheSpecsAndTheSourceIdentity) {
  // Every descriptor must be marked changes_state; the helper checks this while it collects the
  // names.
  auto names = [](const std::vector<agent::ToolDescriptor>& d) {
    std::vector<std::string> out;
    for (const auto& x : d) {
      EXPECT_TRUE(x.changes_state) << x.name;
      out.push_back(x.name);
    }
    return out;
  };
  // The flag adds loop_next_tick, so a loop without dynamic pacing is never offered it.
  EXPECT_EQ(names(api::loop_tool_specs(false)), (std::vector<std::string>{"loop_done", "loop_pause"}));
  EXPECT_EQ(names(api::loop_tool_specs(true)), (std::vector<std::string>{"loop_done", "loop_pause", "loop_next_tick"}));
  EXPECT_EQ(types::to_json_text(api::loop_tool_specs(true)[2].parameters),
            R"({"type":"object","properties":{"delay_seconds":{"type":"number","description":"Seconds to wait )"
            R"(before the next tick."},"reason":{"type":"string","description":"Optional: why this cadence."}},)"
            R"("required":["delay_seconds"]})");
  api::LoopToolSource source(std::make_shared<api::LoopToolState>());
  EXPECT_EQ(run(source.connect()), (agent::ToolSourceIdentity{"kestrune-loop", "1"}));
  // The source itself lists all three tools, whatever the pacing.
  EXPECT_EQ(run(source.list_tools()).size(), 3u);
}

// ---------------------------------------------------------------------------
// Pacing

TEST(LoopPacing, BackOffDynamicClampAndFixedInterval) {
  storage::LoopRecord r;
  r.interval_secs = 60;
  r.consecutive_failures = 3;
  // Fixed pacing backs off by a factor of 2^failures: 60 × 2^3 = 480.
  EXPECT_EQ(api::next_tick_delay_secs(r, std::nullopt), 480u);
  r.consecutive_failures = 9;  // the exponent stops at 5
  // With 9 failures the factor stops at 2^5, so the result is 1920. The requested 5 s does not
  // shorten a back-off.
  EXPECT_EQ(api::next_tick_delay_secs(r, 5.0), 60u * 32);
  r.interval_secs = 4000000000u;
  // 4e9 × 32 overflows uint32 and saturates at 4294967295.
  EXPECT_EQ(api::next_tick_delay_secs(r, std::nullopt), 4294967295u);

  r.interval_secs = 300;
  r.consecutive_failures = 0;
  r.min_interval_secs = 30;
  r.max_interval_secs = 600;
  r.pacing_kind = storage::PacingKind::Dynamic;
  struct Case {
    double asked;
    uint32_t delay;
  };
  // Dynamic requests are clamped to [30, 600]. Fractions are truncated (45.9 gives 45), NaN gives
  // the minimum, and huge values in either direction hit the bounds.
  for (auto c : std::vector<Case>{{5, 30}, {1e9, 600}, {-1, 30}, {45.9, 45}, {std::nan(""), 30}, {1e300, 600}}) {
    EXPECT_EQ(api::next_tick_delay_secs(r, c.asked), c.delay) << c.asked;
  }
  // With no request, dynamic pacing falls back to the base interval.
  EXPECT_EQ(api::next_tick_delay_secs(r, std::nullopt), 300u);
  r.pacing_kind = storage::PacingKind::Fixed;
  // Fixed pacing ignores the agent's request entirely.
  EXPECT_EQ(api::next_tick_delay_secs(r, 45.0), 300u);
}

// ---------------------------------------------------------------------------
// Routes

TEST_F(LoopsTest, CreateAnswersTheDefaultsAndAuditsOnce) {
  // Real time, so the new driver really waits its 300 s and never ticks during the test.
  start(nullptr, Time::Real);  // the loops wait their 300 s
  // The prompt is trimmed and an unknown field is ignored rather than refused.
  auto res = send("POST", "/v1/loops", R"({"session_id":"s1","prompt":" check ","unknown":1})");
  ASSERT_EQ(res.status, 201) << res.body;
  Json j = body_of(res);
  std::vector<std::string> keys;
  // Iterating the object checks the key order of the answer as well as its contents.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "prompt", "pacing_kind", "interval_secs",
                                            "min_interval_secs", "max_interval_secs", "max_ticks", "ttl_secs",
                                            "max_total_tokens", "status", "created_by", "created_at", "expires_at",
                                            "next_tick_at", "ticks_run", "consecutive_failures"}));
  EXPECT_EQ(j["prompt"], "check");
  EXPECT_EQ(j["pacing_kind"], "fixed");
  EXPECT_EQ(j["interval_secs"], 300);
  EXPECT_EQ(j["min_interval_secs"], 10);
  EXPECT_EQ(j["max_interval_secs"], 3600);
  EXPECT_EQ(j["max_ticks"], 50);
  EXPECT_EQ(j["ttl_secs"], 86400);
  EXPECT_EQ(j["max_total_tokens"], 500000);
  EXPECT_EQ(j["status"], "active");
  EXPECT_EQ(j["created_by"], "alice");  // the session's user without owner auth
  EXPECT_EQ(j["ticks_run"], 0);
  auto at = [&](const char* key) { return *types::parse_rfc3339(j[key].get<std::string>()); };
  // expires_at is created_at plus ttl_secs, and next_tick_at is created_at plus interval_secs (the
  // defaults here).
  EXPECT_EQ(at("expires_at").since(at("created_at")), std::chrono::seconds(86400));
  EXPECT_EQ(at("next_tick_at").since(at("created_at")), std::chrono::seconds(300));
  EXPECT_EQ(loop(j["id"])["prompt"], "check");
  EXPECT_TRUE(loops->has_driver(parse(j["id"])));

  auto created = sink->entries("loop.create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].actor, "alice");
  EXPECT_EQ(created[0].resource, "loop:" + j["id"].get<std::string>());
  EXPECT_EQ(types::to_json_text(created[0].details),
            R"({"session_id":"s1","interval_secs":300,"max_ticks":50,"ttl_secs":86400})");
}

// Real time keeps any accepted loop from ticking. Each body may break several rules, but only the
// first check's message appears. Type errors fail deserialization with 422 before any validation.
// The session is looked up only after the numbers pass: 404 if unknown, 409 if archived.
TEST_F(LoopsTest, CreateRefusalsInTheirOrder) {
  start(nullptr, Time::Real);  // the loops wait their 300 s
  db.add_session("old", "bob", "NULL", "archived");
  struct Case {
    std::string body;
    int status;
    std::string message;  // prefix of the answer's message
  };
  const std::vector<Case> cases = {
      {R"({"session_id":"s1","prompt":"   "})", 400, "bad request: prompt must be non-empty"},
      {R"({"session_id":"s1","prompt":"x","interval_secs":0})", 400,
       "bad request: interval_secs, max_ticks and ttl_secs must be >= 1"},
      {R"({"session_id":"s1","prompt":"x","ttl_secs":0,"min_interval_secs":0})", 400,
       "bad request: interval_secs, max_ticks and ttl_secs must be >= 1"},
      {R"({"session_id":"s1","prompt":"x","min_interval_secs":0})", 400,
       "bad request: min_interval_secs must be >= 1 and <= max_interval_secs"},
      {R"({"session_id":"s1","prompt":"x","min_interval_secs":20,"max_interval_secs":10,"dynamic_pacing":false})", 400,
       "bad request: min_interval_secs must be >= 1 and <= max_interval_secs"},
      {R"({"session_id":"s1","prompt":"x","interval_secs":1.0})", 422, "Failed to deserialize"},
      {R"({"session_id":"s1","prompt":"x","max_ticks":-1})", 422, "Failed to deserialize"},
      {R"({"session_id":"s1","prompt":"x","ttl_secs":4294967296})", 422, "Failed to deserialize"},
      {R"({"session_id":"s1","prompt":"x","max_total_tokens":18446744073709551616})", 422, "Failed to deserialize"},
      {R"({"session_id":"s1","prompt":"x","dynamic_pacing":null})", 422, "Failed to deserialize"},
      {R"({"session_id":null,"prompt":"x"})", 422, "Failed to deserialize"},
      {R"({"prompt":"x"})", 422, "Failed to deserialize"},
      {R"({"session_id":"nope","prompt":"x"})", 404, "not found"},
      {R"({"session_id":"old","prompt":"x"})", 409, "conflict: session is not active"},
  };
  // The answer's message must begin with the expected text; rfind at 0 is a prefix test.
  for (const auto& c : cases) {
    auto res = send("POST", "/v1/loops", c.body);
    EXPECT_EQ(res.status, c.status) << c.body << " -> " << res.body;
    EXPECT_EQ(message_of(res).rfind(c.message, 0), 0u) << c.body << " -> " << res.body;
  }
  // No refused create leaves a row or an audit entry behind.
  EXPECT_EQ(db.store().count("SELECT COUNT(*) FROM loops"), 0);
  EXPECT_TRUE(sink->entries("loop.create").empty());

  // Accepted edges: equal bounds, null as absent, a zero token budget, the
  // largest values.
  auto j = body_of(send("POST", "/v1/loops",
                        R"({"session_id":"s1","prompt":"x","min_interval_secs":10,"max_interval_secs":10,)"
                        R"("interval_secs":null,"max_total_tokens":0,"ttl_secs":4294967295,"dynamic_pacing":true})"));
  // A null interval counts as absent and takes the default 300. A zero token budget, equal min and
  // max bounds and the largest uint32 ttl are all accepted.
  EXPECT_EQ(j["interval_secs"], 300);
  EXPECT_EQ(j["max_total_tokens"], 0);
  EXPECT_EQ(j["ttl_secs"], 4294967295u);
  EXPECT_EQ(j["pacing_kind"], "dynamic");
}

// The answer to a create, a later read and the row agree on the token
// budget; what the store cannot hold (above INT64_MAX) is held as INT64_MAX.
TEST_F(LoopsTest, TheTokenBudgetAnsweredIsTheOneStored) {
  start(nullptr, Time::Real);  // the loops wait their 300 s
  struct Case {
    const char* sent;
    int64_t kept;
  };
  // Values up to INT64_MAX are kept as sent. Anything larger, up to the uint64 maximum, is held as
  // INT64_MAX, and the answer, a later read and the column all agree.
  for (const auto& c : {Case{"9223372036854775806", INT64_MAX - 1}, Case{"9223372036854775807", INT64_MAX},
                        Case{"9223372036854775808", INT64_MAX}, Case{"18446744073709551614", INT64_MAX},
                        Case{"18446744073709551615", INT64_MAX}}) {
    auto res = send("POST", "/v1/loops", std::string(R"({"session_id":"s1","prompt":"p","max_total_tokens":)") +
                                             c.sent + "}");
    ASSERT_EQ(res.status, 201) << c.sent << " -> " << res.body;
    const std::string id = body_of(res)["id"];
    EXPECT_EQ(body_of(res)["max_total_tokens"], c.kept) << c.sent;
    EXPECT_EQ(loop(id)["max_total_tokens"], c.kept) << c.sent;
    EXPECT_EQ(db.store().count("SELECT max_total_tokens FROM loops WHERE status = 'active'"), c.kept) << c.sent;
    // Cancelling each loop frees s1 for the next create, since a session may have only one live
    // loop.
    EXPECT_EQ(send("DELETE", "/v1/loops/" + id).status, 200);
  }
}

TEST_F(LoopsTest, OneLiveLoopPerSessionCancelAndResumeAnswers) {
  start(nullptr, Time::Real);  // the loops wait their 300 s
  const std::string first = create(R"({"session_id":"s1","prompt":"a"})");
  auto dup = send("POST", "/v1/loops", R"({"session_id":"s1","prompt":"b"})");
  EXPECT_EQ(dup.status, 409);
  // The conflict message names the live loop and the route that would cancel it.
  EXPECT_EQ(message_of(dup), "conflict: session already has a live loop (" + first +
                                 ") — cancel it first (DELETE /v1/loops/" + first + ")");

  // Resume is refused unless the loop is paused, and the message gives the current status.
  auto resumed = send("POST", "/v1/loops/" + first + "/resume");
  EXPECT_EQ(resumed.status, 409);
  EXPECT_EQ(message_of(resumed), "conflict: loop is not paused (status: active)");

  auto cancelled = send("DELETE", "/v1/loops/" + first);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(body_of(cancelled)["status"], "cancelled");
  // Cancel writes "operator cancel" and removes the driver before answering, so has_driver is
  // already false.
  EXPECT_EQ(body_of(cancelled)["last_error"], "operator cancel");
  EXPECT_FALSE(loops->has_driver(parse(first)));
  auto again = send("DELETE", "/v1/loops/" + first);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(message_of(again), "conflict: loop is already terminal (cancelled)");
  ASSERT_EQ(sink->entries("loop.cancel").size(), 1u);
  // A cancel without owner credentials is audited as "owner", while the create's actor was the
  // session's user.
  EXPECT_EQ(sink->entries("loop.cancel")[0].actor, "owner");
  EXPECT_EQ(types::to_json_text(sink->entries("loop.cancel")[0].details), R"({"session_id":"s1","ticks_run":0})");

  const std::string second = create(R"({"session_id":"s1","prompt":"b"})");
  auto listed = body_of(send("GET", "/v1/loops"));
  ASSERT_EQ(listed.size(), 2u);
  // The listing includes terminal loops, with the newest first.
  EXPECT_EQ(listed[0]["id"], second);  // newest first
  EXPECT_EQ(listed[1]["status"], "cancelled");

  // Path ids: four spellings, refusals, an unknown loop.
  std::string simple = second;
  // The simple form drops the hyphens and upper-cases the hex; it resolves like the braced and
  // urn:uuid spellings.
  simple.erase(std::remove(simple.begin(), simple.end(), '-'), simple.end());
  for (auto& upper : simple) upper = static_cast<char>(std::toupper(upper));
  for (const auto& form : {"{" + second + "}", "urn:uuid:" + second, simple}) {
    EXPECT_EQ(send("GET", "/v1/loops/" + form).status, 200) << form;
  }
  // Each id route refuses a malformed id with 400 and answers 404 for a well-formed id that no
  // loop has.
  for (const auto& [method, suffix] :
       std::vector<std::pair<std::string, std::string>>{{"GET", ""}, {"DELETE", ""}, {"POST", "/resume"}}) {
    auto bad = send(method, "/v1/loops/abc" + suffix);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(message_of(bad), "bad request: malformed loop id: abc");
    EXPECT_EQ(send(method, "/v1/loops/00000000-0000-4000-8000-000000000000" + suffix).status, 404);
  }
}

// No start() runs here, so state.loops stays null throughout.
TEST_F(LoopsTest, WithoutTheEngineEveryRouteAnswers503AfterTheBodyReader) {
  const std::string unwired = "service unavailable: loops are not wired on this server";
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/loops"},
                                                        {"GET", "/v1/loops/abc"},
                                                        {"DELETE", "/v1/loops/abc"},
                                                        {"POST", "/v1/loops/abc/resume"}}) {
    auto res = send(method, target);
    EXPECT_EQ(res.status, 503) << target;
    EXPECT_EQ(message_of(res), unwired);
  }
  // A create with a valid body also gets 503, after the body reader has accepted it.
  EXPECT_EQ(message_of(send("POST", "/v1/loops", R"({"session_id":"s1","prompt":"x"})")), unwired);
  auto r = db.router();
  // A body with no JSON content type gets 415, and a body missing the prompt gets 422. Both come
  // from the body reader before the 503 check.
  EXPECT_EQ(run(r.handle(make_request("POST", "/v1/loops", {}, R"({"session_id":"s1"})"))).status, 415);
  EXPECT_EQ(send("POST", "/v1/loops", R"({"session_id":"s1"})").status, 422);
}

// A separate store and engine with default options, stopped by hand at the end, because the
// fixture's stop() handles only `loops`. With owner credentials created_by is "owner" rather than
// the session's user carol.
TEST_F(LoopsTest, TheOwnerNameIsTheCreator) {
  testing_api::SessionStore authed;
  authed.add_session("s9", "carol");
  auto engine = api::LoopController::create(std::make_shared<storage::SqliteLoopRepository>(authed.store().pool()),
                                            authed.state(), nullptr, testing_web::runtime().executor());
  authed.state().loops = engine;
  {
    auto r = authed.router();
    auto res = run(r.handle(json_request("POST", "/v1/loops", R"({"session_id":"s9","prompt":"x"})",
                                         {testing_api::SessionStore::owner()})));
    ASSERT_EQ(res.status, 201) << res.body;
    EXPECT_EQ(body_of(res)["created_by"], "owner");
  }
  authed.state().loops = nullptr;
  engine->stop_all_drivers();
  EXPECT_TRUE(eventually([&] { return engine.use_count() == 1; }));
}

// ---------------------------------------------------------------------------
// Drivers

TEST_F(LoopsTest, LoopDoneEndsTheLoopAfterOneTick) {
  // The single tick's turn calls loop_done and then answers in text. interval_secs 1 under real
  // time lets that tick come quickly.
  script({tool_turn({{"c1", "loop_done", R"({"reason":"ok"})"}}), text_turn("all green")});
  start(nullptr, Time::Real);
  const std::string id = create(R"({"session_id":"s1","prompt":"watch ci","interval_secs":1})");
  ASSERT_TRUE(ended(id, "done"));
  Json j = loop(id);
  EXPECT_EQ(j["last_error"], "loop_done: ok");
  EXPECT_EQ(j["ticks_run"], 1);
  // Only the create and the done are audited, with nothing in between.
  EXPECT_EQ(loop_actions(), (std::vector<std::string>{"loop.create", "loop.done"}));
  EXPECT_EQ(types::to_json_text(sink->entries("loop.done")[0].details),
            R"({"reason":"ok","ticks_run":1,"session_id":"s1"})");
  EXPECT_EQ(sink->entries("loop.done")[0].actor, "alice");
  // Done appends no closing notice, unlike pause and budget exhaustion, so the agent's own text
  // stays last.
  EXPECT_EQ(assistant_texts().back(), "all green");  // the agent's own summary, no final message
}

TEST_F(LoopsTest, AnAgentPauseAndAResumeThatLandsWhileTheDriverIsLeaving) {
  // The HeldSink blocks the loop.pause audit append, which parks the pausing driver after it has
  // written "paused" but before it leaves.
  auto held = std::make_shared<HeldSink>("loop.pause");
  db.state().audit = held;
  script({tool_turn({{"c1", "loop_pause", R"({"reason":"waiting on a human"})"}}), text_turn("paused"),
          text_turn("ticking again")});
  start();
  const std::string id = create(R"({"session_id":"s1","prompt":"p","interval_secs":1,"max_ticks":3})");
  ASSERT_TRUE(eventually([&] { return held->reached.load(); }));
  EXPECT_EQ(loop(id)["status"], "paused");
  EXPECT_TRUE(loops->has_driver(parse(id)));  // the old driver is still on its way out

  // A resume is accepted even while the old driver is still registered, and it clears last_error.
  auto resumed = send("POST", "/v1/loops/" + id + "/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(body_of(resumed)["status"], "active");
  EXPECT_FALSE(body_of(resumed).contains("last_error"));
  // Releasing the sink lets the old driver leave, and the resumed loop then ticks on under virtual
  // time until max_ticks.
  held->released = true;

  // The new driver starts once the old one has gone and runs to max_ticks.
  ASSERT_TRUE(ended(id, "budget_exhausted"));
  EXPECT_EQ(loop(id)["last_error"], "max_ticks budget (3) exhausted after 3 ticks");
  auto texts = assistant_texts();
  // Notices name the loop by the first 8 characters of its id.
  const std::string s = id.substr(0, 8);
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "[loop " + s +
                          "] paused: waiting on a human. It will not tick until resumed. Resume with "
                          "`kestrune loop resume " +
                          s + "` or cancel with `kestrune loop cancel " + s + "`."),
            texts.end());
  EXPECT_EQ(texts.back(), "[loop " + s +
                              "] stopped: max_ticks budget (3) exhausted after 3 ticks. Create a new loop with a "
                              "higher budget to continue.");
}

// Arming a loop that already has a driver only logs a warning, so the driver count stays one.
// Stopping reports true once and false the second time.
TEST_F(LoopsTest, ArmingARunningDriverTwiceIsAWarnedNoOp) {
  start(nullptr, Time::Real);  // the driver waits its hour
  const std::string id = create(R"({"session_id":"s1","prompt":"p","interval_secs":3600})");
  testing_web::LogCapture logs("warn");
  auto row = run(repo->get_loop(parse(id)));
  loops->arm_loop_driver(*row);
  EXPECT_EQ(logs.count("driver already armed — skipping"), 1u);
  EXPECT_EQ(loops->driver_count(), 1u);
  EXPECT_TRUE(loops->stop_loop_driver(parse(id)));
  EXPECT_FALSE(loops->stop_loop_driver(parse(id)));
}

TEST_F(LoopsTest, MaxTicksEndsTheLoopBeforeAFourthWait) {
  start();
  const std::string id = create(R"({"session_id":"s1","prompt":"p","interval_secs":7,"max_ticks":3})");
  ASSERT_TRUE(ended(id, "budget_exhausted"));
  EXPECT_EQ(loop(id)["ticks_run"], 3);
  // Each of the three ticks follows a 7 s wait, and the budget check ends the loop before a fourth
  // wait.
  EXPECT_EQ(clock.waits(), (std::vector<int64_t>{7, 7, 7}));
  EXPECT_EQ(types::to_json_text(sink->entries("loop.budget_exhausted")[0].details),
            R"({"budget":"max_ticks","ticks_run":3,"session_id":"s1"})");
}

TEST_F(LoopsTest, FiveRefusedTicksFailTheLoopWithBackOff) {
  // The enforcer denies every LLM call, so every tick fails.
  auto enforcer = std::make_shared<testing_api::FakeEnforcer>();
  enforcer->verdict = hotl::EnforcerVerdict::deny("budget spent");
  db.state().hotl_enforcer = enforcer;
  start();
  const std::string id = create(R"({"session_id":"s1","prompt":"p","interval_secs":60})");
  ASSERT_TRUE(ended(id, "failed"));
  // The first wait is the creation interval, then 2, 4, 8 and 16 times it.
  EXPECT_EQ(clock.waits(), (std::vector<int64_t>{60, 120, 240, 480, 960}));
  Json j = loop(id);
  EXPECT_EQ(j["last_error"], "LLM call denied by HOTL policy: budget spent");
  // The stored count stops at 4, while the audit entry below reports all 5. ticks_run counts the
  // failed ticks.
  EXPECT_EQ(j["consecutive_failures"], 4);  // the fifth failure is not written
  EXPECT_EQ(assistant_texts().back(), "[loop " + id.substr(0, 8) +
                                          "] failed after 5 consecutive tick failures; last error: LLM call denied "
                                          "by HOTL policy: budget spent. Create a new loop to retry.");
  EXPECT_EQ(types::to_json_text(sink->entries("loop.failed")[0].details),
            R"({"consecutive_failures":5,"ticks_run":5,"session_id":"s1"})");
}

TEST_F(LoopsTest, DynamicPacingClampsTheAgentsRequest) {
  script({tool_turn({{"c1", "loop_next_tick", R"({"delay_seconds":5})"}}), text_turn("a"),
          tool_turn({{"c2", "loop_next_tick", R"({"delay_seconds":1e9})"}}), text_turn("b"),
          tool_turn({{"c3", "loop_next_tick", R"({"delay_seconds":-1})"}}), text_turn("c")});
  start();
  const std::string id = create(R"({"session_id":"s1","prompt":"p","interval_secs":100,"max_ticks":4,)"
                                R"("dynamic_pacing":true,"min_interval_secs":30,"max_interval_secs":600})");
  ASSERT_TRUE(ended(id, "budget_exhausted"));
  // The first wait is the creation interval. The agent's requests of 5, 1e9 and -1 then become 30,
  // 600 and 30 inside [30, 600], and four ticks give four waits.
  EXPECT_EQ(clock.waits(), (std::vector<int64_t>{100, 30, 600, 30}));
}

TEST_F(LoopsTest, AHeldTurnSlotSkipsTicksWithoutCountingThem) {
  // The test holds s1's turn slot for the whole test, so every tick finds the session busy.
  auto slot = api::try_begin_turn(db.state().in_flight_turns, "s1");
  ASSERT_TRUE(slot);
  start();
  const std::string id = create(R"({"session_id":"s1","prompt":"p","interval_secs":10,"ttl_secs":35,"max_ticks":1})");
  ASSERT_TRUE(ended(id, "budget_exhausted"));
  Json j = loop(id);
  EXPECT_EQ(j["last_error"], "ttl budget (35s) expired");
  EXPECT_EQ(j["ticks_run"], 0);
  // Skipped ticks are not counted and cost no back-off, so each wait is the plain 10 s. After the
  // fourth wait 40 s have passed, beyond the 35 s ttl, and the loop ends with ticks_run still 0.
  EXPECT_EQ(clock.waits(), (std::vector<int64_t>{10, 10, 10, 10}));
}

TEST_F(LoopsTest, AnArchivedSessionEndsTheLoopAsCancelled) {
  start();
  const std::string id = create(R"({"session_id":"s1","prompt":"p","interval_secs":10,"max_ticks":3})");
  // The session is archived directly in SQL, with no route involved. The driver notices on its own
  // and ends the loop as cancelled.
  db.store().exec("UPDATE sessions SET status = 'archived' WHERE id = 's1'");
  ASSERT_TRUE(ended(id, "cancelled"));
  EXPECT_EQ(loop(id)["last_error"], "session_gone");
  EXPECT_EQ(types::to_json_text(sink->entries("loop.cancel")[0].details),
            R"({"reason":"session_gone","session_id":"s1"})");
}

// A budget of 3 tokens is smaller than one scripted answer, so the first tick spends it. The check
// after that tick ends the loop, leaving only the first 5 s wait.
TEST_F(LoopsTest, ATokenBudgetBelowOneTicksUseEndsTheLoopBeforeItsSecondWait) {
  auto usage = std::make_shared<MemoryUsage>();
  script({text_turn("a long enough answer to count some tokens")}, usage);
  start(usage);
  const std::string id = create(R"({"session_id":"s1","prompt":"p","interval_secs":5,"max_total_tokens":3})");
  ASSERT_TRUE(ended(id, "budget_exhausted"));
  EXPECT_EQ(clock.waits(), (std::vector<int64_t>{5}));
  Json j = loop(id);
  const std::string last = j["last_error"];
  EXPECT_EQ(last.rfind("max_total_tokens budget (3) exhausted — ", 0), 0u) << last;
  // The exhaustion text reports the tokens used and the tick count; the exact token figure depends
  // on the recorder.
  EXPECT_NE(last.find(" tokens used in 1 ticks"), std::string::npos) << last;
  auto details = sink->entries("loop.budget_exhausted")[0].details;
  EXPECT_EQ(details["budget"], "max_total_tokens");
  EXPECT_GE(details["tokens_spent"].get<int64_t>(), 3);
  EXPECT_EQ(assistant_texts().back(), "[loop " + id.substr(0, 8) + "] stopped: " + last +
                                          ". Create a new loop with a higher max_total_tokens to continue.");

  // No token budget: the ledger is never asked.
  auto other = std::make_shared<MemoryUsage>();
  // The first engine is stopped before the second starts, so its drivers cannot tick the same
  // session.
  stop();
  start(other);
  const std::string free =
      create(R"({"session_id":"s1","prompt":"p","interval_secs":5,"max_ticks":2,"max_total_tokens":0})");
  ASSERT_TRUE(ended(free, "budget_exhausted"));
  // A max_total_tokens of 0 means no token budget, so the ledger is never queried even across two
  // ticks.
  EXPECT_EQ(other->queries.load(), 0);
}

TEST_F(LoopsTest, BootReplayEndsExpiredLoopsAndArmsTheRest) {
  start(nullptr, Time::Real);
  // Both loops are created under real time, so neither ticks, and stop() leaves their rows active
  // with no drivers.
  const std::string live = create(R"({"session_id":"s1","prompt":"p","interval_secs":3600})");
  db.add_session("s2", "bob");
  const std::string old = create(R"({"session_id":"s2","prompt":"p","ttl_secs":60})");
  stop();
  // The second loop's expiry is now (an expiry equal to the boot time counts).
  db.store().exec("UPDATE loops SET expires_at = '" + api::api_timestamp(clock.now()) + "' WHERE session_id = 's2'");
  start(nullptr, Time::Frozen);
  testing_web::LogCapture logs("info");
  // Replay arms the live loop and ends the one whose expiry equals the boot instant, returning one
  // of each.
  auto [armed, expired] = run(loops->replay_loops_at_boot());
  EXPECT_EQ(armed, 1u);
  EXPECT_EQ(expired, 1u);
  EXPECT_TRUE(logs.contains("loop controller replay complete"));
  EXPECT_TRUE(loops->has_driver(parse(live)));
  EXPECT_FALSE(loops->has_driver(parse(old)));
  Json j = loop(old);
  EXPECT_EQ(j["status"], "budget_exhausted");
  EXPECT_EQ(j["last_error"], "ttl budget (60s) expired");
}

TEST_F(LoopsTest, ACancelWhileTheTurnRunsWritesNoBookkeepingAndTheTurnRunsOn) {
  // The FeedBackend's turn blocks until the test pushes a chunk through the writer, which keeps
  // the tick mid-turn.
  auto backend = std::make_shared<agent::testing::FeedBackend>();
  llm::ChatStreamWriter writer = backend->prepare();
  db.state().llm = backend;
  start();
  const std::string id = create(R"({"session_id":"s1","prompt":"p","interval_secs":5})");
  // The first call shows that the tick's turn has started and is waiting for its reply.
  ASSERT_TRUE(eventually([&] { return backend->calls() == 1; }));  // the tick's turn waits for its reply
  const Json before = loop(id);
  auto cancelled = send("DELETE", "/v1/loops/" + id);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  // The driver returns at once; the turn is not interrupted.
  ASSERT_TRUE(eventually([&] { return !loops->has_driver(parse(id)) && loops.use_count() == 2; }));
  llm::ChatChunk reply;
  reply.delta = "late answer";
  reply.finish_reason = llm::FinishReason::stop();
  reply.done = true;
  // The late reply completes the turn, and its answer is stored even though the loop is now
  // cancelled.
  ASSERT_TRUE(writer.push_blocking(std::move(reply)));
  writer.close();
  ASSERT_TRUE(eventually([&] {
    auto texts = assistant_texts();
    return !texts.empty() && texts.back() == "late answer" && !db.state().in_flight_turns->is_in_flight("s1");
  }));
  const Json after = loop(id);
  EXPECT_EQ(after["status"], "cancelled");
  EXPECT_EQ(after["ticks_run"], 0);
  // The interrupted tick writes no bookkeeping: ticks_run and next_tick_at stay as they were
  // before the cancel.
  EXPECT_EQ(after["next_tick_at"], before["next_tick_at"]);
  // The turn task finishes its last steps after it frees the slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace loops_test
