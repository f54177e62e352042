// Listing a suites directory of 1,000 suites of 10 case files each, beside
// the find program counting the same files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/services/eval_service.h"

namespace {

namespace fs = std::filesystem;

const fs::path& suites_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("eval-suites-bench-" + std::to_string(::getpid()));
    for (int s = 0; s < 1000; ++s) {
      fs::path suite = d / ("suite-" + std::to_string(s));
      fs::create_directories(suite);
      for (int c = 0; c < 10; ++c) std::ofstream(suite / ("case-" + std::to_string(c) + ".eval.yaml")) << "id: x\n";
    }
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("eval-suites-bench-" + std::to_string(::getpid()))); });
    return d;
  }();
  return dir;
}

void BM_ListSuites(benchmark::State& state) {
  kestrune::api::EvalService service(suites_dir(), nullptr, nullptr);
  for (auto _ : state) {
    auto suites = service.list_suites();
    benchmark::DoNotOptimize(suites);
  }
}
BENCHMARK(BM_ListSuites)->Unit(benchmark::kMillisecond);

void BM_FindCount(benchmark::State& state) {
  std::string cmd = "find '" + suites_dir().string() + "' -mindepth 2 -maxdepth 2 -name '*.eval.yaml' | wc -l >/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_FindCount)->Unit(benchmark::kMillisecond);

}  // namespace
