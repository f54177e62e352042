// The anomaly detector document: one key performance indicator (a SQL
// query yielding one value), the statistical detector that judges each value,
// how often to sample it and the action attached to an anomaly.
//
// Reading checks shape, types and the range of the two durations only; the
// detector's numbers are checked when a detector is built from them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "types/yaml.h"

namespace kestrune::types {

// The statistical test; tag key "kind" with the tags `z_score` and `ewma`.
struct DetectorKind {
  // No member initialisers: the first alternative must be default
  // constructible while DetectorKind is still incomplete. Value-initialise.
  struct ZScore {
    double sigma_threshold;  // standard deviations beyond which a value is anomalous
    uint64_t min_count;      // observations before the detector is armed
    bool operator==(const ZScore&) const = default;
  };
  struct Ewma {
    double alpha;  // smoothing factor, checked to lie in [0, 1] when built
    double sigma_threshold;
    uint64_t min_count;
    bool operator==(const Ewma&) const = default;
  };
  std::variant<ZScore, Ewma> value;
  bool operator==(const DetectorKind&) const = default;
};

// The field index of a key of the z_score variant: "sigma_threshold" 0,
// "min_count" 1, anything else kZScoreFieldIgnore. Shared with the JSON
// reader of the same record.
inline constexpr size_t kZScoreFieldIgnore = 2;
size_t identify_zscore_field(std::string_view key);

// How often the KPI is sampled; the same shape as the watch's schedule, but a
// type of its own.
struct AnomalySchedule {
  struct Cron {
    std::string expr;
    bool operator==(const Cron&) const = default;
  };
  struct IntervalSecs {
    uint64_t secs = 0;
    bool operator==(const IntervalSecs&) const = default;
  };
  std::variant<Cron, IntervalSecs> value;
  bool operator==(const AnomalySchedule&) const = default;
};

// interval_secs with 3600 seconds.
AnomalySchedule default_anomaly_schedule();

namespace anomaly {

// The action attached to an anomaly; tag key "kind" with the tags
// `wake_session`, `notify` and `webhook`. Carried with the detector document;
// nothing dispatches it.
struct ActionRef {
  struct WakeSession {
    std::string session;
    std::string prompt_template;
    bool operator==(const WakeSession&) const = default;
  };
  struct Notify {
    std::string channel;
    bool operator==(const Notify&) const = default;
  };
  struct Webhook {
    std::string route_id;
    bool operator==(const Webhook&) const = default;
  };
  std::variant<WakeSession, Notify, Webhook> value;
  bool operator==(const ActionRef&) const = default;
};

}  // namespace anomaly

// The durations are whole seconds; their range keeps the milliseconds within
// a signed 64-bit integer.
inline constexpr int64_t kAnomalyDurationMaxSecs = 9223372036854775;  // (2^63 - 1) / 1000

struct AnomalySpec {
  std::string id;         // registry key, part of the job id, the payload's "spec_id"
  std::string kpi_query;  // its first column of the first row is the KPI value
  std::chrono::seconds window{0};    // may be zero or negative
  DetectorKind detector;
  std::chrono::seconds cool_off{0};  // least time between two reported anomalies
  anomaly::ActionRef on_anomaly;
  AnomalySchedule schedule = default_anomaly_schedule();
  bool operator==(const AnomalySpec&) const = default;
};

// Reads an anomaly detector document's text. Throws SpecReadError; pure and
// callable from any thread.
AnomalySpec parse_anomaly_spec_yaml(std::string_view text);

}  // namespace kestrune::types
