// The anomaly registry: one live detector per registered anomaly document,
// keyed by the document's id, and the sink that keeps every anomaly the
// registry's observe returns.
//
// Sharing: the server holds one SharedAnomalyRegistry; with() runs a call
// under its one mutex. A call that throws while holding it leaves the
// registry poisoned: every later with() throws AnomalyRegistryPoisoned, and
// the callers answer with their own texts.
//
// Log target kestrune_anomaly::registry.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "anomaly/detector.h"
#include "types/error.h"
#include "types/spec_anomaly.h"

namespace kestrune::anomaly {

class AnomalySink {
 public:
  virtual ~AnomalySink() = default;
  // Keeps copies of both.
  virtual void record_anomaly(const std::string& spec_id, const Anomaly& anomaly) = 0;
  // Everything recorded so far, oldest first; the sink is not emptied.
  virtual std::vector<std::pair<std::string, Anomaly>> snapshot_anomalies() const = 0;
};

// In memory for the process's life, unbounded. Not synchronised (the
// registry's lock covers it).
class MemoryAnomalySink final : public AnomalySink {
 public:
  void record_anomaly(const std::string& spec_id, const Anomaly& anomaly) override;
  std::vector<std::pair<std::string, Anomaly>> snapshot_anomalies() const override;

 private:
  std::vector<std::pair<std::string, Anomaly>> recorded_;
};

class AnomalyRegistry {
 public:
  explicit AnomalyRegistry(std::unique_ptr<AnomalySink> sink) : sink_(std::move(sink)) {}

  // Makes `spec` live under its id with a fresh detector, replacing any
  // earlier spec and detector of that id. An EWMA alpha outside [0, 1] (or
  // NaN) is skipped with one ERROR event naming the id; nothing changes.
  void register_anomaly_spec(types::AnomalySpec spec);
  // The id's detector judges the sample; a returned anomaly goes to the
  // sink too. An unknown id: one WARN, nothing.
  std::optional<Anomaly> observe(std::string_view spec_id, const types::Timestamp& ts, double value);

  const AnomalySink& sink() const { return *sink_; }
  const types::AnomalySpec* spec(std::string_view id) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, types::AnomalySpec, Hash, std::equal_to<>> specs_;
  std::unordered_map<std::string, std::unique_ptr<Detector>, Hash, std::equal_to<>> detectors_;
  std::unique_ptr<AnomalySink> sink_;
};

// An empty registry over `sink`.
AnomalyRegistry create_anomaly_registry(std::unique_ptr<AnomalySink> sink);

// Display text "anomaly registry poisoned".
class AnomalyRegistryPoisoned : public types::Error {
 public:
  AnomalyRegistryPoisoned() : types::Error("anomaly registry poisoned") {}
};

class SharedAnomalyRegistry {
 public:
  explicit SharedAnomalyRegistry(AnomalyRegistry registry) : registry_(std::move(registry)) {}

  // Runs fn(registry) under the lock and returns its result. Throws
  // AnomalyRegistryPoisoned once poisoned; what fn throws poisons it and is
  // rethrown.
  template <typename F>
  auto with(F&& fn) -> decltype(fn(std::declval<AnomalyRegistry&>())) {
    std::lock_guard lk(mu_);
    if (poisoned_) throw AnomalyRegistryPoisoned();
    try {
      return fn(registry_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  bool poisoned() const {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  AnomalyRegistry registry_;
};

}  // namespace kestrune::anomaly
