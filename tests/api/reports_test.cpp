// Outcomes, the usage report and the daily digest: the SQLite services over
// a migrated store and their routes.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/services/report_stores.h"
#include "session_store_fixture.h"
#include "types/json.h"

using namespace kestrune;
using namespace kestrune::testing_api;
using namespace kestrune::testing_web;
using types::Json;

namespace {

// Holds the status and raw body of one routed reply; json() parses the body anew on each call, so
// tests that need exact bytes compare body and structural checks go through json().
struct ReportReply {
  int status = 0;
  std::string body;
  Json json() const { return types::parse_json(body); }
};

// Every test gets a fresh SessionStore, and SetUp wires the outcome, usage and today services over
// that store's one pool, so rows planted with sql() are what the routes read; some tests later
// reset these pointers to reach the 503 paths.
class Reports : public ::testing::Test {
 protected:
  SessionStore db;
  // Built in the member initializer from db's pool, which works because db is declared first and
  // so is constructed first.
  std::shared_ptr<api::SqliteOutcomeStore> outcomes = std::make_shared<api::SqliteOutcomeStore>(db.store().pool());

  void SetUp() override {
    // The same SqliteOutcomeStore serves as writer and reader, so an outcome posted through the
    // route is listed by the next GET.
    db.state().outcome_recorder = outcomes;
    db.state().outcomes = outcomes;
    db.state().usage = std::make_shared<api::SqliteUsageBackend>(db.store().pool());
    db.state().today = std::make_shared<api::SqliteTodayBackend>(db.store().pool());
  }
  void sql(const std::string& s) { db.store().exec(s); }
  std::string text(const std::string& s) { return db.store().text(s); }

  // A new router is built per request, so wiring changed between calls (such as a reset service)
  // takes effect; each request carries the owner credential.
  ReportReply get(const std::string& target) {
    auto router = db.router();
    auto r = run(router.handle(make_request("GET", target, {SessionStore::owner()})));
    return {r.status, r.body};
  }
  // With json_type false the same body is sent without the JSON content type, which the outcome
  // route answers with 415 before reading any field.
  ReportReply post(const std::string& target, const std::string& body, bool json_type = true) {
    auto router = db.router();
    auto request = json_type ? json_request("POST", target, body, {SessionStore::owner()})
                             : make_request("POST", target, {SessionStore::owner()}, body);
    auto r = run(router.handle(std::move(request)));
    return {r.status, r.body};
  }
  // An outcome row stamped `age_seconds` ago (the stored "Z" form).
  void outcome_row(const std::string& kind, double value, int age_seconds, const std::string& metadata_sql = "'{}'") {
    // The stamp comes from strftime with a negative offset, giving whole seconds ending in Z; kind
    // and metadata_sql are spliced in as SQL, so metadata must already be a quoted literal.
    sql("INSERT INTO agent_outcomes (agent_name, kind, value, attributed_at, metadata) VALUES ('a', '" + kind +
        "', " + std::to_string(value) + ", strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-" + std::to_string(age_seconds) +
        " seconds'), " + metadata_sql + ")");
  }
};

// Error replies carry their text under "message"; tests compare it word for word.
std::string message_of(const ReportReply& r) { return r.json()["message"].get<std::string>(); }

// Runs f and returns display() of an E it throws, or "no error" if it returns; any other exception
// type escapes and fails the test.
template <typename E>
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.display();
  }
  return "no error";
}

// Keys are gathered in iteration order, and the expected lists are not alphabetical, so these
// checks pin the key order each service emits.
std::vector<std::string> report_keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Dereferences the parse result unchecked, so it is only for well-formed literal stamps.
types::Timestamp at(const std::string& text) { return *types::parse_rfc3339(text); }

}  // namespace

TEST_F(Reports, OutcomeStoreArgumentsMetadataAndWindows) {
  auto& s = *outcomes;
  // On an empty store the total reports zero count, sum and average rather than a NaN average.
  EXPECT_TRUE(run(s.outcome_summary({})).empty());
  EXPECT_TRUE(run(s.list_outcomes(std::nullopt, {}, 10)).empty());
  auto none = run(s.outcome_total(std::nullopt, {}));
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.sum, 0.0);
  EXPECT_EQ(none.avg, 0.0);

  api::OutcomeInput bad;
  bad.agent_name = "a";
  bad.value = -0.5;
  // The value is checked before the kind: bad also has an empty kind, yet the value message comes
  // first.
  EXPECT_EQ(error_text<api::OutcomeError>([&] { run(s.record_outcome(bad)); }),
            "invalid argument: value must be non-negative");
  bad.value = 0;
  EXPECT_EQ(error_text<api::OutcomeError>([&] { run(s.record_outcome(bad)); }),
            "invalid argument: kind must not be empty");

  api::OutcomeInput ok;
  ok.agent_name = "a";
  ok.kind = "deals_closed";
  // Negative zero passes the non-negative check.
  ok.value = -0.0;
  run(s.record_outcome(ok));
  ok.metadata = types::parse_json(R"({"b":1,"a":[true]})");
  run(s.record_outcome(ok));
  // A record without metadata stores the text null, and given metadata is stored with its key
  // order b then a kept.
  EXPECT_EQ(text("SELECT group_concat(metadata, '|') FROM (SELECT metadata FROM agent_outcomes ORDER BY id)"),
            R"(null|{"b":1,"a":[true]})");

  // Unreadable stored texts fall back.
  sql("INSERT INTO agent_outcomes (agent_name, kind, value, attributed_at, metadata) VALUES ('a', 'odd', 1, "
      "'yesterday', 'not json')");
  // Taken before the call because a stamp that cannot be parsed, like 'yesterday', reads back as a
  // time no earlier than the list call, while unreadable metadata reads back as null.
  auto before = types::Timestamp::now();
  auto listed = run(s.list_outcomes(std::string("odd"), {}, 10));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].metadata.is_null());
  EXPECT_GE(listed[0].attributed_at, before);

  // With since after until, the total and list calls throw, while the summary and the daily series
  // just return empty.
  api::OutcomeWindow reversed{at("2026-03-02T00:00:00Z"), at("2026-03-01T00:00:00Z")};
  EXPECT_EQ(error_text<api::OutcomeError>([&] { run(s.outcome_total(std::nullopt, reversed)); }),
            "invalid argument: since must be <= until");
  EXPECT_EQ(error_text<api::OutcomeError>([&] { run(s.list_outcomes(std::nullopt, reversed, 5)); }),
            "invalid argument: since must be <= until");
  EXPECT_TRUE(run(s.outcome_summary(reversed)).empty());
  EXPECT_TRUE(run(s.outcome_daily_series(std::nullopt, reversed)).empty());
}

TEST_F(Reports, OutcomeWindowsCompareInstants) {
  // Stamps in the column default's form, with fractions, and with an offset
  // (the third is 09:30:00.75 UTC); each value names its row.
  sql("INSERT INTO agent_outcomes (agent_name, kind, value, attributed_at) VALUES "
      "('a', 'k', 1, '2026-03-01T09:30:00Z'), ('a', 'k', 2, '2026-03-01T09:30:00.250Z'), "
      "('a', 'k', 3, '2026-03-01T10:30:00.75+01:00'), ('a', 'k', 4, '2026-03-01T09:30:01Z')");
  // An empty string leaves that side of the window open.
  auto instant = [](const char* text) -> std::optional<types::Timestamp> {
    if (*text == '\0') return std::nullopt;
    return at(text);
  };
  struct Case {
    const char* from;
    const char* to;
    std::vector<double> values;
  } cases[] = {
      {"", "2026-03-01T09:30:00Z", {1}},  // stamped in the very second the window ends
      {"", "2026-03-01T09:30:00.5Z", {1, 2}},
      {"2026-03-01T09:30:00.25Z", "", {2, 3, 4}},
      {"2026-03-01T09:30:00.5Z", "2026-03-01T09:30:00.75Z", {3}},
      {"2026-03-01T09:30:00.751Z", "2026-03-01T09:30:00.999Z", {}},
      {"2026-03-01T09:30:01Z", "2026-03-01T09:30:01Z", {4}},
  };
  // Each case checks that the list, the total for kind k, the summary and the daily series all
  // count the same rows; all four rows fall on one day, so the series has at most one entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " .. " + c.to);
    // Bounds are compared as instants, not as text: textually '09:30:00.250Z' sorts before
    // '09:30:00Z', so a text compare would put row 2 inside the first case, and row 3's
    // '10:30:00.75+01:00' would sort an hour late instead of at 09:30:00.75Z.
    api::OutcomeWindow w{instant(c.from), instant(c.to)};
    std::vector<double> listed;
    for (const auto& o : run(outcomes->list_outcomes(std::nullopt, w, 10))) listed.push_back(o.value);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.values);
    double sum = 0;
    for (double v : c.values) sum += v;
    auto total = run(outcomes->outcome_total(std::string("k"), w));
    EXPECT_EQ(total.count, c.values.size());
    EXPECT_EQ(total.sum, sum);
    auto summary = run(outcomes->outcome_summary(w));
    // When no row matches, the summary has no entry for k, hence the empty() guard.
    EXPECT_EQ(summary.empty() ? 0u : summary["k"].count, c.values.size());
    auto series = run(outcomes->outcome_daily_series(std::nullopt, w));
    EXPECT_EQ(series.empty() ? 0u : series[0].count, c.values.size());
  }
}

TEST_F(Reports, OutcomeSumsGroupByDayAndKind) {
  sql("INSERT INTO agent_outcomes (agent_name, kind, value, attributed_at) VALUES "
      "('a', 'hours_saved', 10, '2026-03-01T09:30:00Z'), ('a', 'hours_saved', 20, '2026-03-01T18:00:00Z'), "
      "('a', 'custom', 1, '2026-03-02T00:00:00Z'), ('a', 'custom', 2, '2026-03-02T00:00:01Z')");
  // The window covers 09:30:00Z through 23:59:59.999Z of March 1, so both custom rows on March 2
  // fall outside and hours_saved gives sum 10 + 20 = 30, count 2, average 15.
  api::OutcomeWindow w{at("2026-03-01T09:30:00Z"), at("2026-03-01T23:59:59.999Z")};
  auto summary = run(outcomes->outcome_summary(w));
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary["hours_saved"].sum, 30.0);
  EXPECT_EQ(summary["hours_saved"].count, 2u);
  EXPECT_EQ(summary["hours_saved"].avg, 15.0);

  // The series groups by UTC date and kind in date order; the custom row at exactly 00:00:00Z
  // counts toward March 2.
  auto series = run(outcomes->outcome_daily_series(std::nullopt, {}));
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].date, "2026-03-01");
  EXPECT_EQ(series[0].kind, "hours_saved");
  EXPECT_EQ(series[0].sum, 30.0);
  EXPECT_EQ(series[1].date, "2026-03-02");
  EXPECT_EQ(series[1].count, 2u);
  auto total = run(outcomes->outcome_total(std::string("custom"), {}));
  EXPECT_EQ(total.sum, 3.0);
  EXPECT_EQ(total.avg, 1.5);
  // A limit of 1 returns the newest row, the custom value 2 stamped at 00:00:01Z.
  auto newest = run(outcomes->list_outcomes(std::nullopt, {}, 1));
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].value, 2.0);
}

TEST_F(Reports, OutcomeRoutes) {
  // Body extraction first, then the checks in order kind, agent name, value.
  EXPECT_EQ(post("/v1/outcomes", R"({"agent_name":"a","kind":"k","value":1})", false).status, 415);
  EXPECT_EQ(post("/v1/outcomes", R"({"agent_name":"a","kind":"k","value":"1"})").status, 422);
  EXPECT_EQ(post("/v1/outcomes", R"({"agent_name":"a","kind":"k"})").status, 422);
  struct Case {
    std::string body, message;
  } refusals[] = {
      {R"({"agent_name":"","kind":"","value":-1})", "invalid request: kind must not be empty"},
      {R"({"agent_name":"","kind":"k","value":-1})", "invalid request: agent_name must not be empty"},
      {R"({"agent_name":"a","kind":"k","value":-1})", "invalid request: value must be non-negative"},
  };
  // Each refusal body breaks several rules, and the message names the first in kind, agent name,
  // value order.
  for (const auto& c : refusals) {
    auto r = post("/v1/outcomes", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(message_of(r), c.message) << c.body;
  }
  // No refused request wrote a row.
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM agent_outcomes"), "0");

  // The unknown field extra is ignored and a value of zero is accepted.
  auto created = post("/v1/outcomes", R"({"agent_name":"bot","kind":"anything","value":0,"extra":1})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"ok":true})");
  EXPECT_EQ(post("/v1/outcomes", R"({"session_id":"s1","agent_name":"bot","kind":"revenue_usd","value":12,)"
                                 R"("unit":"usd","description":"d","metadata":{"z":1,"a":"x"}})")
                .status,
            201);
  // Listed at once, however close the request's "now" is to the stamps'
  // second.
  auto listed = get("/v1/outcomes");
  ASSERT_EQ(listed.status, 200);
  Json rows = listed.json();
  ASSERT_EQ(rows.size(), 2u);
  // Every listed row carries all eight keys in this order; absent fields such as session_id and
  // metadata come back as null.
  EXPECT_EQ(report_keys_of(rows[0]), (std::vector<std::string>{"session_id", "agent_name", "kind", "value", "unit",
                                                         "description", "attributed_at", "metadata"}));
  Json revenue = rows[0]["kind"] == "revenue_usd" ? rows[0] : rows[1];
  Json plain = rows[0]["kind"] == "revenue_usd" ? rows[1] : rows[0];
  EXPECT_EQ(revenue["metadata"].dump(), R"({"z":1,"a":"x"})");
  EXPECT_TRUE(plain["metadata"].is_null());
  EXPECT_TRUE(plain["session_id"].is_null());
  EXPECT_EQ(revenue["value"], 12.0);
  const std::string stamp = revenue["attributed_at"].get<std::string>();
  // Twenty characters is the whole-second YYYY-MM-DDTHH:MM:SSZ form, with no fraction.
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(get("/v1/outcomes?kind=revenue_usd").json().size(), 1u);
  // A stamp after now lies outside the window.
  sql("UPDATE agent_outcomes SET attributed_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+1 hour')");
  // The list's default window ends at the request's now, so rows an hour ahead drop out.
  EXPECT_EQ(get("/v1/outcomes").body, "[]");
  sql("UPDATE agent_outcomes SET attributed_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 hour')");

  // The range is case-sensitive and not trimmed; %20 decodes to a space, and the message echoes
  // the decoded text.
  for (std::string range : {"7D", "", "%207d"}) {
    auto r = get("/v1/outcomes/summary?range=" + range);
    EXPECT_EQ(r.status, 400) << range;
    std::string shown = range == "%207d" ? " 7d" : range;
    EXPECT_EQ(message_of(r), "invalid request: invalid argument: unknown range '" + shown +
                                 "'; expected 24h | 7d | 30d");
  }
  // The summary ignores a kind; both read routes echo the range.
  auto summary = get("/v1/outcomes/summary?range=24h&kind=x&kind=y");
  EXPECT_EQ(summary.status, 200);
  EXPECT_EQ(summary.json()["range"], "24h");
  // Both kinds, anything and revenue_usd, were moved an hour back, inside 24h.
  EXPECT_EQ(summary.json()["summary"]["by_kind"].size(), 2u);
  EXPECT_EQ(report_keys_of(summary.json()["summary"]["by_kind"]["anything"]), (std::vector<std::string>{"sum", "count", "avg"}));
  auto series = get("/v1/outcomes/timeseries?kind=revenue_usd");
  EXPECT_EQ(report_keys_of(series.json()["days"][0]), (std::vector<std::string>{"date", "kind", "sum", "count"}));

  sql("DELETE FROM agent_outcomes");
  // Without a range both routes default to 30d and return an empty object or empty array, not
  // null.
  EXPECT_EQ(get("/v1/outcomes/summary").body, R"({"range":"30d","summary":{"by_kind":{}}})");
  EXPECT_EQ(get("/v1/outcomes/timeseries").body, R"({"range":"30d","days":[]})");

  // 600 rows stamped i + 5 seconds ago make value 1 the newest; the list caps at 500 newest first,
  // so it runs from value 1 to value 500.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) INSERT INTO agent_outcomes "
      "(agent_name, kind, value, attributed_at) SELECT 'a', 'k', i, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-' || "
      "(i + 5) || ' seconds') FROM n");
  Json page = get("/v1/outcomes").json();
  ASSERT_EQ(page.size(), 500u);
  EXPECT_EQ(page[0]["value"], 1.0);
  EXPECT_EQ(page[499]["value"], 500.0);

  db.state().outcomes.reset();
  db.state().outcome_recorder.reset();
  // With the reader unwired, 503 comes before range parsing, so range=bad still gives 503, and the
  // write route likewise answers 503 before checking its invalid body.
  auto unwired = get("/v1/outcomes/timeseries?range=bad");
  EXPECT_EQ(unwired.status, 503);
  EXPECT_EQ(message_of(unwired), "service unavailable: outcomes reader not wired");
  EXPECT_EQ(message_of(post("/v1/outcomes", R"({"agent_name":"","kind":"","value":-1})")),
            "service unavailable: outcome writer not wired");
}

TEST_F(Reports, UsageBucketsPricesAndTotals) {
  // With no usage rows the totals are zero but the cost is null rather than 0.
  EXPECT_EQ(get("/v1/usage").body, R"({"rows":[],"total_input_tokens":0,"total_output_tokens":0,"cost_cents":null})");
  // Rates are USD per 1,000 tokens; the half provider has no output rate.
  sql("INSERT INTO llm_providers (id, name, kind, endpoint, cost_per_1k_input_usd, cost_per_1k_output_usd) VALUES "
      "('p1', 'one', 'ollama', 'http://x', 1.0, 0.5), ('p2', 'two', 'ollama', 'http://y', 0.1, 0.0), "
      "('half', 'half', 'ollama', 'http://z', 1.0, NULL)");
  // 0.004, 0.125 and 1.2349 USD on three days.
  sql("INSERT INTO token_usage (ts, provider_id, model, prompt_tokens, completion_tokens) VALUES "
      "('2026-03-01T10:00:00Z', 'p1', 'm-b', 4, 0), ('2026-03-02T10:00:00Z', 'p1', 'm-a', 125, 0), "
      "('2026-03-03T10:00:00Z', 'p2', 'm-a', 12349, 7)");
  auto report = get("/v1/usage").json();
  // Grouping defaults to day buckets in ascending order; 4 tokens at 1.0 per 1k is 0.004 USD,
  // which rounds to 0 cents, 125 tokens give 0.125 USD and 13 cents, and 12,349 tokens at 0.1 give
  // 123 cents, 136 cents in all.
  ASSERT_EQ(report["rows"].size(), 3u);
  EXPECT_EQ(report_keys_of(report["rows"][0]), (std::vector<std::string>{"bucket", "input_tokens", "output_tokens", "cost_cents"}));
  EXPECT_EQ(report["rows"][0]["bucket"], "2026-03-01");
  EXPECT_EQ(report["rows"][0]["cost_cents"], 0);
  EXPECT_EQ(report["rows"][1]["cost_cents"], 13);
  EXPECT_EQ(report["rows"][2]["cost_cents"], 123);
  EXPECT_EQ(report["cost_cents"], 136);
  EXPECT_EQ(report["total_input_tokens"], 4 + 125 + 12349);
  EXPECT_EQ(report["total_output_tokens"], 7);

  // Model and provider buckets also sort ascending by name, and group_by is case-sensitive, so Day
  // is refused.
  auto by_model = get("/v1/usage?group_by=model").json();
  EXPECT_EQ(by_model["rows"][0]["bucket"], "m-a");
  EXPECT_EQ(by_model["rows"][1]["bucket"], "m-b");
  EXPECT_EQ(get("/v1/usage?group_by=provider").json()["rows"][1]["bucket"], "p2");
  EXPECT_EQ(get("/v1/usage?group_by=Day").status, 400);

  // A row priced by one rate only, or by no provider row, unprices its bucket and the total.
  for (std::string provider : {"half", "nobody"}) {
    sql("INSERT INTO token_usage (ts, provider_id, model, prompt_tokens, completion_tokens) VALUES "
        "('2026-03-02T11:00:00Z', '" + provider + "', 'm', 1, 1)");
    auto unpriced = get("/v1/usage").json();
    // Only the March 2 bucket that holds the unpriced row turns null; March 1 keeps its 0 cents,
    // and the grand total turns null.
    EXPECT_TRUE(unpriced["rows"][1]["cost_cents"].is_null()) << provider;
    EXPECT_EQ(unpriced["rows"][0]["cost_cents"], 0) << provider;
    EXPECT_TRUE(unpriced["cost_cents"].is_null()) << provider;
    sql("DELETE FROM token_usage WHERE provider_id = '" + provider + "'");
  }

  // A "+08:00" bound is its UTC instant (a row of the bound's own second is
  // inside at `since`); equal bounds pass.
  auto shifted = get("/v1/usage?since=2026-03-02T18:00:00%2B08:00&until=2026-03-02T10:00:01Z").json();
  ASSERT_EQ(shifted["rows"].size(), 1u);
  EXPECT_EQ(shifted["rows"][0]["bucket"], "2026-03-02");
  EXPECT_EQ(get("/v1/usage?since=2026-03-02T10:00:00Z&until=2026-03-02T10:00:00Z").status, 200);
  auto reversed = get("/v1/usage?since=2026-03-02T10:00:01Z&until=2026-03-02T10:00:00Z");
  EXPECT_EQ(reversed.status, 400);
  EXPECT_EQ(message_of(reversed), "invalid request: since must be <= until");
  // A since that does not parse as a timestamp is refused with 400.
  EXPECT_EQ(get("/v1/usage?since=yesterday").status, 400);
  db.state().usage.reset();
  // With usage unwired, 503 outranks the 400 that the reversed bounds would give.
  EXPECT_EQ(get("/v1/usage?since=2026-03-02T10:00:01Z&until=2026-03-02T10:00:00Z").status, 503);

  // Conversion rounds to the nearest cent with halves up (0.125 gives 13); negative, NaN and
  // infinite amounts give 0, while a huge finite amount saturates at UINT64_MAX.
  struct Cents {
    double usd;
    uint64_t cents;
  } cents[] = {{0.004, 0}, {0.125, 13}, {1.2349, 123}, {-0.5, 0}, {1e300, UINT64_MAX},
               {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& c : cents) EXPECT_EQ(api::usd_to_cents(c.usd), c.cents) << c.usd;
}

TEST_F(Reports, DigestMergesSortsAndCleansPreviews) {
  // An empty digest is an empty JSON array.
  EXPECT_EQ(get("/v1/admin/today").body, "[]");
  db.add_session("chat-q", "owner", "NULL", "active", "2026-03-01T10:00:05Z");
  db.add_message("m1", "chat-q", "assistant", R"([{"type":"text","text":"earlier"}])", "2026-03-01T10:00:00Z");
  // The last message is this user text, and its preview is trimmed with its surrounding quotes
  // removed, giving hello.
  db.add_message("m2", "chat-q", "user", R"([{"type":"text","text":"  \"hello\"  "}])", "2026-03-01T10:00:01Z");
  db.add_session("chat-tool", "owner", "NULL", "active", "2026-03-01T10:00:04Z");
  db.add_message("m3", "chat-tool", "assistant", R"([{"type":"text","text":"has text"}])", "2026-03-01T10:00:00Z");
  db.add_message("m4", "chat-tool", "tool", R"([{"type":"tool_result","tool_use_id":"t","content":"x"}])",
                 "2026-03-01T10:00:02Z");
  db.add_session("chat-long", "owner", "NULL", "active", "2026-03-01T10:00:03Z");
  db.add_message("m5", "chat-long", "user", R"([{"type":"text","text":")" + std::string(250, 'x') + "\"}]",
                 "2026-03-01T10:00:00Z");
  db.add_session("chat-quotes", "owner", "NULL", "active", "2026-03-01T10:00:02Z");
  db.add_message("m6", "chat-quotes", "user", R"([{"type":"text","text":"\"\""}])", "2026-03-01T10:00:00Z");
  db.add_session("im-s", "owner", "NULL", "active", "2026-03-01T09:00:00Z");
  // Two conversations pointing at one session give two im items, and that session does not also
  // appear as a chat.
  sql("INSERT INTO im_conversations (provider, tenant_external_id, conversation_id, session_id) VALUES "
      "('feishu', 't', 'c1', 'im-s'), ('dingtalk', 't', 'c2', 'im-s')");
  sql("INSERT INTO scheduled_jobs (id, name, trigger, payload, retry_policy) VALUES ('j', 'j', '{}', '{}', '{}')");
  // Run 1 equals chat-q's ts (the chat stays first); run 2 is proactive; run 3 came from a webhook.
  sql("INSERT INTO scheduled_job_runs (id, job_id, status, attempt, started_at, created_at) VALUES "
      "(1, 'j', 'succeeded', 1, '2026-03-01T10:00:05Z', '2026-03-01T10:00:05Z'), "
      "(2, 'j', 'failed', 2, NULL, '2026-03-01T08:00:00Z'), (3, 'j', 'succeeded', 1, NULL, '2026-03-01T07:00:00Z')");
  sql("INSERT INTO audit_log (actor, action, details, hmac) VALUES "
      R"(('scheduler:j', 'scheduler.job_run', '{"run_id":2,"proactive_reason":"inbox grew"}', X'00'), )"
      R"(('scheduler:j', 'scheduler.job_run', '{"run_id":3,"trigger":{"type":"proactive","reason":"planted"}}', X'00'))");

  // The feed merges chats, im items and job runs newest first; at equal stamps the chat comes
  // before the scheduled run.
  Json feed = get("/v1/admin/today").json();
  std::vector<std::string> order;
  for (auto& item : feed) {
    order.push_back(item["kind"].get<std::string>() + ":" +
                    (item.contains("session_id") ? item["session_id"].get<std::string>()
                                                 : std::to_string(item["run_id"].get<int64_t>())));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chat:chat-q", "scheduled:1", "chat:chat-tool", "chat:chat-long",
                                             "chat:chat-quotes", "im:im-s", "im:im-s", "scheduled:2",
                                             "scheduled:3"}));
  EXPECT_EQ(report_keys_of(feed[0]), (std::vector<std::string>{"kind", "ts", "session_id", "user_id", "started_at",
                                                        "last_message_preview", "message_count", "tool_count"}));
  EXPECT_EQ(feed[0]["last_message_preview"], "hello");
  EXPECT_EQ(feed[0]["message_count"], 2);
  EXPECT_TRUE(feed[2]["last_message_preview"].is_null());
  EXPECT_EQ(feed[2]["tool_count"], 1);
  // A 250-character text is cut to 200 characters.
  EXPECT_EQ(feed[3]["last_message_preview"], std::string(200, 'x'));
  // A text made only of quotes is empty once they are stripped, so its preview is null.
  EXPECT_TRUE(feed[4]["last_message_preview"].is_null());
  EXPECT_EQ(report_keys_of(feed[5]), (std::vector<std::string>{"kind", "ts", "session_id", "provider", "chat_id",
                                                        "started_at", "last_message_preview", "message_count"}));
  EXPECT_EQ(report_keys_of(feed[7]), (std::vector<std::string>{"kind", "ts", "job_id", "run_id", "attempt", "status",
                                                        "fired_at", "output_preview", "error_message", "reason"}));
  // Run 2's reason comes from proactive_reason in its audit details, and with no started_at its
  // fired_at equals its ts.
  EXPECT_EQ(feed[7]["reason"], "inbox grew");
  EXPECT_EQ(feed[7]["fired_at"], feed[7]["ts"]);
  // Run 3's reason sits nested under trigger in its details and is not picked up, so its item has
  // no reason key; run 1 has no audit row and no reason either.
  EXPECT_FALSE(feed[8].contains("reason"));
  EXPECT_FALSE(feed[1].contains("reason"));

  auto im_only = get("/v1/admin/today?kind=im").json();
  EXPECT_EQ(im_only.size(), 2u);
  // The kind filter is case-sensitive, so Chat is refused.
  EXPECT_EQ(get("/v1/admin/today?kind=Chat").status, 400);
  // The since bound is inclusive: chat-long at 10:00:03Z is the fourth item kept, after chat-q,
  // run 1 and chat-tool.
  EXPECT_EQ(get("/v1/admin/today?since=2026-03-01T10:00:03Z").json().size(), 4u);

  // A limit of zero or below is raised to 1.
  for (std::string limit : {"0", "-3"}) EXPECT_EQ(get("/v1/admin/today?limit=" + limit).json().size(), 1u) << limit;
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) INSERT INTO sessions (id, "
      "user_id, model, status, created_at, updated_at) SELECT 'bulk' || i, 'owner', 'm', 'active', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n");
  // 600 extra sessions show the default page of 50 and the cap of 500 on larger limits.
  EXPECT_EQ(get("/v1/admin/today").json().size(), 50u);
  EXPECT_EQ(get("/v1/admin/today?limit=10000").json().size(), 500u);
  db.state().today.reset();
  // With the today reader unwired the route answers 503 whatever the query.
  EXPECT_EQ(message_of(get("/v1/admin/today?limit=1")), "service unavailable: today reader not wired");
}
