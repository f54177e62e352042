// The duplicate filter's cost per delivery with N live entries, beside the
// floor of a plain hash-set lookup and insert. Each call sweeps the whole
// table, so the filter's time grows with N.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "im_gateway/dedup.h"

namespace {

using kestrune::im_gateway::EventDedup;

void BM_DedupRepeatedEvent(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const EventDedup::Clock::time_point fixed = EventDedup::Clock::now();
  EventDedup dedup([fixed] { return fixed; });
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.emplace_back("feishu", "ev" + std::to_string(i));
  dedup.preload(keys);
  const std::string probe = "ev" + std::to_string(n / 2);
  for (auto _ : state) benchmark::DoNotOptimize(dedup.is_duplicate_event("feishu", probe));
  state.SetLabel(std::to_string(dedup.size()) + " live entries");
}

void BM_HashSetFloor(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < n; ++i) seen.insert("feishu\x1f" "ev" + std::to_string(i));
  const std::string probe = "feishu\x1f" "ev" + std::to_string(n / 2);
  for (auto _ : state) {
    auto [it, inserted] = seen.insert(probe);
    benchmark::DoNotOptimize(inserted);
  }
}

}  // namespace

BENCHMARK(BM_DedupRepeatedEvent)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashSetFloor)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
