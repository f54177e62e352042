// Streaming anomaly detectors: each judges one (timestamp, value) sample at
// a time against a baseline learnt from the samples before it (the sample
// itself folded in first), keeps a fixed handful of numbers and no history,
// and allocates only for an anomaly it returns.
//
//   ZScoreDetector  running mean and population deviation (Welford)
//   EwmaDetector    exponentially weighted mean and variance
//
// A detector answers nothing until armed (min_count samples; the EWMA one
// also never on its first two), nothing while its deviation is below kEps,
// nothing unless |score| is strictly above the threshold, and nothing within
// `cool_off` of the last anomaly it returned, measured between sample
// timestamps. Not synchronised: one owner per detector.
//
// Log target kestrune_anomaly::detector (DEBUG).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "types/spec_anomaly.h"
#include "types/time.h"

namespace kestrune::anomaly {

// 2^-52, the spacing of doubles at 1.0.
inline constexpr double kEps = 2.220446049250313e-16;

struct Anomaly {
  types::Timestamp ts;
  double value = 0;
  double baseline_mean = 0;
  double baseline_std = 0;
  double score = 0;  // signed, in standard deviations
  std::string description;
  bool operator==(const Anomaly&) const = default;
};

// `Anomaly { ts: 2024-01-01T00:00:00Z, value: 50.0, ..., description: "..." }`
std::string debug_string(const Anomaly& a);

class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Anomaly> observe(const types::Timestamp& ts, double value) = 0;
};

class ZScoreDetector final : public Detector {
 public:
  ZScoreDetector(double sigma_threshold, uint64_t min_count, std::chrono::seconds cool_off);
  std::optional<Anomaly> observe(const types::Timestamp& ts, double value) override;

  uint64_t count() const { return count_; }
  double mean() const { return mean_; }
  double m2() const { return m2_; }

 private:
  double sigma_threshold_;
  uint64_t min_count_;
  std::chrono::seconds cool_off_;
  std::optional<types::Timestamp> last_fired_;
  uint64_t count_ = 0;
  double mean_ = 0;
  double m2_ = 0;
};

class EwmaDetector final : public Detector {
 public:
  // Throws std::invalid_argument unless 0 <= alpha <= 1.
  EwmaDetector(double alpha, double sigma_threshold, uint64_t min_count, std::chrono::seconds cool_off);
  std::optional<Anomaly> observe(const types::Timestamp& ts, double value) override;

  uint64_t count() const { return count_; }
  std::optional<double> mean() const { return mean_; }
  std::optional<double> variance() const { return variance_; }

 private:
  double alpha_;
  double sigma_threshold_;
  uint64_t min_count_;
  std::chrono::seconds cool_off_;
  uint64_t count_ = 0;
  std::optional<double> mean_;
  std::optional<double> variance_;
  std::optional<types::Timestamp> last_fired_;
};

// The detector of `kind` with `cool_off`. Throws std::invalid_argument for an
// EWMA alpha outside [0, 1] (callers that must not fail check first).
std::unique_ptr<Detector> build_detector(const types::DetectorKind& kind, std::chrono::seconds cool_off);

// True when `elapsed` = ts - last (exact seconds and nanoseconds) is at
// least `cool_off`.
bool cool_off_passed(const types::Timestamp& last, const types::Timestamp& ts, std::chrono::seconds cool_off);

}  // namespace kestrune::anomaly
