// Loops at rest and at work, on a migrated store and the scripted mock.
//
// Idle: 1,000 loops armed with an hour to their next tick; reports the
// resident memory added per loop and the process CPU time spent per second
// of waiting. Tick: one run_loop_tick (turn start with the loop context, the
// turn to its finalize report, the tool slot read) beside a bare start_turn
// waited to its finalize report the same way.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/services/loops.h"
#include "api/services/turn.h"
#include "async/runtime.h"
#include "llm/mock.h"
#include "log/log.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"
#include "types/ids.h"

using namespace kestrune;

namespace {

// Makes a unique temporary directory: mkdtemp replaces the trailing XXXXXX in place and throws on
// failure. The destructor removes the directory, using an error code so it never throws.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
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

// On Linux, the second field of /proc/self/statm is the resident page count, scaled here by the
// page size.
long rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// User plus system CPU time of the whole process, so work on every runtime thread is included.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Members are initialised in declaration order. dir must come before pool, because pool's
// initializer calls dir.file.
struct World {
  BenchDir dir;
  storage::StorePool pool;
  async::Runtime rt{async::RuntimeOptions{2, 4}};
  std::optional<api::AppState> state;
  std::shared_ptr<storage::SqliteLoopRepository> loops;

  World() : pool(storage::open_store_blocking(dir.file("data.db"), 4)) {
    storage::run_migrations_blocking(pool);
    pool.run_blocking([](storage::Connection& c) {
      storage::Transaction tx(c, storage::TxMode::Immediate);
      auto st = c.prepare(
          "INSERT INTO sessions (id, user_id, title, model, status, created_at, updated_at) "
          "VALUES (?, 'owner', NULL, 'm', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
      // Creates 1,001 sessions: s0 to s999 for the idle loops, and s1000 for the tick and
      // bare-turn cases, so those never share a session with an armed loop.
      for (int i = 0; i < 1001; ++i) {
        std::string id = "s";
        id += std::to_string(i);
        st.bind_all(id);
        st.execute();
        st.reset();
      }
      tx.commit();
    });
    auto backend = std::make_shared<llm::MockBackend>("tick done");
    auto toolbox = std::make_shared<const agent::Toolbox>();
    state.emplace(std::make_shared<storage::SqliteSessionRepository>(pool),
                  std::make_shared<storage::SqliteMessageRepository>(pool), backend, toolbox,
                  agent::AgentConfig("m", backend, toolbox));
    loops = std::make_shared<storage::SqliteLoopRepository>(pool);
  }
};

// Built once on first use and shared by all three benchmarks, so the store and runtime outlive
// each case.
World& world() {
  static World w;
  return w;
}

// The next tick is an hour away and expiry 24 hours away, so an armed driver only waits during the
// benchmark.
storage::LoopRecord idle_loop(const std::string& session) {
  storage::LoopRecord r;
  r.id = types::random_uuid_bytes();
  r.session_id = session;
  r.prompt = "check";
  r.created_by = "owner";
  r.created_at = types::Timestamp::now();
  r.expires_at = *r.created_at.plus(std::chrono::hours(24));
  r.next_tick_at = *r.created_at.plus(std::chrono::hours(1));
  return r;
}

void BM_ThousandIdleLoops(benchmark::State& state) {
  log::set_filter("error");
  auto& w = world();
  for (auto _ : state) {
    auto controller = api::LoopController::create(w.loops, *w.state, nullptr, w.rt.executor());
    // Resident memory is sampled before arming and again after all drivers exist plus a 100 ms
    // settle.
    const long before = rss_bytes();
    for (int i = 0; i < 1000; ++i) {
      std::string session = "s";
      session += std::to_string(i);
      controller->arm_loop_driver(idle_loop(session));
    }
    while (controller->driver_count() < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long after = rss_bytes();
    const double cpu0 = cpu_seconds();
    // CPU time is measured over one second of pure waiting. The difference is the idle cost of all
    // 1,000 drivers.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu1 = cpu_seconds();
    state.counters["rss_bytes_per_loop"] = static_cast<double>(after - before) / 1000;
    state.counters["idle_cpu_ms_per_s"] = (cpu1 - cpu0) * 1000;
    controller->stop_all_drivers();
    while (controller.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
BENCHMARK(BM_ThousandIdleLoops)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LoopTick(benchmark::State& state) {
  log::set_filter("error");
  auto& w = world();
  auto controller = api::LoopController::create(w.loops, *w.state, nullptr, w.rt.executor());
  // Built once and reused for every tick on session s1000.
  auto record = idle_loop("s1000");
  for (auto _ : state) {
    // Each tick gets a new cancellation token. Anything other than a Completed outcome marks the
    // run as failed.
    auto outcome = w.rt.run(controller->run_loop_tick(record, async::CancellationToken()));
    if (!outcome || outcome->kind != api::TickOutcome::Kind::Completed) state.SkipWithError("tick did not complete");
  }
}
BENCHMARK(BM_LoopTick)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Takes AppState by value, so each iteration starts from a copy of the shared state.
async::Task<bool> bare_turn(api::AppState state) {
  auto started =
      co_await api::start_turn(std::move(state), "s1000", "check", std::nullopt, api::TurnMode::Execute, std::nullopt);
  { auto events = std::move(started.events); }
  auto report = co_await started.finalize.recv();
  // Counts as finished only when a report arrived and it is RunFinished.
  const bool finished = report && *report == api::TurnFinalize::RunFinished;
  co_return finished;
}

void BM_BareTurnStart(benchmark::State& state) {
  log::set_filter("error");
  auto& w = world();
  for (auto _ : state) {
    if (!w.rt.run(bare_turn(*w.state))) state.SkipWithError("turn did not finish");
  }
}
BENCHMARK(BM_BareTurnStart)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
