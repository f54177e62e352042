/*
 * Drives the z-score and EWMA detectors, the cool-off check and the anomaly registry with small
 * hand-traced series, and checks their figures, descriptions and log lines exactly. A Logs object
 * captures log output for the life of a test so lines can be counted by substring. at() turns
 * second offsets into timestamps so cool-off cases read in seconds. Registry tests feed samples by
 * spec id, read back what the memory sink stored, and finally wrap the registry to see a throwing
 * callback poison it.
 */
#include "anomaly/detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "anomaly/registry.h"
#include "log/log.h"

namespace anomaly_detector_test {

using namespace kestrune;
using anomaly::Anomaly;
using std::chrono::seconds;

// Offsets count from 1704067200, so at(3) renders as 2024-01-01T00:00:03Z in the logged anomaly
// below; the result of from_unix is dereferenced unchecked.
types::Timestamp at(int64_t secs, uint32_t nanos = 0) { return *types::Timestamp::from_unix(1704067200 + secs, nanos); }

class Logs {
 public:
  explicit Logs(std::string_view filter = "debug") {
    log::set_filter(filter);
    log::set_capture(&Logs::add, this);
  }
  // The capture is removed before this object dies because add() holds a raw pointer to it; then
  // the filter goes back to "info".
  ~Logs() {
    log::set_capture(nullptr, nullptr);
    log::set_filter("info");
  }
  // Counts lines that contain needle, so a line with it twice adds one.
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines_;

 private:
  // Trampoline for the logger: it receives the pointer registered in the constructor and casts it
  // back to the owning Logs.
  static void add(void* self, std::string_view line) { static_cast<Logs*>(self)->lines_.emplace_back(line); }
};

// Trace for 10, 10, 10, 50 with three samples to arm: the first two log "not yet armed", and the
// third is scored against a constant baseline. The fourth joins the baseline before it is scored:
// mean 80/4 = 20, squared deviations 100+100+100+900 = 1200, population σ = √300 = 17.32, z =
// 30/17.32 = 1.73 > 1.5. With threshold 2 the same series stays quiet.
TEST(ZScore, ThePartsSeriesFiresOnceWithItsFigures) {
  Logs logs;
  anomaly::ZScoreDetector d(1.5, 3, seconds(0));
  EXPECT_FALSE(d.observe(at(0), 10));
  EXPECT_FALSE(d.observe(at(1), 10));
  EXPECT_FALSE(d.observe(at(2), 10));  // armed, deviation 0
  auto a = d.observe(at(3), 50);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->baseline_mean, 20.0);
  EXPECT_EQ(a->baseline_std, 17.320508075688775);
  EXPECT_EQ(a->score, 1.7320508075688772);
  EXPECT_EQ(a->value, 50.0);
  EXPECT_EQ(a->ts, at(3));
  EXPECT_EQ(a->description, "Z-score 1.73 exceeds threshold 1.50 (mean=20.0000, σ=17.3205)");
  EXPECT_EQ(logs.count("ZScore not yet armed"), 2u);
  EXPECT_EQ(logs.count("ZScoreDetector fired"), 1u);
  // The log writes the field quoted, its own quotes escaped.
  EXPECT_EQ(logs.count(R"(anomaly="Anomaly { ts: 2024-01-01T00:00:03Z, value: 50.0, baseline_mean: 20.0, )"
                       R"(baseline_std: 17.320508075688775, score: 1.7320508075688772, description: \"Z-score 1.73)"),
            1u)
      << ::testing::PrintToString(logs.lines_);

  anomaly::ZScoreDetector two(2, 3, seconds(0));
  for (double x : {10.0, 10.0, 10.0, 50.0}) EXPECT_FALSE(two.observe(at(0), x));
}

TEST(ZScore, ThresholdEqualityConstantSeriesAndNegativeScores) {
  // 0, 2: mean 1, std 1, z of the second = 1 exactly.
  anomaly::ZScoreDetector equal(1.0, 0, seconds(0));
  // z exactly 1 against threshold 1.0 does not fire, while 0.999 does, so the comparison is
  // strict.
  EXPECT_FALSE(equal.observe(at(0), 0));
  EXPECT_FALSE(equal.observe(at(1), 2));
  anomaly::ZScoreDetector below(0.999, 0, seconds(0));
  below.observe(at(0), 0);
  EXPECT_TRUE(below.observe(at(1), 2));

  // A constant series keeps σ at 0 and never fires, even with a 0.1 threshold.
  anomaly::ZScoreDetector flat(0.1, 0, seconds(0));
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(flat.observe(at(i), 7.25));

  // Mirror trace: 50, 50, 50, 10 gives mean 40, σ 17.32, z = −30/17.32 = −1.73; it fires on
  // magnitude and the description keeps the sign.
  anomaly::ZScoreDetector down(1.5, 3, seconds(0));
  for (double x : {50.0, 50.0, 50.0}) down.observe(at(0), x);
  auto a = down.observe(at(1), 10);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->description, "Z-score -1.73 exceeds threshold 1.50 (mean=40.0000, σ=17.3205)");
}

TEST(ZScore, TheBaselineMatchesAReferenceMeanAndPopulationDeviation) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> dist(1000.0, 25.0);
  std::vector<double> xs(10000);
  for (auto& x : xs) x = dist(rng);
  // A threshold of 1e9 keeps every sample from firing, so only the running mean and m2/count, the
  // population variance, are compared.
  anomaly::ZScoreDetector d(1e9, 0, seconds(0));
  for (double x : xs) d.observe(at(0), x);
  // fmean and pstdev computed exactly: long double sums of the values and of
  // the squared deviations from the mean.
  long double sum = 0;
  for (double x : xs) sum += x;
  long double mean = sum / xs.size();
  long double sq = 0;
  for (double x : xs) sq += (x - mean) * (x - mean);
  const double pstdev = std::sqrt(static_cast<double>(sq / xs.size()));
  EXPECT_NEAR(d.mean(), static_cast<double>(mean), 1e-9 * static_cast<double>(mean));
  EXPECT_NEAR(std::sqrt(d.m2() / d.count()), pstdev, 1e-9 * pstdev);
}

// Every expected figure fits this rule: each sample is scored against the baseline from before it,
// then with d = x − mean, mean += α·d and variance = (1−α)(variance + α·d²). 10 starts mean 10,
// variance 0; 12 meets σ 0, then mean 11, variance 1; 10 scores −1, then mean 10.5, variance 0.75;
// 30 scores 19.5/0.866 = 22.52, then mean 20.25, variance 0.5·(0.75 + 0.5·380.25) = 95.4375.
TEST(Ewma, ThePartsSeriesAndItsStateAfterwards) {
  Logs logs;
  anomaly::EwmaDetector d(0.5, 2, 2, seconds(0));
  EXPECT_FALSE(d.observe(at(0), 10));  // starts the baseline, no log
  EXPECT_EQ(logs.count("EWMA not yet armed"), 0u);
  EXPECT_FALSE(d.observe(at(1), 12));  // deviation 0
  EXPECT_FALSE(d.observe(at(2), 10));  // score -1
  auto a = d.observe(at(3), 30);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->baseline_mean, 10.5);
  EXPECT_EQ(a->baseline_std, 0.8660254037844386);
  EXPECT_EQ(a->score, 22.516660498395407);
  EXPECT_EQ(a->description, "EWMA score 22.52 exceeds threshold 2.00 (ewma_mean=10.5000, ewma_σ=0.8660)");
  EXPECT_EQ(d.mean(), 20.25);
  EXPECT_EQ(d.variance(), 95.4375);
  EXPECT_EQ(logs.count("EwmaDetector fired"), 1u);
}

TEST(Ewma, EdgesOfAlphaAndArming) {
  // Even with arming at 0 or 1, the 1000 cannot fire: the baseline built from a single value has
  // zero variance.
  for (uint64_t min_count : {0u, 1u}) {
    anomaly::EwmaDetector d(0.5, 0.1, min_count, seconds(0));
    EXPECT_FALSE(d.observe(at(0), 1));
    EXPECT_FALSE(d.observe(at(1), 1000));
  }
  // α 0 multiplies the variance by one with nothing added, α 1 multiplies it by zero, so it stays
  // 0 and nothing fires.
  for (double alpha : {0.0, 1.0}) {
    anomaly::EwmaDetector d(alpha, 0.001, 0, seconds(0));
    for (double x : {1.0, 5.0, -9.0, 1e6, 3.0}) EXPECT_FALSE(d.observe(at(0), x)) << alpha;
    EXPECT_EQ(d.variance(), 0.0);
  }
  EXPECT_THROW(anomaly::EwmaDetector(1.5, 2, 0, seconds(0)), std::invalid_argument);
  EXPECT_THROW(anomaly::EwmaDetector(std::nan(""), 2, 0, seconds(0)), std::invalid_argument);
}

TEST(CoolOff, SuppressesBySampleTimeAndStillMovesTheBaseline) {
  auto spiky = [](seconds cool_off, std::vector<std::pair<types::Timestamp, double>> samples) {
    anomaly::ZScoreDetector d(1.5, 0, cool_off);
    std::vector<bool> fired;
    for (auto& [ts, x] : samples) fired.push_back(d.observe(ts, x).has_value());
    return std::pair{fired, d.count()};
  };
  std::vector<std::pair<types::Timestamp, double>> base;
  // Alternating 11 and 10, one second apart, give σ 0.5 so later spikes clearly fire.
  for (int i = 0; i < 20; ++i) base.push_back({at(i), i % 2 ? 10.0 : 11.0});
  auto with = [&](std::vector<std::pair<types::Timestamp, double>> tail) {
    auto all = base;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // A spike, a second one 30 s later (suppressed), a third 60 s after the first.
  auto [fired, count] = spiky(seconds(60), with({{at(100), 100}, {at(130), 300}, {at(160), 900}}));
  // Cool-off counts from the last firing: 130 is 30 s after 100 and is held back, while 160 is
  // exactly 60 s after it and passes, so equality is enough.
  EXPECT_EQ(std::vector<bool>(fired.end() - 3, fired.end()), (std::vector<bool>{true, false, true}));
  // 23 = 20 base samples + all 3 tail samples, so a suppressed sample still enters the baseline.
  EXPECT_EQ(count, 23u);
  // 59.999999999 s is not 60 s.
  auto [near, _] = spiky(seconds(60), with({{at(100), 100}, {at(159, 999999999), 900}}));
  EXPECT_FALSE(near.back());
  // Zero cool-off: the same instant fires, an older one does not.
  auto [zero, __] = spiky(seconds(0), with({{at(100), 100}, {at(100), 900}, {at(99), 5000}}));
  // The sample at 99 lies before the last firing and is refused even with zero cool-off.
  EXPECT_EQ(std::vector<bool>(zero.end() - 3, zero.end()), (std::vector<bool>{true, true, false}));
  // Eight thousand years apart: past where a saturating difference (about
  // 292 years) would stop.
  anomaly::ZScoreDetector far(1.5, 0, seconds(int64_t{9223372036854775}));
  for (auto& [ts, x] : base) far.observe(ts, x);
  EXPECT_TRUE(far.observe(at(0), 100));
  EXPECT_FALSE(far.observe(*types::Timestamp::from_unix(253402300799), 1e6));
  EXPECT_TRUE(anomaly::cool_off_passed(at(0), *types::Timestamp::from_unix(253402300799), seconds(10000000000)));
  // Arguments run last firing, candidate, cool-off. A negative cool-off admits a candidate that
  // far before the last firing: −5 s exactly passes, and one nanosecond more does not.
  EXPECT_TRUE(anomaly::cool_off_passed(at(5), at(0), seconds(-5)));
  EXPECT_FALSE(anomaly::cool_off_passed(at(5, 1), at(0), seconds(-5)));
}

types::AnomalySpec spec(std::string id, types::DetectorKind kind) {
  types::AnomalySpec s;
  s.id = std::move(id);
  s.kpi_query = "SELECT 1";
  s.detector = kind;
  s.on_anomaly = {types::anomaly::ActionRef::Notify{"ops"}};
  return s;
}

TEST(Registry, RegisterObserveReplaceAndRefuse) {
  Logs logs;
  auto registry = anomaly::create_anomaly_registry(std::make_unique<anomaly::MemoryAnomalySink>());
  registry.register_anomaly_spec(spec("cpu", {types::DetectorKind::ZScore{1.5, 3}}));
  EXPECT_EQ(logs.count("Registering anomaly spec"), 1u);
  for (double x : {10.0, 10.0, 10.0}) EXPECT_FALSE(registry.observe("cpu", at(0), x));
  // The registry hands the fired anomaly to its sink, which stores it paired with the spec id.
  auto a = registry.observe("cpu", at(3), 50);
  ASSERT_TRUE(a);
  auto stored = registry.sink().snapshot_anomalies();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "cpu");
  EXPECT_EQ(stored[0].second, *a);
  EXPECT_EQ(logs.count("Anomaly stored"), 1u);

  EXPECT_FALSE(registry.observe("mem", at(4), 1e9));
  EXPECT_EQ(logs.count("observe() called for unknown spec"), 1u);
  EXPECT_EQ(registry.sink().snapshot_anomalies().size(), 1u);

  // Re-registering restarts from an unarmed detector: the spike that fired
  // before is now within the first samples.
  registry.register_anomaly_spec(spec("cpu", {types::DetectorKind::ZScore{1.5, 3}}));
  EXPECT_FALSE(registry.observe("cpu", at(5), 50));
  // Two "not yet armed" lines came from the first registration; the third comes from the fresh
  // detector.
  EXPECT_EQ(logs.count("ZScore not yet armed"), 3u);

  // An EWMA document with alpha outside [0, 1] is skipped with one ERROR;
  // the registry stays usable and its earlier entry of that id stays.
  registry.register_anomaly_spec(spec("lat", {types::DetectorKind::Ewma{0.5, 2, 2}}));
  registry.register_anomaly_spec(spec("lat", {types::DetectorKind::Ewma{1.5, 2, 2}}));
  registry.register_anomaly_spec(spec("nan", {types::DetectorKind::Ewma{std::nan(""), 2, 2}}));
  EXPECT_EQ(logs.count("anomaly spec skipped: EWMA alpha must be in [0, 1]"), 2u);
  EXPECT_EQ(std::get<types::DetectorKind::Ewma>(registry.spec("lat")->detector.value).alpha, 0.5);
  EXPECT_EQ(registry.spec("nan"), nullptr);
  EXPECT_FALSE(registry.observe("lat", at(0), 1));

  // A callback that throws out of with() leaves the wrapper poisoned, and from then on with()
  // throws AnomalyRegistryPoisoned instead of running the callback.
  anomaly::SharedAnomalyRegistry shared(std::move(registry));
  EXPECT_FALSE(shared.with([](anomaly::AnomalyRegistry& r) { return r.observe("lat", at(1), 1); }));
  EXPECT_THROW(shared.with([](anomaly::AnomalyRegistry&) -> int { throw std::runtime_error("mid-update"); }),
               std::runtime_error);
  EXPECT_TRUE(shared.poisoned());
  EXPECT_THROW(shared.with([](anomaly::AnomalyRegistry& r) { return r.observe("lat", at(2), 1); }),
               anomaly::AnomalyRegistryPoisoned);
}

}  // namespace anomaly_detector_test
