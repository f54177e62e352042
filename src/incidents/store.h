// The incident store: an interface every incident route and the pipeline
// work through, and its SQLite implementation over the shared pool.
//
// No operation takes a lock or opens a transaction: the partial unique
// index on live (source, external_id) pairs and the compare-and-set status
// updates ("... WHERE id = ? AND status = ?") reconcile concurrent writers.
// Every failure is an IncidentStoreError; the store logs nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "incidents/records.h"
#include "storage/db.h"

namespace kestrune::incidents {

struct UpsertResult {
  Incident incident;
  bool was_duplicate = false;
};

class IncidentStore {
 public:
  virtual ~IncidentStore() = default;

  // Opens a new incident, or refreshes the raw payload, severity and
  // update time of the live incident of the same (source, external_id).
  virtual async::Task<UpsertResult> upsert_incident(NewIncident alert, types::Json raw_payload) = 0;
  virtual async::Task<Incident> get_incident(IncidentId id) = 0;
  // Newest first (created_at, then insertion order).
  virtual async::Task<std::vector<Incident>> list_incidents(std::optional<IncidentStatus> status) = 0;
  // Checks the transition table, then compare-and-sets; a lost race is
  // IllegalTransition from the status now stored.
  virtual async::Task<Incident> transition_incident(IncidentId id, IncidentStatus to) = 0;
  virtual async::Task<void> insert_rca(IncidentRca rca) = 0;
  virtual async::Task<void> insert_repair(IncidentRepair repair) = 0;
  virtual async::Task<IncidentHistory> incident_history(IncidentId id) = 0;
  // analyzing -> open, repairing -> failed, for every incident left so.
  virtual async::Task<std::vector<ReconciledIncident>> recover_stuck_incidents() = 0;
};

class SqliteIncidentStore final : public IncidentStore {
 public:
  // A test seam: awaited by upsert_incident between finding the live twin
  // and refreshing it.
  using AfterLiveLookup = std::function<async::Task<void>(const Incident& twin)>;

  explicit SqliteIncidentStore(storage::StorePool pool, AfterLiveLookup after_live_lookup = nullptr);

  async::Task<UpsertResult> upsert_incident(NewIncident alert, types::Json raw_payload) override;
  async::Task<Incident> get_incident(IncidentId id) override;
  async::Task<std::vector<Incident>> list_incidents(std::optional<IncidentStatus> status) override;
  async::Task<Incident> transition_incident(IncidentId id, IncidentStatus to) override;
  async::Task<void> insert_rca(IncidentRca rca) override;
  async::Task<void> insert_repair(IncidentRepair repair) override;
  async::Task<IncidentHistory> incident_history(IncidentId id) override;
  async::Task<std::vector<ReconciledIncident>> recover_stuck_incidents() override;

 private:
  async::Task<Incident> fetch_incident_by_id(IncidentId id);
  async::Task<std::optional<Incident>> find_live_incident(std::string source, std::string external_id);
  // Nothing when the twin stopped being live before the UPDATE.
  async::Task<std::optional<Incident>> refresh_live_incident(IncidentId id, const NewIncident& alert,
                                                             const types::Json& raw_payload);

  storage::StorePool pool_;
  AfterLiveLookup after_live_lookup_;
};

}  // namespace kestrune::incidents
