/*
 * Flags outliers in a stream of timestamped values using one of two detectors. The z-score
 * detector keeps a running mean and variance; the EWMA detector scores each sample against
 * exponentially weighted statistics from before that sample. Both count every sample, stay silent
 * until min_count samples, skip deviations under kEps, fire when the absolute score exceeds the
 * threshold, and suppress firing until cool_off has passed since the last fire. build_detector
 * picks one from a DetectorKind, and debug output is built only when that log level is on.
 */
#include "anomaly/detector.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "log/log.h"

namespace kestrune::anomaly {

namespace {

constexpr std::string_view kDetectorLogTarget = "kestrune_anomaly::detector";

// The events' fields are built only when they will be written: an unarmed
// sample allocates nothing.
bool debug_on() { return log::enabled(kDetectorLogTarget, log::Level::Debug); }

// A double as a debug rendering writes it: shortest round-trip digits, ".0"
// on whole numbers, an exponent only for very large or very small values.
std::string debug_number(double v) {
  // Examples: 3 gives "3.0", 1e20 gives "1e+20", 0.00001 gives "1e-05", 0 gives "0.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  double mag = std::fabs(v);
  bool sci = mag != 0 && (mag >= 1e16 || mag < 1e-4);
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (!sci && out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Only quotes and backslashes are escaped; other characters pass through unchanged.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string debug_string(const Anomaly& a) {
  std::string out = "Anomaly { ts: ";
  out += types::format_rfc3339(a.ts, types::FractionDigits::Auto, types::UtcSuffix::Z);
  out += ", value: " + debug_number(a.value);
  out += ", baseline_mean: " + debug_number(a.baseline_mean);
  out += ", baseline_std: " + debug_number(a.baseline_std);
  out += ", score: " + debug_number(a.score);
  out += ", description: ";
  append_quoted(out, a.description);
  out += " }";
  return out;
}

// Borrows a second when the nanoseconds go negative. Example: last at 10.5s, ts at 40.3s, cool_off
// 30s gives secs 29, nanos 0.8e9, so not passed; exactly 30s later passes.
bool cool_off_passed(const types::Timestamp& last, const types::Timestamp& ts, std::chrono::seconds cool_off) {
  // Exact: the timestamps' range keeps the difference of seconds in int64.
  int64_t secs = ts.unix_seconds() - last.unix_seconds();
  int64_t nanos = int64_t{ts.subsec_nanos()} - int64_t{last.subsec_nanos()};
  if (nanos < 0) {
    --secs;
    nanos += 1000000000;
  }
  if (secs != cool_off.count()) return secs > cool_off.count();
  // After normalisation nanos is never negative, so equal seconds count as passed.
  return nanos >= 0;
}

// ---------------------------------------------------------------------------

ZScoreDetector::ZScoreDetector(double sigma_threshold, uint64_t min_count, std::chrono::seconds cool_off)
    : sigma_threshold_(sigma_threshold), min_count_(min_count), cool_off_(cool_off) {}

// Uses Welford's update, with the mean moved before the deviation is measured, so a sample is part
// of its own baseline. For 1, 2, 3: mean is 2, m2 is 2, and the population sd is sqrt(2/3), about
// 0.816.
std::optional<Anomaly> ZScoreDetector::observe(const types::Timestamp& ts, double x) {
  ++count_;
  const double n = static_cast<double>(count_);
  const double d = x - mean_;
  mean_ += d / n;
  m2_ += d * (x - mean_);
  if (count_ < min_count_) {
    if (debug_on()) log::debug(kDetectorLogTarget, "ZScore not yet armed", {{"count", count_}});
    return std::nullopt;
  }
  const double sd = count_ < 2 ? 0.0 : std::sqrt(m2_ / n);
  // The negated comparison also rejects a NaN sd.
  if (!(sd >= kEps)) return std::nullopt;
  const double z = (x - mean_) / sd;
  if (!(std::fabs(z) > sigma_threshold_)) return std::nullopt;
  // A suppressed fire leaves last_fired_ unchanged, so the cool-off is measured from the last real
  // fire.
  if (last_fired_ && !cool_off_passed(*last_fired_, ts, cool_off_)) return std::nullopt;
  last_fired_ = ts;
  Anomaly a{
      ts,
      x,
      mean_,
      sd,
      z,
      fmt::format("Z-score {:.2f} exceeds threshold {:.2f} (mean={:.4f}, σ={:.4f})", z, sigma_threshold_, mean_, sd)};
  if (debug_on()) log::debug(kDetectorLogTarget, "ZScoreDetector fired", {{"anomaly", debug_string(a)}});
  return a;
}

EwmaDetector::EwmaDetector(double alpha, double sigma_threshold, uint64_t min_count, std::chrono::seconds cool_off)
    : alpha_(alpha), sigma_threshold_(sigma_threshold), min_count_(min_count), cool_off_(cool_off) {
  // The negated range check rejects NaN as well.
  if (!(alpha >= 0.0 && alpha <= 1.0)) throw std::invalid_argument("alpha must be in [0, 1]");
}

// The first sample only seeds the mean with zero variance; it counts toward min_count but can
// never fire.
std::optional<Anomaly> EwmaDetector::observe(const types::Timestamp& ts, double x) {
  ++count_;
  if (!mean_) {
    mean_ = x;
    variance_ = 0.0;
    return std::nullopt;
  }
  // The score uses the mean and sd from before this sample. Example: alpha 0.5, mean 10, variance
  // 4, x 16 gives sd 2 and score 3; the mean becomes 13 and the variance (36·0.5+4)·0.5 = 11.
  const double pm = *mean_;
  const double pv = *variance_;
  const double sd = std::sqrt(pv);
  const double d = x - pm;
  mean_ = pm * (1 - alpha_) + x * alpha_;
  variance_ = (d * d * alpha_ + pv) * (1 - alpha_);
  if (count_ < min_count_) {
    if (debug_on()) log::debug(kDetectorLogTarget, "EWMA not yet armed", {{"count", count_}});
    return std::nullopt;
  }
  if (!(sd >= kEps)) return std::nullopt;
  const double score = d / sd;
  if (!(std::fabs(score) > sigma_threshold_)) return std::nullopt;
  if (last_fired_ && !cool_off_passed(*last_fired_, ts, cool_off_)) return std::nullopt;
  last_fired_ = ts;
  Anomaly a{ts,
            x,
            pm,
            sd,
            score,
            fmt::format("EWMA score {:.2f} exceeds threshold {:.2f} (ewma_mean={:.4f}, ewma_σ={:.4f})", score,
                        sigma_threshold_, pm, sd)};
  if (debug_on()) log::debug(kDetectorLogTarget, "EwmaDetector fired", {{"anomaly", debug_string(a)}});
  return a;
}

std::unique_ptr<Detector> build_detector(const types::DetectorKind& kind, std::chrono::seconds cool_off) {
  if (const auto* z = std::get_if<types::DetectorKind::ZScore>(&kind.value)) {
    return std::make_unique<ZScoreDetector>(z->sigma_threshold, z->min_count, cool_off);
  }
  // Any kind that is not ZScore is read as Ewma.
  const auto& e = std::get<types::DetectorKind::Ewma>(kind.value);
  return std::make_unique<EwmaDetector>(e.alpha, e.sigma_threshold, e.min_count, cool_off);
}

}  // namespace kestrune::anomaly
