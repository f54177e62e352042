// `serve` start-up time (to a bound socket, on a fresh and on a migrated
// store), and requests per second for a 100 KB web UI file beside /healthz
// on one server, measured with wrk over loopback.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "async/runtime.h"
#include "core/serve.h"
#include "log/log.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;

struct TempDir {
  TempDir() {
    char tpl[] = "/tmp/kestrune-bench-serve-XXXXXX";
    path = mkdtemp(tpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

settings::Settings settings_for(const std::string& dir) {
  setenv("KESTRUNE_LLM__MOCK", "1", 1);
  settings::Settings s;
  s.database.url = dir + "/data.db";
  s.server.port = 0;
  return s;
}

// Runs serve until it listens, then stops it; the time to the bound socket.
std::chrono::duration<double> startup_time(async::Runtime& rt, const settings::Settings& s) {
  async::CancellationToken stop;
  std::chrono::steady_clock::time_point listening;
  core::ServeOptions options;
  options.stop = stop;
  options.on_listening = [&](const std::string&) {
    listening = std::chrono::steady_clock::now();
    stop.cancel();
  };
  const auto start = std::chrono::steady_clock::now();
  rt.run(core::serve(s, options));
  return listening - start;
}

void BM_StartupFreshStore(benchmark::State& state) {
  log::init("off");
  async::Runtime rt;
  for (auto _ : state) {
    TempDir dir;
    state.SetIterationTime(startup_time(rt, settings_for(dir.path)).count());
  }
}
BENCHMARK(BM_StartupFreshStore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StartupMigratedStore(benchmark::State& state) {
  log::init("off");
  async::Runtime rt;
  TempDir dir;
  const settings::Settings s = settings_for(dir.path);
  startup_time(rt, s);  // creates and migrates the store
  for (auto _ : state) state.SetIterationTime(startup_time(rt, s).count());
}
BENCHMARK(BM_StartupMigratedStore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// wrk's "Requests/sec" for `url`, or -1 when wrk is missing or failed.
double wrk_requests_per_second(const std::string& url) {
  std::string out;
  if (FILE* p = popen(("wrk -t2 -c16 -d3s '" + url + "' 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  auto at = out.find("Requests/sec:");
  return at == std::string::npos ? -1 : std::stod(out.substr(at + 13));
}

// One server with a bundle whose chat UI holds a 100 KB script.
void BM_WebUiFileBesideHealth(benchmark::State& state) {
  log::init("off");
  TempDir dir;
  fs::create_directories(dir.path + "/bundle/chat-ui");
  std::ofstream(dir.path + "/bundle/chat-ui/index.html") << "<html></html>";
  std::ofstream(dir.path + "/bundle/chat-ui/app.js") << std::string(100 * 1024, 'x');
  settings::Settings s = settings_for(dir.path);
  s.server.static_dir = dir.path + "/bundle";

  async::Runtime rt;
  async::CancellationToken stop;
  std::promise<std::string> bound;
  core::ServeOptions options;
  options.stop = stop;
  options.on_listening = [&](const std::string& local) { bound.set_value(local); };
  auto server = std::async(std::launch::async, [&] { rt.run(core::serve(s, options)); });
  const std::string base = "http://" + bound.get_future().get();
  const std::string path = state.range(0) == 0 ? "/healthz" : "/app.js";
  for (auto _ : state) {
    state.counters["requests_per_s"] = wrk_requests_per_second(base + path);
  }
  state.SetLabel(path);
  stop.cancel();
  server.get();
}
BENCHMARK(BM_WebUiFileBesideHealth)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
