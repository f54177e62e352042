// The audit chain's writer and verifier against their floors.
//
// Appends: one task, eight tasks on one sink, and two processes on one file
// (the helper audit_bench_writer is the second), beside a bare
// BEGIN IMMEDIATE + INSERT + COMMIT loop through the same pool: the gap is
// the head read, the HMAC and the sink's own work.
//
// Verification of 10^5 and 10^6 rows: rows/s and peak heap (every C++
// allocation of the process is counted), beside a plain SELECT of the same
// rows and the HMAC computations alone.
//
// Compliance exports of 10^5 rows (every row in the SOC2 bundle) in each
// format, beside the window read and chain walk they all start with.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "audit/audit_bridge.h"
#include "audit/audit_reader.h"
#include "audit/compliance.h"
#include "audit/sqlite_sink.h"
#include "storage/db.h"
#include "storage/migrate.h"

// Declared so that posix_spawn can pass this process's own environment on to the
// audit_bench_writer child.
extern char** environ;

// ---- heap accounting --------------------------------------------------------

namespace {
// g_heap_now is the number of bytes live through the replaced operator new. g_heap_peak is the
// highest value g_heap_now has reached since a benchmark last stored into it. Only the requested
// sizes are counted, not the 16-byte headers or malloc's own overhead.
std::atomic<int64_t> g_heap_now{0};
std::atomic<int64_t> g_heap_peak{0};

// Mallocs 16 extra bytes, writes the requested size at the start, and returns the pointer 16 bytes
// in. For example, new of 40 bytes mallocs 56, stores 40 at the base and hands out base + 16, so
// the result keeps malloc's 16-byte alignment.
void* counted_alloc(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  // fetch_add returns the old total, so n is added again to get the total after this allocation.
  int64_t now = g_heap_now.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = g_heap_peak.load();
  // Raises the peak only while this total is higher than it. A failed compare_exchange_weak
  // reloads peak, so the loop also ends once another thread has stored a value at least as large.
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}
// Null is a no-op. Otherwise it steps back to the header that counted_alloc wrote, so it may only
// receive pointers that came from counted_alloc.
void counted_free(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_heap_now.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
}  // namespace

// Replacing the global new and delete routes every C++ allocation of the process, library ones
// included, through the counter. The sized forms ignore their size argument and use the stored
// one.
void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

using namespace kestrune;
namespace asio = boost::asio;

namespace {

// Signs both the sink's appends and the chains that chain_of writes, so the verifying sinks must
// be given this same key.
constexpr std::string_view kKey = "bench-signing-key";

// Creates a unique directory under the system temp path (mkdtemp rewrites the XXXXXX in tmpl's
// buffer) and removes it with its contents on destruction, ignoring any error.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-audit-bench-XXXXXX").string();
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

// Migrations run before the pool is returned, so audit_log exists for every sink and raw insert
// below.
storage::StorePool migrated_store(const std::string& path, uint32_t connections) {
  auto pool = storage::open_store_blocking(path, connections);
  storage::run_migrations_blocking(pool);
  return pool;
}

audit::AuditEntry bench_entry(int64_t i) {
  audit::AuditEntry e;
  e.actor = "agent";
  e.action = "tool.invoke";
  e.resource = "tool:lookup";
  e.details = types::Json{{"session_id", "sess_0123456789abcdef"}, {"tool_name", "lookup"},
                          {"arguments", types::Json{{"q", "weather in town"}, {"i", i}}}};
  // Row i is stamped base + i/1000 seconds plus (i % 1000) ms, so entries are 1 ms apart. For
  // example, i = 1500 gives base + 1 s and 500000000 ns.
  e.ts = *types::Timestamp::from_unix(1772356500 + i / 1000, static_cast<uint32_t>(i % 1000) * 1000000);
  return e;
}

// Each append is awaited before the next starts, so one task writes indices first to first + count
// - 1 in order.
asio::awaitable<void> append_many(std::shared_ptr<const audit::SqliteAuditSink> sink, int64_t first, int64_t count) {
  for (int64_t i = first; i < first + count; ++i) co_await sink->append_audit_entry(bench_entry(i));
}

// `tasks` coroutines of `per_task` appends each on a 4-thread context.
void run_tasks(const std::shared_ptr<const audit::SqliteAuditSink>& sink, int tasks, int64_t per_task) {
  // All tasks are spawned before any thread runs the context. The four threads return once every
  // coroutine has finished, and get() rethrows any exception a coroutine ended with.
  asio::io_context io(4);
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t) {
    done.push_back(asio::co_spawn(io, append_many(sink, t * per_task, per_task), asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  for (auto& f : done) f.get();
}

}  // namespace

// ---- appends ------------------------------------------------------------------

static void BM_Append_OneTask(benchmark::State& state) {
  BenchDir dir;
  auto sink = std::make_shared<const audit::SqliteAuditSink>(std::string(kKey), migrated_store(dir.file("a.db"), 8), false);
  constexpr int64_t kPer = 200;
  for (auto _ : state) run_tasks(sink, 1, kPer);
  state.SetItemsProcessed(state.iterations() * kPer);
}
BENCHMARK(BM_Append_OneTask)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Append_EightTasks(benchmark::State& state) {
  BenchDir dir;
  auto sink = std::make_shared<const audit::SqliteAuditSink>(std::string(kKey), migrated_store(dir.file("a.db"), 8), false);
  constexpr int64_t kPer = 50;
  for (auto _ : state) run_tasks(sink, 8, kPer);
  state.SetItemsProcessed(state.iterations() * 8 * kPer);
}
BENCHMARK(BM_Append_EightTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// This process and audit_bench_writer append `kPer` entries each to one file.
static void BM_Append_TwoProcesses(benchmark::State& state) {
  BenchDir dir;
  const std::string db = dir.file("a.db");
  auto sink = std::make_shared<const audit::SqliteAuditSink>(std::string(kKey), migrated_store(db, 8), false);
  constexpr int64_t kPer = 200;
  // Task t is given indices from t * per_task upward. The writer gets the database path, the key
  // and the count as its arguments.
  std::string tool = KESTRUNE_AUDIT_BENCH_WRITER, key(kKey), n = std::to_string(kPer);
  for (auto _ : state) {
    // posix_spawn takes non-const char pointers, so the strings' own buffers are passed and
    // rebuilt each iteration.
    char* argv[] = {tool.data(), const_cast<char*>(db.c_str()), key.data(), n.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start audit_bench_writer");
      break;
    }
    // The child appends while this process does. waitpid comes after, so the iteration's time
    // covers both writers.
    run_tasks(sink, 1, kPer);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("audit_bench_writer failed");
      break;
    }
  }
  // Each iteration counts both processes' appends.
  state.SetItemsProcessed(state.iterations() * 2 * kPer);
}
BENCHMARK(BM_Append_TwoProcesses)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one immediate transaction holding one INSERT of the same
// columns, no head read and no HMAC.
static void BM_Append_BareInsertCommit(benchmark::State& state) {
  BenchDir dir;
  auto pool = migrated_store(dir.file("a.db"), 8);
  // The same columns as audit_log, so that the floor pays for the same row width without the chain
  // logic.
  pool.run_blocking([](storage::Connection& c) {
    c.execute("CREATE TABLE bare (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT, actor TEXT, action TEXT, "
              "resource TEXT, details TEXT, prev_hmac BLOB, hmac BLOB)");
  });
  // A 32-byte filler stands in for both the prev_hmac and hmac columns.
  const std::string blob(32, 'x');
  int64_t i = 0;
  for (auto _ : state) {
    auto e = bench_entry(i++);
    pool.run_blocking([&](storage::Connection& c) {
      // An immediate transaction takes the write lock at its start, matching the BEGIN IMMEDIATE
      // of the floor this benchmark measures.
      storage::Transaction tx(c, storage::TxMode::Immediate);
      c.prepare("INSERT INTO bare (ts, actor, action, resource, details, prev_hmac, hmac) VALUES (?, ?, ?, ?, ?, ?, ?)")
          .bind_all(audit::audit_ts_column_text(e.ts), e.actor, e.action, e.resource,
                    audit::audit_details_column_text(e.details), blob, blob)
          .execute();
      tx.commit();
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append_BareInsertCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- verification -----------------------------------------------------------

namespace {

// A store holding a valid chain of `rows` rows, written in one transaction
// (the sink's per-row commits would take minutes for a million rows).
// Built once per size and kept for the process.
const std::string& chain_of(int64_t rows) {
  // The directory and the map are static, so each size's file is built on the first request and
  // reused by every later benchmark in the process.
  static BenchDir dir;
  static std::map<int64_t, std::string> paths;
  auto it = paths.find(rows);
  if (it != paths.end()) return it->second;
  std::string path = dir.file("chain" + std::to_string(rows) + ".db");
  auto pool = migrated_store(path, 1);
  pool.run_blocking([rows](storage::Connection& c) {
    storage::Transaction tx(c);
    // The chain starts from the genesis value. Each row stores the previous mac and its own, and
    // its mac becomes the next row's prev, which is the link the verifier walks.
    audit::Hmac prev = audit::kGenesisHmac;
    for (int64_t i = 0; i < rows; ++i) {
      auto e = bench_entry(i);
      auto mac = audit::compute_record_hmac(kKey, prev, e);
      c.prepare("INSERT INTO audit_log (ts, actor, action, resource, details, prev_hmac, hmac) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)")
          .bind_all(audit::audit_ts_column_text(e.ts), e.actor, e.action, e.resource,
                    audit::audit_details_column_text(e.details), prev, mac)
          .execute();
      prev = mac;
    }
    tx.commit();
  });
  // A reference into a map node stays valid as other sizes are added.
  return paths.emplace(rows, path).first->second;
}

template <typename T>
T run_one(asio::awaitable<T> aw) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return f.get();
}

void report(benchmark::State& state, int64_t rows, int64_t heap_before) {
  state.SetItemsProcessed(state.iterations() * rows);
  // The peak is not reset between iterations, so the counter is the largest extra heap over all of
  // them, relative to the live heap at the start.
  state.counters["peak_heap_MB"] = static_cast<double>(g_heap_peak.load() - heap_before) / (1024.0 * 1024.0);
}

}  // namespace

static void BM_Verify_Chain(benchmark::State& state) {
  const int64_t rows = state.range(0);
  // chain_of runs before `before` is read, so building the store on first use is not counted in
  // the heap peak.
  auto pool = storage::open_store_blocking(chain_of(rows), 1);
  audit::SqliteAuditBridge bridge(std::make_shared<const audit::SqliteAuditSink>(std::string(kKey), pool, false));
  const int64_t before = g_heap_now.load();
  // Resetting the peak to the current live total makes the counter measure only what this
  // benchmark's iterations add.
  g_heap_peak.store(before);
  for (auto _ : state) {
    auto v = run_one(bridge.verify_audit_chain());
    // verified_count is read only when ok is true, because of the short-circuit.
    if (!v.ok || *v.verified_count != static_cast<uint64_t>(rows)) state.SkipWithError("chain did not verify");
  }
  report(state, rows, before);
}
BENCHMARK(BM_Verify_Chain)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same rows read column by column and dropped: the query's own cost.
static void BM_Verify_PlainSelect(benchmark::State& state) {
  const int64_t rows = state.range(0);
  auto pool = storage::open_store_blocking(chain_of(rows), 1);
  const int64_t before = g_heap_now.load();
  g_heap_peak.store(before);
  for (auto _ : state) {
    int64_t n = pool.run_blocking([](storage::Connection& c) {
      auto st = c.prepare(audit::kFetchAuditRowsSql);
      st.bind_all(nullptr, nullptr, int64_t{-1});
      int64_t count = 0;
      while (st.step()) {
        // Reading columns 1, 5 and 7 makes SQLite produce their text and blob values.
        // DoNotOptimize keeps the reads from being dropped.
        benchmark::DoNotOptimize(st.get_text_view(1));
        benchmark::DoNotOptimize(st.get_text_view(5));
        benchmark::DoNotOptimize(st.get_blob(7));
        ++count;
      }
      return count;
    });
    if (n != rows) state.SkipWithError("row count differs");
  }
  report(state, rows, before);
}
BENCHMARK(BM_Verify_PlainSelect)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// compute_record_hmac over entries already in memory.
static void BM_Verify_HmacOnly(benchmark::State& state) {
  const int64_t rows = state.range(0);
  std::vector<audit::AuditEntry> entries;
  entries.reserve(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) entries.push_back(bench_entry(i));
  // tenant_id is set before timing, so the loop measures compute_record_hmac alone.
  for (auto& e : entries) e.tenant_id = std::string(audit::kAuditTenantId);
  for (auto _ : state) {
    // The chain restarts from genesis each iteration. Every mac needs the one before it, so the
    // loop runs strictly in sequence.
    audit::Hmac prev = audit::kGenesisHmac;
    for (const auto& e : entries) prev = audit::compute_record_hmac(kKey, prev, e);
    benchmark::DoNotOptimize(prev);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_Verify_HmacOnly)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// ---- compliance exports -----------------------------------------------------

static void BM_Export_FetchAndVerify(benchmark::State& state) {
  constexpr int64_t kRows = 100000;
  auto pool = storage::open_store_blocking(chain_of(kRows), 1);
  for (auto _ : state) {
    auto rows = run_one(audit::fetch_audit_rows(pool, std::string(audit::kAuditTenantId), std::nullopt, std::nullopt,
                                                audit::kExportRowLimit));
    // rows.front() needs a non-empty result, which the 10^5-row store provides. The walk starts
    // from the first fetched row's prev_hmac, and its result is discarded.
    audit::walk_audit_chain(kKey, audit::hmac_of(rows.front().prev_hmac), rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Export_FetchAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

static void BM_Export_Format(benchmark::State& state, const char* format) {
  constexpr int64_t kRows = 100000;
  auto pool = storage::open_store_blocking(chain_of(kRows), 1);
  audit::SqliteAuditSink sink(std::string(kKey), pool, false);
  audit::AuditExportRequest request{"soc2", format, *types::Timestamp::from_unix(0),
                                    *types::Timestamp::from_unix(4102444800)};
  size_t bytes = 0;
  for (auto _ : state) {
    // Only the last iteration's output size is kept for output_MB.
    bytes = run_one(audit::export_compliance_bundle(sink, request, audit::ExportOptions{})).size();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["output_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
// BENCHMARK_CAPTURE passes the format name as the extra argument, giving one entry per format.
BENCHMARK_CAPTURE(BM_Export_Format, json, "json")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Export_Format, csv, "csv")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Export_Format, pdf, "pdf")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
