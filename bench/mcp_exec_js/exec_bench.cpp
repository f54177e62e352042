// What the sandboxed executor adds to a Deno run, and what a chatty snippet
// costs the caller.
//
// EmptySnippet runs run_exec_js on an empty snippet (run directory, script
// file, shell, limits, capture, clean-up); BareDeno runs the same Deno
// binary on an empty file with nothing around it. Their ratio is the
// executor's overhead. GibibyteOfOutput runs a snippet printing 1 GiB and
// reports how much the caller's peak resident size grew (rss_growth_kib):
// output past the 64 KiB cap is counted and dropped as it is read, so it
// stays flat. Needs the test peer tests/peers/deno (scripts/setup).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "async/runtime.h"
#include "mcp_exec_js/exec.h"
#include "process/collect.h"

namespace {

using namespace kestrune;

const std::string kDeno = std::string(KESTRUNE_SOURCE_DIR) + "/tests/peers/deno/node_modules/deno/deno";

async::Runtime& runtime() {
  static async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  return rt;
}

mcp_exec_js::ExecJsConfig config() {
  auto c = mcp_exec_js::default_exec_js_config();
  c.runtime = kDeno;
  return c;
}

void EmptySnippet(benchmark::State& state) {
  for (auto _ : state) {
    auto out = runtime().run(mcp_exec_js::run_exec_js(config(), "", std::chrono::seconds(30)));
    if (out.exit_code != 0) state.SkipWithError("deno failed");
  }
}
BENCHMARK(EmptySnippet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BareDeno(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "kestrune-bench-bare-deno.js";
  std::ofstream(dir).flush();
  process::Command cmd{.program = kDeno, .args = {"run", dir.string()}};
  for (auto _ : state) {
    auto out = runtime().run(process::run_collect(cmd, {}));
    if (!out.status || !out.status->success()) state.SkipWithError("deno failed");
  }
  std::filesystem::remove(dir);
}
BENCHMARK(BareDeno)->Unit(benchmark::kMillisecond)->UseRealTime();

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void GibibyteOfOutput(benchmark::State& state) {
  const std::string snippet = "const line = 'x'.repeat((1 << 20) - 1); for (let i = 0; i < 1024; i++) console.log(line)";
  long before = peak_rss_kib();
  for (auto _ : state) {
    auto out = runtime().run(mcp_exec_js::run_exec_js(config(), snippet, std::chrono::seconds(30)));
    if (!out.truncated || out.timed_out) state.SkipWithError("expected a cut, finished run");
  }
  state.counters["rss_growth_kib"] = static_cast<double>(peak_rss_kib() - before);
  state.SetBytesProcessed(state.iterations() * (1LL << 30));
}
BENCHMARK(GibibyteOfOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
