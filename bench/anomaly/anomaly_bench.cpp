// Back-testing a 1,000,000-point series: reading the CSV and running the
// z-score detector over it, beside the floor of the same Welford update over
// the values already in memory; and the registry's observe alone against
// that floor. Each reports ns per point (and the ratio to the floor in the
// counters).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "anomaly/detector.h"
#include "anomaly/registry.h"
#include "anomaly/series.h"
#include "log/log.h"

using namespace kestrune;

namespace {

constexpr size_t kPoints = 1000000;

struct Series {
  std::vector<double> values;
  std::string csv;
};

const Series& series() {
  static const Series s = [] {
    Series out;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> dist(100.0, 5.0);
    out.values.reserve(kPoints);
    out.csv = "ts,value\n";
    for (size_t i = 0; i < kPoints; ++i) {
      double v = dist(rng);
      if (i % 10007 == 0) v += 80;  // a spike now and then
      out.values.push_back(v);
      out.csv += std::to_string(1704067200 + static_cast<int64_t>(i)) + "," + std::to_string(v) + "\n";
    }
    return out;
  }();
  return s;
}

// The floor: Welford's update alone, values in memory.
void BM_WelfordFloor(benchmark::State& state) {
  const auto& s = series();
  for (auto _ : state) {
    double mean = 0, m2 = 0;
    uint64_t n = 0;
    for (double x : s.values) {
      ++n;
      double d = x - mean;
      mean += d / static_cast<double>(n);
      m2 += d * (x - mean);
    }
    benchmark::DoNotOptimize(mean);
    benchmark::DoNotOptimize(m2);
  }
  state.counters["ns_per_point"] = benchmark::Counter(
      static_cast<double>(kPoints), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BackTestCsvAndZScore(benchmark::State& state) {
  log::set_filter("warn");
  const auto& s = series();
  size_t fired = 0;
  for (auto _ : state) {
    auto points = anomaly::parse_csv_series(s.csv, "ts", "value");
    anomaly::ZScoreDetector d(4.0, 30, std::chrono::seconds(0));
    fired = 0;
    for (const auto& p : points) fired += d.observe(p.ts, p.value).has_value();
    benchmark::DoNotOptimize(fired);
  }
  state.counters["anomalies"] = static_cast<double>(fired);
  state.counters["ns_per_point"] = benchmark::Counter(
      static_cast<double>(kPoints), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RegistryObserve(benchmark::State& state) {
  log::set_filter("warn");
  const auto& s = series();
  auto registry = anomaly::create_anomaly_registry(std::make_unique<anomaly::MemoryAnomalySink>());
  types::AnomalySpec spec;
  spec.id = "kpi";
  spec.detector = {types::DetectorKind::ZScore{4.0, 30}};
  registry.register_anomaly_spec(spec);
  anomaly::SharedAnomalyRegistry shared(std::move(registry));
  const auto t0 = *types::Timestamp::from_unix(1704067200);
  for (auto _ : state) {
    for (double x : s.values) {
      auto a = shared.with([&](anomaly::AnomalyRegistry& r) { return r.observe("kpi", t0, x); });
      benchmark::DoNotOptimize(a);
    }
  }
  state.counters["ns_per_point"] = benchmark::Counter(
      static_cast<double>(kPoints), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_WelfordFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackTestCsvAndZScore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistryObserve)->Unit(benchmark::kMillisecond);
