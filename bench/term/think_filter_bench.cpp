// The think-tag filter over a long streamed answer: text with a reasoning
// block every few hundred bytes, cut into 16-byte deltas as a fast model
// streams them. Reports bytes/s beside a plain copy of the same deltas, at
// 1 MB and 10 MB, so a cost that is not linear in the input shows at once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "term/think_filter.h"

namespace {

using namespace kestrune;

constexpr size_t kDelta = 16;

const std::string& answer(size_t bytes) {
  static std::string cache;
  if (cache.size() != bytes) {
    cache.clear();
    const std::string text = "The answer keeps going with caf\u00e9 and r\u00e9sum\u00e9 text, lines\n\tand tabs; ";
    const std::string block = "<think>weighing the options carefully before replying</think>";
    while (cache.size() < bytes) {
      for (int i = 0; i < 5 && cache.size() < bytes; ++i) cache += text;
      cache += block;
    }
    cache.resize(bytes);
  }
  return cache;
}

std::vector<std::string> deltas(size_t bytes) {
  const std::string& a = answer(bytes);
  std::vector<std::string> out;
  for (size_t i = 0; i < a.size(); i += kDelta) out.push_back(a.substr(i, kDelta));
  return out;
}

void BM_ThinkFilter(benchmark::State& state) {
  auto parts = deltas(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    term::ThinkFilter filter;
    size_t shown = 0;
    for (const auto& d : parts) shown += term::filter_think_chunk(filter, d).size();
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ThinkFilter)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// The yardstick: each delta copied into a fresh text, nothing filtered.
void BM_PlainCopy(benchmark::State& state) {
  auto parts = deltas(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t shown = 0;
    for (const auto& d : parts) {
      std::string copy(d);
      benchmark::DoNotOptimize(copy.data());
      shown += copy.size();
    }
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PlainCopy)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
