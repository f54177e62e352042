// Opening and migrating a fresh store, and inserting rows through the pool
// next to the same statements on one raw sqlite3 connection. Pool jobs run
// on worker threads, so every case reports wall-clock time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "storage/db.h"
#include "storage/migrate.h"

using namespace kestrune::storage;
namespace asio = boost::asio;

namespace {

// IF NOT EXISTS lets both open_raw and open_items run this on any file without failing.
constexpr const char* kCreate = "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, n INTEGER)";
// ?1 binds name and ?2 binds n. The INTEGER PRIMARY KEY assigns id.
constexpr const char* kInsert = "INSERT INTO items (name, n) VALUES (?1, ?2)";

// BenchDir gives each benchmark its own temporary directory and removes it with all its files on
// destruction. The error_code overload of remove_all keeps the destructor from throwing.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl's buffer in place, so path_ receives the name of the
    // directory actually created.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// One raw connection configured like the pool's.
sqlite3* open_raw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
  // With the busy timeout, a locked database is retried for up to 5000 ms instead of failing at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  return db;
}

void raw_insert(sqlite3_stmt* st, int64_t i) {
  sqlite3_bind_text(st, 1, "item", 4, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, i);
  // Any result other than SQLITE_DONE throws, so a failed insert ends the benchmark instead of
  // being timed as a success.
  if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("insert failed");
  sqlite3_reset(st);
}

StorePool open_items(const std::string& path) {
  auto pool = open_store_blocking(path, 4);
  pool.run_blocking([](Connection& c) { c.execute(kCreate); });
  return pool;
}

}  // namespace

// Each iteration opens a new file (s0.db, s1.db, ...), so every migration starts from an empty
// store. The files remain until BenchDir is destroyed.
static void BM_OpenAndMigrateFreshStore(benchmark::State& state) {
  BenchDir dir;
  int n = 0;
  for (auto _ : state) {
    std::string name = "s";
    name += std::to_string(n++);
    name += ".db";
    auto pool = open_store_blocking(dir.file(name), 16);
    run_migrations_blocking(pool);
  }
}
BENCHMARK(BM_OpenAndMigrateFreshStore)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_MigrateCurrentStore(benchmark::State& state) {
  BenchDir dir;
  auto pool = open_store_blocking(dir.file("s.db"), 16);
  // This migration runs before the loop, so the loop times only runs on a store that is already
  // current.
  run_migrations_blocking(pool);
  for (auto _ : state) run_migrations_blocking(pool);
}
BENCHMARK(BM_MigrateCurrentStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One autocommitted INSERT per iteration.
static void BM_Insert_Raw(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = open_raw(dir.file("raw.db"));
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
  int64_t i = 0;
  for (auto _ : state) raw_insert(st, i++);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_Insert_Raw)->Unit(benchmark::kMicrosecond)->UseRealTime();

static void BM_Insert_PoolBlocking(benchmark::State& state) {
  BenchDir dir;
  auto pool = open_items(dir.file("pool.db"));
  int64_t i = 0;
  for (auto _ : state) {
    // The statement is prepared inside the job on every iteration, so this case includes a prepare
    // that the raw case does only once. i is captured by reference and advanced within the job.
    pool.run_blocking([&](Connection& c) { c.prepare(kInsert).bind_all("item", i++).execute(); });
  }
}
BENCHMARK(BM_Insert_PoolBlocking)->Unit(benchmark::kMicrosecond)->UseRealTime();

asio::awaitable<void> insert_sequence(StorePool pool, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    // i is captured by value for each job. The co_await suspends until the pool finishes that
    // insert, so only one insert is in flight at a time.
    auto job = [i](Connection& c) { c.prepare(kInsert).bind_all("item", i).execute(); };
    co_await pool.run(job);
  }
}

// A coroutine awaiting one INSERT job at a time.
static void BM_Insert_PoolAsync(benchmark::State& state) {
  BenchDir dir;
  auto pool = open_items(dir.file("async.db"));
  constexpr int64_t kPerIteration = 100;
  for (auto _ : state) {
    // A fresh io_context is used each iteration. run() returns once the detached coroutine has
    // finished all 100 inserts.
    asio::io_context io;
    asio::co_spawn(io, insert_sequence(pool, kPerIteration), asio::detached);
    io.run();
  }
  // Reporting 100 items per iteration makes the rate read per insert, not per batch.
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(BM_Insert_PoolAsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 INSERTs in one transaction: the per-statement cost without commits.
static void BM_InsertBatch_Raw(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = open_raw(dir.file("raw.db"));
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int k = 0; k < 1000; ++k) raw_insert(st, i++);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_InsertBatch_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_InsertBatch_Pool(benchmark::State& state) {
  BenchDir dir;
  auto pool = open_items(dir.file("pool.db"));
  int64_t i = 0;
  for (auto _ : state) {
    pool.run_blocking([&](Connection& c) {
      Transaction tx(c);
      // All 1,000 inserts share one transaction and commit once. Each statement is still prepared
      // inside the loop, which the raw batch avoids.
      for (int k = 0; k < 1000; ++k) c.prepare(kInsert).bind_all("item", i++).execute();
      tx.commit();
    });
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_InsertBatch_Pool)->Unit(benchmark::kMillisecond)->UseRealTime();
