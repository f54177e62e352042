// The executors of skill-pack jobs over a migrated store: watch runs with
// their deduplication, HTTP watches against a loopback fixture server, KPI
// measurements into the anomaly registry, the payload and SELECT-test
// refusals, and the read-only runner behind pack SQL.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "core/pack_jobs.h"
#include "core/packs.h"
#include "http/fixture_server.h"
#include "repositories/store_and_lock_probe.h"
#include "repositories/store_and_log_capture.h"
#include "scheduler/job_store.h"
#include "types/json.h"
#include "types/spec_anomaly.h"
#include "types/spec_watch.h"
#include "types/utf8.h"

using namespace kestrune;
using storage::testing::run_async;
using types::Json;
using types::parse_json;

namespace pack_jobs_test {

// Wraps a payload in a scheduled job with a fixed id, an interval trigger, the default retry
// policy and both timestamps set to now. Only the payload matters to the executors under test.
scheduler::ScheduledJob job_with(Json payload) {
  auto now = types::Timestamp::now();
  return scheduler::ScheduledJob{"j", "j", std::nullopt, scheduler::Trigger(scheduler::Trigger::Interval{60}),
                                 std::move(payload), scheduler::default_retry_policy(), {}, true,
                                 std::nullopt, std::nullopt, now, now};
}

// The run's output, or its error text.
std::string run_job(scheduler::JobExecutor& executor, const Json& payload) {
  // The job's execute is awaited synchronously with attempt number 1. A thrown exception becomes
  // the "error: " text, so success and failure compare as plain strings.
  try {
    return run_async(executor.execute(job_with(payload), 1)).output;
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Every payload uses spec id w1, so keys remembered by the dedup carry over between different
// queries of the same spec.
Json sql_watch(const std::string& query) {
  return Json{{"kind", "pack.watch"}, {"spec_id", "w1"}, {"source", {{"kind", "sql"}, {"query", query}}}};
}

// KPI payload for the anomaly executor, with spec id a1 unless another is given.
Json kpi(const std::string& query, const std::string& id = "a1") {
  return Json{{"kind", "pack.anomaly"}, {"spec_id", id}, {"kpi_query", query}};
}

// Lets the test move the dedup's clock forward by hand; it starts at the steady_clock epoch.
struct TestClock {
  std::chrono::steady_clock::time_point now{};
};

TEST(PackWatchExecutor, CountsRowsNotReportedBefore) {
  storage::testing::MigratedStore db;
  TestClock clock;
  // The dedup reads time only through this lambda, so advancing clock.now is what ages its keys.
  auto dedup = std::make_shared<watch::WatchDedup>([&] { return clock.now; });
  core::PackWatchExecutor exec(db.pool(), dedup);
  const Json payload = sql_watch("SELECT * FROM t ORDER BY rowid");

  // A failed poll inserts no key.
  EXPECT_EQ(run_job(exec, payload).rfind("error: pack.watch 'w1' poll failed: sql error: ", 0), 0u);
  db.exec("CREATE TABLE t (a TEXT, b INTEGER); INSERT INTO t VALUES ('A', 1), ('B', 2)");
  // The first successful poll finds both rows new, even though a poll ran and failed before it.
  EXPECT_EQ(run_job(exec, payload), "pack.watch 'w1' FIRED: 2 new match(es) of 2 row(s)");
  db.exec("INSERT INTO t VALUES ('C', 3)");
  // Only ('C', 3) is new. The message counts new matches against all rows the query returned.
  EXPECT_EQ(run_job(exec, payload), "pack.watch 'w1' FIRED: 1 new match(es) of 3 row(s)");
  EXPECT_EQ(run_job(exec, payload), "pack.watch 'w1': 3 row(s), none new");
  // The same rows with their columns in another order are the same rows.
  EXPECT_EQ(run_job(exec, sql_watch("SELECT b, a FROM t")), "pack.watch 'w1': 3 row(s), none new");
  // Once 24 hours have passed, the earlier keys no longer count, so all three rows fire again.
  clock.now += std::chrono::hours(24);
  EXPECT_EQ(run_job(exec, payload), "pack.watch 'w1' FIRED: 3 new match(es) of 3 row(s)");
  // Identical rows within one poll count once.
  EXPECT_EQ(run_job(exec, sql_watch("SELECT 1 AS x UNION ALL SELECT 1")),
            "pack.watch 'w1' FIRED: 1 new match(es) of 2 row(s)");
  // A query that returns no rows fires nothing and is not an error.
  EXPECT_EQ(run_job(exec, sql_watch("SELECT 1 WHERE 0")), "pack.watch 'w1': 0 row(s), none new");
}

TEST(PackJobExecutors, PayloadAndSelectTestRefusals) {
  storage::testing::MigratedStore db;
  auto registry = std::make_shared<anomaly::SharedAnomalyRegistry>(
      anomaly::create_anomaly_registry(std::make_unique<anomaly::MemoryAnomalySink>()));
  core::PackWatchExecutor watch_exec(db.pool());
  core::PackAnomalyExecutor anomaly_exec(registry, db.pool());
  // Each case pairs an executor, the payload as JSON text, and the exact error the run must throw.
  struct Case {
    scheduler::JobExecutor* executor;
    std::string payload;
    std::string error;
  };
  const std::string malformed = "pack.watch payload 'source' is malformed";
  const std::string not_select = "pack.watch SQL query must be a SELECT statement (spec 'w1')";
  const std::string kpi_not_select = "pack.anomaly kpi_query must be a SELECT statement (spec 'a1')";
  // A spec_id that is not a string, or a payload that is not an object, reads as missing. A source
  // that is not an object, a kind other than lower-case sql or http, or a field of the wrong type
  // is malformed. Empty or blank queries are refused, as is anything whose first word is not
  // SELECT: a WITH, a parenthesis or a leading comment. A kpi_query that is not a string reads as
  // missing, and one that is only a Unicode blank is refused as not a SELECT.
  const std::vector<Case> cases = {
      {&watch_exec, "{}", "pack.watch payload missing 'spec_id'"},
      {&watch_exec, R"j({"spec_id":5,"source":{}})j", "pack.watch payload missing 'spec_id'"},
      {&watch_exec, "[1]", "pack.watch payload missing 'spec_id'"},
      {&watch_exec, R"j({"spec_id":"w1"})j", "pack.watch payload missing 'source'"},
      {&watch_exec, R"j({"spec_id":"w1","source":"SELECT 1"})j", malformed},
      {&watch_exec, R"j({"spec_id":"w1","source":{"kind":"SQL","query":"SELECT 1"}})j", malformed},
      {&watch_exec, R"j({"spec_id":"w1","source":{"kind":"sql"}})j", malformed},
      {&watch_exec, R"j({"spec_id":"w1","source":{"kind":"http","url":7}})j", malformed},
      {&watch_exec, R"j({"spec_id":"w1","source":{"kind":"sql","query":""}})j", not_select},
      {&watch_exec, R"j({"spec_id":"w1","source":{"kind":"sql","query":"  \n "}})j", not_select},
      {&watch_exec, R"j({"spec_id":"w1","source":{"kind":"sql","query":"WITH x AS (SELECT 1) SELECT * FROM x"}})j",
       not_select},
      {&watch_exec, R"j({"spec_id":"w1","source":{"kind":"sql","query":"(SELECT 1)"}})j", not_select},
      {&watch_exec, R"j({"spec_id":"w1","source":{"kind":"sql","query":"-- c\nSELECT 1"}})j", not_select},
      {&anomaly_exec, "{}", "pack.anomaly payload missing 'spec_id'"},
      {&anomaly_exec, R"j({"spec_id":"a1","kpi_query":5})j", "pack.anomaly payload missing 'kpi_query'"},
      {&anomaly_exec, R"j({"spec_id":"a1"})j", "pack.anomaly payload missing 'kpi_query'"},
      {&anomaly_exec, R"j({"spec_id":"a1","kpi_query":"WITH x AS (SELECT 1) SELECT * FROM x"})j", kpi_not_select},
      {&anomaly_exec, R"j({"spec_id":"a1","kpi_query":"\u3000"})j", kpi_not_select},
  };
  // Each error is compared whole, with the payload text printed on a mismatch.
  for (const auto& c : cases) EXPECT_EQ(run_job(*c.executor, parse_json(c.payload)), "error: " + c.error) << c.payload;
  // Lower case after leading white space (a Unicode blank too) passes.
  EXPECT_EQ(run_job(watch_exec, sql_watch("\n  select 1 AS v")), "pack.watch 'w1' FIRED: 1 new match(es) of 1 row(s)");
  // The anomaly executor applies the same word test, so mixed case after an em space passes. No
  // spec a1 is registered in this registry, and the value is reported as nominal.
  EXPECT_EQ(run_job(anomaly_exec, kpi("\xE2\x80\x83 sElEcT 4")), "pack.anomaly 'a1': value=4, nominal");
}

TEST(PackAnomalyExecutor, MeasuresTheFirstColumnAndFeedsTheDetector) {
  storage::testing::MigratedStore db;
  auto registry = std::make_shared<anomaly::SharedAnomalyRegistry>(
      anomaly::create_anomaly_registry(std::make_unique<anomaly::MemoryAnomalySink>()));
  core::PackAnomalyExecutor exec(registry, db.pool());
  // Captures log lines so the warnings about the unregistered spec can be counted below.
  storage::testing::log_capture::LogCapture log;

  // A NULL first column is measured as 0.
  EXPECT_EQ(run_job(exec, kpi("SELECT NULL")), "pack.anomaly 'a1': value=0, nominal");
  // Only the first column of the first row is measured: 2.5, not 9 and not the text.
  EXPECT_EQ(run_job(exec, kpi("SELECT 2.5, 'x' UNION ALL SELECT 9, 'y'")), "pack.anomaly 'a1': value=2.5, nominal");
  // A large REAL is printed as a full decimal, not in exponent form.
  EXPECT_EQ(run_job(exec, kpi("SELECT 1e21")), "pack.anomaly 'a1': value=1000000000000000000000, nominal");
  // Text is refused even when it looks like a number.
  EXPECT_EQ(run_job(exec, kpi("SELECT '42'")), "error: pack.anomaly 'a1': first column is not numeric");
  // No row at all is a quiet tick rather than an error.
  EXPECT_EQ(run_job(exec, kpi("SELECT 1 WHERE 0")), "pack.anomaly 'a1': no data this tick");
  EXPECT_EQ(run_job(exec, kpi("SELECT x FROM missing")).rfind("error: pack.anomaly kpi_query failed (spec 'a1'): ", 0),
            0u);
  // Spec a1 is not registered yet, so at least the three ticks above that produced a value each
  // log this warning.
  EXPECT_GE(log.matching("observe() called for unknown spec").size(), 3u);

  types::AnomalySpec spec;
  spec.id = "a1";
  spec.kpi_query = "SELECT v FROM k";
  // The firing message below reports a threshold of 1.50, taken from the first argument.
  spec.detector = types::DetectorKind{types::DetectorKind::ZScore{1.5, 3}};
  registry->with([&](anomaly::AnomalyRegistry& r) { r.register_anomaly_spec(spec); });
  db.exec("CREATE TABLE k (v REAL)");
  std::vector<std::string> outputs;
  // Each tick replaces the single row of k, so the query sees exactly one value per run: three 10s
  // and then 50.
  for (int v : {10, 10, 10, 50}) {
    db.exec("DELETE FROM k; INSERT INTO k VALUES (" + std::to_string(v) + ")");
    outputs.push_back(run_job(exec, kpi("SELECT v FROM k")));
  }
  // The third steady value stays nominal.
  EXPECT_EQ(outputs[2], "pack.anomaly 'a1': value=10, nominal");
  // The window includes the new value. Over 10, 10, 10, 50 the mean is 20, the deviations are −10,
  // −10, −10 and 30, and their squares sum to 1200. Dividing by 4 gives 300, whose root is
  // 17.3205. Then (50 − 20) / 17.3205 = 1.73, which is above 1.50.
  EXPECT_EQ(outputs[3],
            "pack.anomaly 'a1' FIRED: Z-score 1.73 exceeds threshold 1.50 (mean=20.0000, \xCF\x83=17.3205) "
            "(value=50, mean=20.00, score=1.73)");
  // Only the firing tick is stored in the sink, under the spec id.
  auto stored = registry->with([](anomaly::AnomalyRegistry& r) { return r.sink().snapshot_anomalies(); });
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "a1");
}

TEST(PackJobExecutors, PackSqlRunsReadOnlyAndBounded) {
  storage::testing::MigratedStore db;
  auto registry = std::make_shared<anomaly::SharedAnomalyRegistry>(
      anomaly::create_anomaly_registry(std::make_unique<anomaly::MemoryAnomalySink>()));
  core::PackWatchExecutor watch_exec(db.pool());
  core::PackAnomalyExecutor anomaly_exec(registry, db.pool());
  // One session row is seeded so that any write slipping through pack SQL would show in the count
  // below.
  db.exec("INSERT INTO sessions (id, user_id, model) VALUES ('s1', 'u', 'm')");
  // A second statement after the SELECT makes the run fail with an SQL error instead of running
  // it.
  EXPECT_EQ(run_job(watch_exec, sql_watch("SELECT 1; DELETE FROM sessions")).rfind(
                "error: pack.watch 'w1' poll failed: sql error: ", 0),
            0u);
  EXPECT_EQ(run_job(anomaly_exec, kpi("SELECT 1; DELETE FROM sessions")).rfind(
                "error: pack.anomaly kpi_query failed (spec 'a1'): ", 0),
            0u);
  // The session row survives both attempts.
  EXPECT_EQ(db.count("SELECT count(*) FROM sessions"), 1);
  // A query over the api_key column of llm_providers fails as well, though it is a plain SELECT.
  EXPECT_EQ(run_job(anomaly_exec, kpi("SELECT count(api_key) FROM llm_providers")).rfind(
                "error: pack.anomaly kpi_query failed (spec 'a1'): ", 0),
            0u);
}

TEST(PackWatchExecutor, HttpSourceWithOnlyAUrlAndAStalledServer) {
  storage::testing::MigratedStore db;
  fixture::FixtureServer server;
  // The fixture answers the first request with a JSON array of two objects, and each object counts
  // as one row.
  server.enqueue(fixture::ScriptedResponse::text(200, R"([{"id":1},{"id":2}])"));
  core::PackWatchExecutor exec(db.pool());
  Json payload = {{"spec_id", "w1"}, {"source", {{"kind", "http"}, {"url", server.url("/items")}}}};
  EXPECT_EQ(run_job(exec, payload), "pack.watch 'w1' FIRED: 2 new match(es) of 2 row(s)");
  // The source carries only a URL, so the request is a GET of its path.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/items");

  // The executor's own client bounds the whole exchange; here a short bound
  // stands in for its 60 s.
  auto options = core::pack_watch_http_options();
  EXPECT_EQ(options.timeout, std::chrono::milliseconds(60'000));
  EXPECT_EQ(options.connect_timeout, std::chrono::milliseconds(10'000));
  EXPECT_EQ(options.max_redirects, 5);
  options.timeout = std::chrono::milliseconds(500);
  // The third argument supplies the HTTP client, here one built from the default options with a
  // 500 ms overall bound.
  core::PackWatchExecutor bounded(db.pool(), nullptr, std::make_shared<const http::Client>(options));
  // The silent scripted response leaves the exchange to the 500 ms bound, which ends the poll with
  // an http error.
  fixture::ScriptedResponse silent;
  silent.silent = true;
  server.enqueue(silent);
  EXPECT_EQ(run_job(bounded, payload).rfind("error: pack.watch 'w1' poll failed: http error: ", 0), 0u);
}

// The parser's own message for `text`, or "<parsed>".
template <auto Parse>
std::string parser_message(const std::string& text) {
  // Parse is a template argument, so one plain function pointer type holds both YAML parsers in
  // the tables below. Exceptions other than types::Error propagate.
  try {
    (void)Parse(text);
  } catch (const types::Error& e) {
    return e.display();
  }
  return "<parsed>";
}

TEST(PackJobWiring, ADocumentThatDoesNotParseIsLoggedWithTheParsersOwnMessage) {
  storage::testing::MigratedStore db;
  auto registry = std::make_shared<anomaly::SharedAnomalyRegistry>(
      anomaly::create_anomaly_registry(std::make_unique<anomaly::MemoryAnomalySink>()));
  scheduler::SqliteJobRepository jobs(db.pool());
  struct Case {
    std::string kind, lists, document;
    std::string (*parser)(const std::string&);
    std::function<void()> wire;
  };
  // Each document is refused by its spec parser, which the check at the top of the loop confirms
  // before wiring.
  const std::vector<Case> cases = {
      {"watch", "watches", "id: w1\nsource: {kind: sql, query: 'SELECT 1'}\nschedule: [30]\n",
       &parser_message<types::parse_watch_spec_yaml>, [&] { run_async(core::wire_pack_watch_jobs(db.pool(), jobs)); }},
      {"anomaly", "anomalies", "id: a1\nkpi_query: SELECT 1\nwindow: many\n",
       &parser_message<types::parse_anomaly_spec_yaml>,
       [&] { run_async(core::wire_pack_anomaly_jobs(db.pool(), jobs, *registry)); }},
  };
  for (const auto& c : cases) {
    // Beside the store, in the test's own directory.
    const std::filesystem::path dir = std::filesystem::path(db.path()).parent_path() / ("packs-" + c.kind);
    std::filesystem::create_directories(dir);
    // The manifest lists the one document under the kind's list key, watches or anomalies.
    std::ofstream(dir / "pack.yaml") << "name: p" << c.kind << "\nversion: '1'\n" << c.lists << ": [doc.yaml]\n";
    std::ofstream(dir / "doc.yaml") << c.document;
    // The delete leaves exactly one enabled pack row, pointing pack_dir at this case's directory.
    db.exec("DELETE FROM installed_skill_packs; INSERT INTO installed_skill_packs (id, pack_slug, version, config) "
            "VALUES ('r', 'p" + c.kind + "', '1', '{\"enabled\":true,\"pack_dir\":\"" + dir.string() + "\"}')");
    // The parser's message is taken on its own first, so the wiring log must carry exactly that
    // text.
    const std::string parser = c.parser(c.document);
    ASSERT_NE(parser, "<parsed>") << c.kind;
    storage::testing::log_capture::LogCapture log;
    c.wire();
    auto warned = log.matching("failed to wire pack " + c.lists + "; skipping");
    ASSERT_EQ(warned.size(), 1u) << c.kind;
    const std::string error =
        fmt::format("parse {} spec {}: {}", c.kind, types::path_text(dir / "doc.yaml"), parser);
    // {:?} renders the error as a quoted, escaped string, the form the warning's error field is
    // expected to hold.
    EXPECT_NE(warned[0].find(fmt::format(" error={:?}", error)), std::string::npos) << warned[0];
  }
}

// A document the reader refuses (a FIFO, a link to a device, a file over
// the limit) never holds up the scan: it is skipped with the warning of an
// unreadable entry, and the entry read before it, through a link to a
// regular file, keeps its job.
TEST(PackJobWiring, AnEntryTheReaderRefusesIsSkippedWithTheReadWarning) {
  storage::testing::MigratedStore db;
  auto registry = std::make_shared<anomaly::SharedAnomalyRegistry>(
      anomaly::create_anomaly_registry(std::make_unique<anomaly::MemoryAnomalySink>()));
  scheduler::SqliteJobRepository jobs(db.pool());
  struct Kind {
    std::string kind, lists, id, document;
    std::function<void()> wire;
  };
  const Kind kinds[] = {
      {"watch", "watches", "w1",
       "id: w1\nsource: {kind: sql, query: 'SELECT 1'}\nschedule: {kind: interval_secs, secs: 30}\n"
       "on_match: {action: notify, target: 'log:ops'}\n",
       [&] { run_async(core::wire_pack_watch_jobs(db.pool(), jobs)); }},
      {"anomaly", "anomalies", "a1",
       "id: a1\nkpi_query: SELECT 1\nwindow: 60\ndetector: {kind: z_score, sigma_threshold: 3, min_count: 5}\n"
       "cool_off: 0\non_anomaly: {kind: notify, channel: 'log:ops'}\n",
       [&] { run_async(core::wire_pack_anomaly_jobs(db.pool(), jobs, *registry)); }},
  };
  // Each entry plants a file the reader must refuse. Opening a FIFO would block, /dev/zero never
  // ends, and the big file is one byte over kMaxPackFileBytes.
  struct Refused {
    const char* name;
    void (*plant)(const std::filesystem::path&);
  };
  const Refused refused[] = {
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"big",
       [](const std::filesystem::path& p) {
         std::ofstream(p) << "id: x\n";
         // resize_file pads with zero bytes, so only the size puts this file at fault.
         std::filesystem::resize_file(p, core::kMaxPackFileBytes + 1);
       }},
  };
  const std::filesystem::path root = std::filesystem::path(db.path()).parent_path();
  for (const auto& k : kinds) {
    for (const auto& r : refused) {
      SCOPED_TRACE(k.kind + " / " + r.name);
      const std::filesystem::path dir = root / ("refused-" + k.kind + "-" + r.name);
      std::filesystem::create_directories(dir);
      // The good document lives outside the pack directory and is reached through linked.yaml,
      // which the manifest lists before bad.yaml.
      std::ofstream(root / ("doc-" + k.kind + ".yaml")) << k.document;
      std::filesystem::create_symlink(root / ("doc-" + k.kind + ".yaml"), dir / "linked.yaml");
      r.plant(dir / "bad.yaml");
      std::ofstream(dir / "pack.yaml") << "name: p\nversion: '1'\n" << k.lists << ": [linked.yaml, bad.yaml]\n";
      // scheduled_jobs is cleared as well, so the group_concat below sees only this case's job.
      db.exec("DELETE FROM installed_skill_packs; DELETE FROM scheduled_jobs; INSERT INTO installed_skill_packs "
              "(id, pack_slug, version, config) VALUES ('r', 'p', '1', '{\"enabled\":true,\"pack_dir\":\"" +
              dir.string() + "\"}')");
      storage::testing::log_capture::LogCapture log;
      k.wire();
      auto warned = log.matching("failed to wire pack " + k.lists + "; skipping");
      // Exactly one warning per case, and its error is the read failure of bad.yaml, not a parse
      // error.
      ASSERT_EQ(warned.size(), 1u);
      const std::string error = fmt::format("read {} spec {}", k.kind, types::path_text(dir / "bad.yaml"));
      EXPECT_NE(warned[0].find(fmt::format(" error={:?}", error)), std::string::npos) << warned[0];
      // The linked document is still wired as one job.
      EXPECT_EQ(log.matching(fmt::format("serve: wired 1 pack {} job(s) from enabled packs", k.kind)).size(), 1u);
      // A job id takes the form pack:<slug>:<kind>:<spec id>, so with slug p it is pack:p:watch:w1
      // or pack:p:anomaly:a1.
      EXPECT_EQ(db.text("SELECT group_concat(id) FROM scheduled_jobs"), fmt::format("pack:p:{}:{}", k.kind, k.id));
    }
  }
}

}  // namespace pack_jobs_test
