/*
 * Keeps one spec and one detector per id in two maps written together, so a spec found by id
 * always has its detector; observe forwards each sample to that detector and copies any anomaly it
 * returns into the sink before handing it back.
 */
#include "anomaly/registry.h"

#include <cmath>

#include "log/log.h"

namespace kestrune::anomaly {

namespace {
constexpr std::string_view kRegistryLogTarget = "kestrune_anomaly::registry";
}  // namespace

void MemoryAnomalySink::record_anomaly(const std::string& spec_id, const Anomaly& anomaly) {
  recorded_.emplace_back(spec_id, anomaly);
}

std::vector<std::pair<std::string, Anomaly>> MemoryAnomalySink::snapshot_anomalies() const { return recorded_; }

AnomalyRegistry create_anomaly_registry(std::unique_ptr<AnomalySink> sink) { return AnomalyRegistry(std::move(sink)); }

void AnomalyRegistry::register_anomaly_spec(types::AnomalySpec spec) {
  log::info(kRegistryLogTarget, "Registering anomaly spec", {{"id", spec.id}});
  if (const auto* e = std::get_if<types::DetectorKind::Ewma>(&spec.detector.value)) {
    // Written as a negated range test so a NaN alpha, for which both comparisons are false, is
    // refused too; checking here keeps build_detector from throwing for that alpha.
    if (!(e->alpha >= 0.0 && e->alpha <= 1.0)) {
      log::error(kRegistryLogTarget, "anomaly spec skipped: EWMA alpha must be in [0, 1]",
                 {{"id", spec.id}, {"alpha", e->alpha}});
      return;
    }
  }
  std::unique_ptr<Detector> detector = build_detector(spec.detector, spec.cool_off);
  // Copied first because `spec` is moved into the map on the next line and its id would then be
  // unusable as the detector's key.
  std::string id = spec.id;
  specs_.insert_or_assign(id, std::move(spec));
  detectors_.insert_or_assign(std::move(id), std::move(detector));
}

std::optional<Anomaly> AnomalyRegistry::observe(std::string_view spec_id, const types::Timestamp& ts, double value) {
  auto it = detectors_.find(spec_id);
  if (it == detectors_.end()) {
    log::warn(kRegistryLogTarget, "observe() called for unknown spec", {{"id", spec_id}});
    return std::nullopt;
  }
  std::optional<Anomaly> found = it->second->observe(ts, value);
  if (!found) return std::nullopt;
  // Passes the map's own key, since the sink takes a std::string and `spec_id` is only a view.
  sink_->record_anomaly(it->first, *found);
  log::debug(kRegistryLogTarget, "Anomaly stored", {{"id", spec_id}, {"score", found->score}});
  return found;
}

const types::AnomalySpec* AnomalyRegistry::spec(std::string_view id) const {
  auto it = specs_.find(id);
  return it == specs_.end() ? nullptr : &it->second;
}

}  // namespace kestrune::anomaly
