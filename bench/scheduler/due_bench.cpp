// The runner's per-tick question, `due(now, 32)`, over 100,000 jobs (a third
// event-driven, the rest cron and interval jobs with spread next fire times,
// some never fired), asked through the job store and, beside it, as the same
// SQL text prepared once and stepped on one raw sqlite3 connection reading
// the same columns. The store adds a pool hand-off, a coroutine resumption
// and decoding the rows into jobs; the aim is under 20% on top of SQLite.
// The statement's query plan is printed once.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "async/runtime.h"
#include "scheduler/job_json.h"
#include "scheduler/job_store.h"
#include "storage/migrate.h"
#include "storage/repositories/timestamps.h"

using namespace kestrune;
using namespace kestrune::scheduler;

namespace {

constexpr int kJobs = 100000;

// Every instant in this file is a signed offset in seconds from one fixed base, so kNow is offset
// 0 and the seeded fire times fall on both sides of it.
types::Timestamp at_offset(int64_t seconds) { return *types::Timestamp::from_unix(1714564800 + seconds); }
const types::Timestamp kNow = at_offset(0);

// A function-local static builds and seeds the store once per process. Every benchmark and the
// plan printer then share that file, so the 100,000 inserts are paid once rather than per
// benchmark. The pid in the directory name keeps concurrent runs apart.
const std::string& store_path() {
  static std::string path = [] {
    auto dir = std::filesystem::temp_directory_path() / ("kestrune-due-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = (dir / "data.db").string();
    auto pool = storage::open_store_blocking(file, 1);
    storage::run_migrations_blocking(pool);
    // A fixed seed makes every run produce the same rows, so the row counts and timings can be
    // compared between runs.
    std::mt19937_64 rng(54);
    pool.run_blocking([&](storage::Connection& c) {
      // One transaction wraps all 100,000 inserts. Without it, each row would be autocommitted and
      // seeding would take far longer.
      storage::Transaction tx(c);
      auto st = c.prepare(
          "INSERT INTO scheduled_jobs (id, name, trigger, payload, retry_policy, sinks, enabled, next_fire_at, "
          "created_at, updated_at) VALUES (?1, 'job', ?2, '{\"prompt\":\"p\"}', ?3, '[]', 1, ?4, ?5, ?5)");
      // The default retry policy is encoded once, and the same text is bound to every row.
      auto policy = types::to_json_text(write_retry_policy(default_retry_policy()));
      for (int i = 0; i < kJobs; ++i) {
        std::optional<std::string> next;
        Trigger trigger = Trigger::Webhook{"r"};
        // Example: i=0 stays a webhook job with no next fire time. i=1 becomes a cron job but,
        // with 1 % 50 == 1, never fired. i=2 becomes an interval job with a fire time within
        // twelve hours of now.
        if (i % 3 != 0) {
          trigger = i % 2 ? Trigger(Trigger::Cron{"0 0 8 * * *"}) : Trigger(Trigger::Interval{60});
          // Spread over a day around now; one in fifty never fired.
          if (i % 50 != 1) next = storage::encode_timestamp(at_offset(static_cast<int64_t>(rng() % 86400) - 43200));
        }
        // The arguments fill ?1 to ?5 in order. created_at and updated_at share ?5, one to two
        // days before now.
        st.bind_all("job-" + std::to_string(i), types::to_json_text(write_trigger(trigger)), policy, next,
                    storage::encode_timestamp(at_offset(-86400 - static_cast<int64_t>(rng() % 86400))));
        st.execute();
        // The reset lets the single prepared INSERT be stepped again for the next row.
        st.reset();
      }
      tx.commit();
      // ANALYZE refreshes the statistics the query planner uses, so the plan printed and timed
      // reflects the seeded data.
      c.execute("ANALYZE");
    });
    return file;
  }();
  return path;
}

void print_plan_once() {
  // The static initialiser makes the plan print only on the first call, however often the
  // framework re-enters BM_DueThroughStore.
  static bool printed = [] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(store_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string sql = "EXPLAIN QUERY PLAN " + std::string(kDueJobsSql);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::fprintf(stderr, "due query plan:\n");
    while (sqlite3_step(st) == SQLITE_ROW) {
      // EXPLAIN QUERY PLAN yields one row per plan step, and column 3 holds its detail text.
      std::fprintf(stderr, "  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return true;
  }();
  (void)printed;
}

void BM_DueThroughStore(benchmark::State& state) {
  print_plan_once();
  auto pool = storage::open_store_blocking(store_path(), 1);
  SqliteJobRepository repo(pool);
  async::Runtime rt(async::RuntimeOptions{1, 1});
  size_t rows = 0;
  for (auto _ : state) {
    // rt.run drives the due() coroutine to completion and returns its jobs. The counter reports
    // the size of the last batch, at most 32.
    auto jobs = rt.run(repo.due(kNow, 32));
    rows = jobs.size();
    benchmark::DoNotOptimize(jobs);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_DueThroughStore)->Unit(benchmark::kMicrosecond);

void BM_DueRawSqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(store_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, std::string(kDueJobsSql).c_str(), -1, &st, nullptr);
  const std::string now = storage::encode_timestamp(kNow);
  size_t rows = 0;
  for (auto _ : state) {
    // The values are rebound every iteration to mirror the store binding them on each call.
    // SQLITE_STATIC is enough because `now` outlives the statement.
    sqlite3_bind_text(st, 1, now.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, 32);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Every column is read as text, so the raw side touches all the data the store decodes into
      // jobs.
      for (int c = 0; c < sqlite3_column_count(st); ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      ++rows;
    }
    // The reset returns the statement to its start, so the next iteration can step it from the
    // first row again.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_DueRawSqlite)->Unit(benchmark::kMicrosecond);

// Both in one loop, so the ratio is read off one line.
void BM_DueStoreOverRaw(benchmark::State& state) {
  // Both queries run in the same iteration, so drift in caches or clock speed affects them alike.
  auto pool = storage::open_store_blocking(store_path(), 1);
  SqliteJobRepository repo(pool);
  async::Runtime rt(async::RuntimeOptions{1, 1});
  sqlite3* db = nullptr;
  sqlite3_open_v2(store_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, std::string(kDueJobsSql).c_str(), -1, &st, nullptr);
  const std::string now = storage::encode_timestamp(kNow);
  // Each side's time is accumulated separately, because the framework's own timing covers both
  // together.
  std::chrono::nanoseconds store_time{0}, raw_time{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rt.run(repo.due(kNow, 32)));
    auto t1 = std::chrono::steady_clock::now();
    sqlite3_bind_text(st, 1, now.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, 32);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
    }
    sqlite3_reset(st);
    auto t2 = std::chrono::steady_clock::now();
    store_time += t1 - t0;
    raw_time += t2 - t1;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["store_us"] = std::chrono::duration<double, std::micro>(store_time).count() / state.iterations();
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw_time).count() / state.iterations();
  // Example: 120 µs through the store against 100 µs raw gives a ratio of 1.2, the 20% limit.
  state.counters["ratio"] = static_cast<double>(store_time.count()) / static_cast<double>(raw_time.count());
}
BENCHMARK(BM_DueStoreOverRaw)->Unit(benchmark::kMicrosecond);

}  // namespace
