// Listing 10,000 incidents with 4 KB raw payloads through the store (rows
// read, payloads parsed back into JSON, records built), beside the floor:
// the same SELECT stepped on one raw sqlite3 connection, every column read
// as text or bytes and nothing decoded.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "async/runtime.h"
#include "incidents/store.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "storage/repositories/timestamps.h"
#include "types/ids.h"

using namespace kestrune;
using namespace kestrune::incidents;

namespace {

constexpr int kIncidents = 10000;

async::Runtime& bench_runtime() {
  static auto* rt = new async::Runtime(async::RuntimeOptions{2, 2});
  return *rt;
}

// Named with the process id, so each benchmark process gets its own store; every call rebuilds the
// same path, which lets the atexit handler find the directory again.
std::filesystem::path bench_dir() {
  return std::filesystem::temp_directory_path() / ("kestrune-incidents-bench-" + std::to_string(::getpid()));
}

// A migrated store holding kIncidents rows with ~4 KB payloads.
const std::string& store_path() {
  // The static initializer seeds the store once per process. Both benchmarks call store_path()
  // before their timed loops, so the seeding cost stays out of the measurements.
  static std::string path = [] {
    std::filesystem::create_directories(bench_dir());
    // Registered right after the directory is created, so the database file is removed when the
    // process exits.
    std::atexit([] { std::filesystem::remove_all(bench_dir()); });
    std::string file = (bench_dir() / "incidents.db").string();
    auto pool = storage::open_store_blocking(file, 1);
    storage::run_migrations_blocking(pool);
    pool.run_blocking([](storage::Connection& conn) {
      // One transaction around all 10,000 inserts means they commit once, not once per statement.
      storage::Transaction tx(conn);
      auto st = conn.prepare(
          "INSERT INTO incidents (id, source, external_id, title, severity, project, environment, occurred_at, "
          "raw_payload, status, created_at, updated_at) VALUES (?, 'sentry', ?, 'NullPointer in checkout', 'high', "
          "'web', 'prod', ?, ?, 'open', ?, ?)");
      // Every row gets the same timestamp. The floor's ORDER BY created_at therefore ties on every
      // row and falls back to rowid DESC.
      auto at = storage::encode_timestamp(*types::Timestamp::from_unix(1740000000, 123000000));
      for (int i = 0; i < kIncidents; ++i) {
        // The 4,000-character "stack" string is what brings each payload to about 4 KB.
        types::Json payload = {{"action", "created"},
                               {"data", {{"issue", {{"id", std::to_string(i)}, {"title", "NullPointer"}}}}},
                               {"stack", std::string(4000, 'f')}};
        // The bind order follows the placeholders: id, external_id, occurred_at, raw_payload,
        // created_at, updated_at.
        st.bind_all(types::random_uuid_bytes(), "sentry:" + std::to_string(i), at, types::to_json_text(payload), at,
                    at);
        st.execute();
        // Reset lets the one prepared statement run again with fresh bindings on the next row.
        st.reset();
      }
      tx.commit();
    });
    return file;
  }();
  return path;
}

void BM_ListIncidents(benchmark::State& state) {
  // A separate four-connection pool is opened outside the timed loop. Only list_incidents is
  // measured.
  auto pool = storage::open_store_blocking(store_path(), 4);
  SqliteIncidentStore store(pool);
  for (auto _ : state) {
    // Runs the listing coroutine to completion on the shared runtime, so each iteration also
    // includes that hand-off.
    auto list = bench_runtime().run(store.list_incidents(std::nullopt));
    if (list.size() != kIncidents) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kIncidents);
}
// Real time is reported because the work runs on runtime threads, not on the benchmark thread.
BENCHMARK(BM_ListIncidents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSelectFloor(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(store_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, source, external_id, title, severity, project, environment, occurred_at, raw_payload, "
                     "status, created_at, updated_at FROM incidents ORDER BY created_at DESC, rowid DESC",
                     -1, &st, nullptr);
  for (auto _ : state) {
    size_t bytes = 0;
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < 12; ++c) {
        // Column 0 is the id, bound from raw UUID bytes, so it is read as a blob. The other eleven
        // columns are read as text.
        const void* v = c == 0 ? sqlite3_column_blob(st, c) : sqlite3_column_text(st, c);
        bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
        benchmark::DoNotOptimize(v);
      }
    }
    // Rewinds the statement so the next iteration steps from the first row again.
    sqlite3_reset(st);
    if (rows != kIncidents) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kIncidents);
}
BENCHMARK(BM_RawSelectFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
