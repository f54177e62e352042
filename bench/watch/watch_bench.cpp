// One poll of a 100,000-row SQL watch as a pack watch job does it (the
// read-only runner, one JSON object per row, every row through the
// deduplication cache), next to the same SELECT stepped on one raw sqlite3
// connection reading every column: the floor. Items are rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "storage/db.h"
#include "watch/dedup.h"
#include "watch/source.h"

using namespace kestrune;
namespace asio = boost::asio;

namespace {

// Items per second count this many rows per pass. The value is not read from the table, so it must
// match the 100000 bound in the insert below.
constexpr int64_t kRows = 100'000;
constexpr const char* kQuery = "SELECT id, name, amount FROM orders";

class BenchStore {
 public:
  BenchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so tmpl is written through data() and
    // afterwards names the created directory.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // pool is optional so the destructor can close it before the directory is removed.
    pool.emplace(storage::open_store_blocking(file(), 4));
    pool->run_blocking([](storage::Connection& c) {
      c.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, name TEXT NOT NULL, amount REAL NOT NULL)");
      // The recursive query counts 1 to 100000 and inserts one row per number, e.g. i = 4 gives
      // (4, 'order-4', 5.0).
      c.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
          "INSERT INTO orders (id, name, amount) SELECT i, 'order-' || i, i * 1.25 FROM n");
    });
  }
  ~BenchStore() {
    pool.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string file() const { return (dir_ / "data.db").string(); }
  std::optional<storage::StorePool> pool;

 private:
  std::filesystem::path dir_;
};

// A function-local static: the table is built on the first call, shared by both benchmarks, and
// torn down at exit.
BenchStore& store() {
  static BenchStore s;
  return s;
}

}  // namespace

static void BM_SqlWatchPollWithDedup(benchmark::State& state) {
  auto& s = store();
  types::WatchSourceSpec spec{types::WatchSourceSpec::Sql{kQuery}};
  for (auto _ : state) {
    // The source, cache and io_context are all made inside the loop, so each pass pays their setup
    // too.
    auto source = watch::sql_source_from_spec(*s.pool, spec);
    watch::WatchDedup dedup;  // a fresh cache: every row is new and inserted
    asio::io_context io;
    auto rows = asio::co_spawn(io, source->poll(), asio::use_future);
    // run() drives the poll coroutine to completion on this thread, so rows.get() below has its
    // result ready.
    io.run();
    size_t fresh = 0;
    for (const auto& row : rows.get()) {
      if (dedup.is_seen("w1", row)) continue;
      dedup.mark_seen("w1", row);
      ++fresh;
    }
    benchmark::DoNotOptimize(fresh);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqlWatchPollWithDedup)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_SqlSelect_RawFloor(benchmark::State& state) {
  auto& s = store();
  sqlite3* db = nullptr;
  // One read-only connection straight to the file, outside the pool, opened once and reused by
  // every pass; only preparing and stepping are timed.
  if (sqlite3_open_v2(s.file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw std::runtime_error("open failed");
  }
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr);
    int64_t sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += sqlite3_column_int64(st, 0);
      // Fetching the text and real columns makes each row convert all three values, not just the
      // id.
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_double(st, 2));
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqlSelect_RawFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
