// The report routes over a large store, each beside the same statements run
// by the sqlite3 program on the same file (its own ".timer" figure):
//   * GET /v1/outcomes/summary over 100,000 outcomes in the window;
//   * GET /v1/admin/today?limit=500 over 100,000 audit rows, 10,000 sessions
//     (half with messages) and 2,000 scheduled runs.
// The routes run in process through the API router (no socket).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/config.h"
#include "api/app_state.h"
#include "api/routes.h"
#include "api/services/report_stores.h"
#include "async/runtime.h"
#include "llm/mock.h"
#include "log/log.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;

// This is a stand-alone copy of the summary statement for the sqlite3 program. The window runs
// from 30 days ago to now, to match range=30d. Each bound sits inside an "IS NULL OR" test, so a
// NULL bound would drop that side of the window.
constexpr const char* kSummarySql =
    "SELECT kind, COALESCE(SUM(value), 0.0) AS total, COUNT(*) AS cnt FROM agent_outcomes WHERE "
    "(strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-30 days') IS NULL OR attributed_at >= strftime('%Y-%m-%dT%H:%M:%S+00:00', "
    "'now', '-30 days')) AND (strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') IS NULL OR attributed_at <= "
    "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now')) GROUP BY kind ORDER BY kind;";

// The three digest statements with NULL since and limit 500.
constexpr const char* kTodaySql =
    "WITH candidate AS ( SELECT s.id, s.user_id, s.created_at, s.updated_at FROM sessions s LEFT JOIN im_conversations c "
    "ON c.session_id = s.id WHERE c.session_id IS NULL AND (NULL IS NULL OR s.updated_at >= NULL) ORDER BY "
    "s.updated_at DESC LIMIT 500 ) SELECT c.id, c.user_id, c.created_at, c.updated_at, (SELECT COUNT(*) FROM messages "
    "WHERE session_id = c.id) AS message_count, (SELECT COUNT(*) FROM messages WHERE session_id = c.id AND role = "
    "'tool') AS tool_count, ( SELECT substr( COALESCE( (SELECT json_extract(je.value, '$.text') FROM "
    "json_each(m2.content) je WHERE json_extract(je.value, '$.type') = 'text' LIMIT 1), '' ), 1, 200 ) FROM messages "
    "m2 WHERE m2.session_id = c.id ORDER BY m2.created_at DESC LIMIT 1 ) AS last_preview FROM candidate c ORDER BY "
    "c.updated_at DESC;"
    "WITH candidate AS ( SELECT s.id, s.created_at, s.updated_at, c.provider, c.conversation_id FROM sessions s JOIN "
    "im_conversations c ON c.session_id = s.id WHERE (NULL IS NULL OR s.updated_at >= NULL) ORDER BY s.updated_at "
    "DESC LIMIT 500 ) SELECT c.id, c.created_at, c.updated_at, c.provider, c.conversation_id, (SELECT COUNT(*) FROM "
    "messages WHERE session_id = c.id) AS message_count, ( SELECT substr( COALESCE( (SELECT json_extract(je.value, "
    "'$.text') FROM json_each(m2.content) je WHERE json_extract(je.value, '$.type') = 'text' LIMIT 1), '' ), 1, 200 ) "
    "FROM messages m2 WHERE m2.session_id = c.id ORDER BY m2.created_at DESC LIMIT 1 ) AS last_preview FROM candidate "
    "c ORDER BY c.updated_at DESC;"
    "SELECT r.id, r.job_id, r.status, r.attempt, r.started_at, r.finished_at, r.created_at, r.error_message, "
    "r.output_preview, ( SELECT json_extract(a.details, '$.proactive_reason') FROM audit_log a WHERE a.actor = "
    "('scheduler:' || r.job_id) AND CAST(json_extract(a.details, '$.run_id') AS INTEGER) = r.id AND "
    "json_extract(a.details, '$.proactive_reason') IS NOT NULL ORDER BY a.id DESC LIMIT 1 ) AS reason FROM "
    "scheduled_job_runs r WHERE (NULL IS NULL OR r.created_at >= NULL) ORDER BY r.created_at DESC LIMIT 500;";

// Holds the benchmark's temporary directory, the database file, a runtime, the store pool and the
// router. The pool and router are optionals so that the constructor can build them in order and
// the destructor can release them in a chosen order.
struct Fixture {
  fs::path dir;
  std::string db;
  // Members are constructed in declaration order, so the runtime exists before the constructor
  // body opens the pool and builds the router.
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<storage::StorePool> pool;
  std::optional<web::Router> router;

  // Makes a unique temporary directory, opens a pool of 4 connections on data.db, applies the
  // migrations, then seeds every table in one transaction.
  Fixture() {
    char tpl[] = "/tmp/kestrune-bench-reports-XXXXXX";
    dir = mkdtemp(tpl);
    db = (dir / "data.db").string();
    pool.emplace(storage::open_store_blocking(db, 4));
    storage::run_migrations_blocking(*pool);
    // The seed writes 100,000 outcomes whose kind cycles over six values. Each attributed_at is 20
    // s earlier than the one before, so the oldest is 2,000,000 s (about 23.1 days) back and all
    // of them fall inside the 30-day window. It also writes 10,000 sessions whose updated_at rises
    // one minute per session.
    pool->run_blocking_raw([](storage::Connection& c) {
      // The 20,000 messages go to sessions s1 to s5000 (i % 5000 + 1), four per session, so half
      // of the sessions have messages; every fourth message has the role 'tool'. There are 500
      // conversations linked to s7, s14, and so on up to s3500, and 2,000 runs of job 'j'. The
      // 100,000 audit rows point at run_id i % 2000 + 1, and every tenth one carries a
      // proactive_reason.
      c.execute(
          "BEGIN;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) INSERT INTO agent_outcomes "
          "(agent_name, kind, value, attributed_at) SELECT 'bot', 'kind' || (i % 6), i % 97, strftime('%Y-%m-%dT%H:%M:%SZ', "
          "'now', '-' || (i * 20) || ' seconds') FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) INSERT INTO sessions (id, "
          "user_id, model, status, created_at, updated_at) SELECT 's' || i, 'owner', 'm', 'active', "
          "'2026-06-01T00:00:00Z', strftime('%Y-%m-%dT%H:%M:%SZ', '2026-06-01', '+' || i || ' minutes') FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) INSERT INTO messages (id, "
          "session_id, role, content, created_at) SELECT 'm' || i, 's' || (i % 5000 + 1), CASE WHEN i % 4 = 0 THEN "
          "'tool' ELSE 'user' END, '[{\"type\":\"text\",\"text\":\"message ' || i || '\"}]', "
          "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-06-01', '+' || i || ' seconds') FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) INSERT INTO im_conversations "
          "(provider, tenant_external_id, conversation_id, session_id) SELECT 'feishu', 't', 'c' || i, 's' || (i * 7) "
          "FROM n;"
          "INSERT INTO scheduled_jobs (id, name, trigger, payload, retry_policy) VALUES ('j', 'j', '{}', '{}', '{}');"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO "
          "scheduled_job_runs (id, job_id, status, created_at) SELECT i, 'j', 'succeeded', "
          "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-06-01', '+' || i || ' minutes') FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) INSERT INTO audit_log "
          "(actor, action, details, hmac) SELECT 'scheduler:j', 'scheduler.job_run', '{\"run_id\":' || (i % 2000 + 1) "
          "|| CASE WHEN i % 10 = 0 THEN ',\"proactive_reason\":\"r\"' ELSE '' END || '}', X'00' FROM n;"
          "COMMIT;");
    });
    // The router uses the real SQLite repositories. One SqliteOutcomeStore serves as both outcomes
    // and outcome_recorder, and the today digest reads through SqliteTodayBackend. The router is
    // built once here and reused by every request.
    auto backend = std::make_shared<llm::MockBackend>("ok");
    auto toolbox = std::make_shared<const agent::Toolbox>();
    api::AppState state(std::make_shared<storage::SqliteSessionRepository>(*pool),
                        std::make_shared<storage::SqliteMessageRepository>(*pool), backend, toolbox,
                        agent::AgentConfig("m", backend, toolbox));
    auto outcomes = std::make_shared<api::SqliteOutcomeStore>(*pool);
    state.outcomes = outcomes;
    state.outcome_recorder = outcomes;
    state.today = std::make_shared<api::SqliteTodayBackend>(*pool);
    router.emplace(api::build_api_router(state));
  }
  // The router, and the stores it was built with, are released before the pool, and the pool
  // before the directory is removed. remove_all reports through an error_code, so a failure does
  // not throw out of the destructor.
  ~Fixture() {
    router.reset();
    pool.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The request carries only a method, a path and a query, with no headers. rt.run blocks until
  // the router's coroutine has produced its response.
  web::Response get(const std::string& path, const std::string& query) {
    web::Request r;
    r.method = "GET";
    r.path = path;
    r.query = query;
    return rt.run(router->handle(std::move(r)));
  }

  // Seconds the sqlite3 program reports for `sql` (sum of its ".timer" lines).
  double cli_seconds(const std::string& sql) {
    // ".timer on" makes the sqlite3 program print a "Run Time: real" line for each statement, and
    // ".output /dev/null" discards the result rows so that printing them is not counted. kTodaySql
    // holds three statements, so three timer lines are added together.
    std::string script = (dir / "q.sql").string();
    FILE* f = std::fopen(script.c_str(), "w");
    std::fprintf(f, ".timer on\n.output /dev/null\n%s\n", sql.c_str());
    std::fclose(f);
    // Stderr is merged into the pipe, so the timer lines are read whichever stream they come out
    // on.
    std::string cmd = "sqlite3 '" + db + "' < '" + script + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    double total = 0;
    // Only lines that start with the timer prefix add to the total. If no line matches, the result
    // is 0, which run_route reports as a ratio of 0.
    while (std::fgets(line, sizeof line, p)) {
      double real = 0;
      if (std::sscanf(line, "Run Time: real %lf", &real) == 1) total += real;
    }
    pclose(p);
    return total;
  }
};

// A function-local static, so the first benchmark builds and seeds the store and both benchmarks
// then share it. Seeding happens once per process, and the fixture is torn down at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The route time is the wall-clock time of the whole loop divided by the iteration count, giving
// seconds per request. A status other than 200 marks the run as an error, with the status and body
// in the message.
void run_route(benchmark::State& state, const std::string& path, const std::string& query, const std::string& sql) {
  log::init("error");
  auto& f = fixture();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = f.get(path, query);
    if (r.status != 200) state.SkipWithError(("status " + std::to_string(r.status) + " " + r.body).c_str());
    benchmark::DoNotOptimize(r.body.data());
  }
  const double route =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
  // The sqlite3 program runs 5 times after the timed loop, so starting the subprocess never counts
  // toward the benchmark's own time. For example, a route time of 0.012 s against a program time
  // of 0.004 s reports ratio_to_cli = 3.
  double cli = 0;
  constexpr int kCliRuns = 5;
  for (int i = 0; i < kCliRuns; ++i) cli += f.cli_seconds(sql);
  cli /= kCliRuns;
  state.counters["sqlite3_cli_ms"] = cli * 1e3;
  state.counters["route_ms"] = route * 1e3;
  state.counters["ratio_to_cli"] = cli > 0 ? route / cli : 0;
}

void BM_OutcomeSummary(benchmark::State& state) {
  // range=30d matches the "-30 days" bound that kSummarySql uses for the same report.
  run_route(state, "/v1/outcomes/summary", "range=30d", kSummarySql);
  state.SetLabel("100,000 outcomes in the window");
}
BENCHMARK(BM_OutcomeSummary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TodayDigest(benchmark::State& state) {
  // limit=500 matches the LIMIT 500 in each of the three statements in kTodaySql.
  run_route(state, "/v1/admin/today", "limit=500", kTodaySql);
  state.SetLabel("limit=500; 100,000 audit rows, 10,000 sessions");
}
BENCHMARK(BM_TodayDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
