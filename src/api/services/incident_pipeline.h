// The incident pipeline: analysis of an open incident into an RCA by a
// consult-mode agent turn (the analyst), and the approved repair by an
// execute-mode turn (the executor), with their audit entries and the
// mapping of their errors onto API answers.
//
// Both phases run inside the request: start_pipeline_call runs a phase in a
// task of its own that the request awaits but does not own, so a client
// that goes away leaves the same rows and audit entries as one that waited.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/config.h"
#include "api/app_state.h"
#include "async/awaitable.h"
#include "audit/audit_sink.h"
#include "incidents/records.h"
#include "incidents/store.h"
#include "types/json.h"
#include "web/error.h"

namespace kestrune::api {

// 404 NotFound, 409 Conflict("illegal status transition: a → b"),
// 400 BadRequest(text), 500 Internal("incident store: " + text).
web::ApiError incident_store_error_to_api_error(const incidents::IncidentStoreError& error);

// Display texts: the store error's own; "analyst turn failed: {}";
// "analyst reply did not match the RCA contract: {}"; "incident has no RCA
// to execute"; "rca_id {} is not the latest RCA ({}) for this incident".
class IncidentPipelineError : public types::Error {
 public:
  enum class Kind { Store, AnalystFailed, ContractMismatch, NoRca, StaleRca };

  static IncidentPipelineError store(incidents::IncidentStoreError error);
  static IncidentPipelineError analyst_failed(std::string reason);
  static IncidentPipelineError contract_mismatch(std::string reason);
  static IncidentPipelineError no_rca();
  static IncidentPipelineError stale_rca(std::string given, std::string latest);

  Kind kind() const noexcept { return kind_; }
  // Kind::Store only.
  const incidents::IncidentStoreError& store_error() const { return *store_; }
  types::Diag diagnostic() const override;

 private:
  IncidentPipelineError(Kind kind, std::string display, std::optional<incidents::IncidentStoreError> store);
  Kind kind_;
  std::optional<incidents::IncidentStoreError> store_;
};

// Store errors as incident_store_error_to_api_error; the analyst's two 502
// (BadGateway); NoRca and StaleRca 409 (Conflict).
web::ApiError pipeline_error_to_api_error(const IncidentPipelineError& error);

struct IncidentPipeline {
  agent::AgentConfig agent_config;
  std::shared_ptr<incidents::IncidentStore> incidents;
  std::shared_ptr<audit::HotlAuditSink> audit;
};

// Empty when the state holds no incident store.
std::optional<IncidentPipeline> incident_pipeline_from_state(const AppState& state);

// open -> analyzing, one consult-mode turn, the RCA stored, then
// awaiting_approval and "incident.analyzed". A failure after the first move
// returns the incident to open ("incident.analysis_failed").
async::Task<incidents::IncidentRca> analyze_incident(IncidentPipeline pipeline, incidents::IncidentId id);

// The newest RCA must be `rca_id`; awaiting_approval -> repairing, one
// execute-mode turn, the repair stored, then resolved or failed with
// "incident.repaired" / "incident.repair_failed".
async::Task<incidents::IncidentRepair> execute_repair(IncidentPipeline pipeline, incidents::IncidentId id,
                                                      incidents::IncidentId rca_id);

// Back to open (a failure is logged), then "incident.analysis_failed"
// {"reason"}. Never fails.
async::Task<void> fail_analysis(const IncidentPipeline& pipeline, incidents::IncidentId id, std::string reason);

async::Task<void> audit_incident_event(const IncidentPipeline& pipeline, std::string action, std::string resource,
                                       types::Json details);

}  // namespace kestrune::api
