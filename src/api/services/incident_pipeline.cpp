/*
 * Moves an incident through analysis and repair with agent turns, keeping its status, records and
 * audit trail in step. analyze_incident sets the incident to Analyzing, runs a read-only analyst
 * turn, and parses its reply into an RCA. It then stores the RCA, moves the incident to
 * AwaitingApproval, and audits the result. Any analysis failure returns the incident to Open
 * through fail_analysis. execute_repair checks that the given RCA is the latest one and moves the
 * incident to Repairing. It runs an executor turn with the full toolbox, stores the repair, and
 * ends in Resolved or Failed. Both error types are mapped to HTTP answers here.
 */
#include "api/services/incident_pipeline.h"

#include <utility>
#include <vector>

#include "api/services/audit_util.h"
#include "api/services/consult.h"
#include "async/cancellation.h"
#include "incidents/rca.h"
#include "log/log.h"
#include "runtime/agent_runtime.h"
#include "types/ids.h"
#include "types/utf8.h"

namespace kestrune::api {

namespace {

constexpr std::string_view kPipelineTarget = "kestrune_api::incident_pipeline";

using incidents::IncidentStatus;
using incidents::IncidentStoreError;

// Runs a store call, reporting its failure as the pipeline's Store error.
template <typename T>
async::Task<T> incident_store_step(async::Task<T> call) {
  // Only IncidentStoreError is wrapped as the Store kind; any other exception passes through
  // unchanged. The error is saved and thrown after the handler so that callers see
  // IncidentPipelineError.
  std::optional<IncidentStoreError> failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(call);
      co_return;
    } else {
      co_return co_await std::move(call);
    }
  } catch (const IncidentStoreError& e) {
    failure = e;
  }
  throw IncidentPipelineError::store(std::move(*failure));
}

// Nothing but white space (Unicode's White_Space).
bool blank_reply(std::string_view text) { return types::trim_unicode_white_space(text).empty(); }

// The turn's outcome, or the runtime error's display text.
struct TurnResult {
  // Empty when the runtime threw; failure then holds the error's display text.
  std::optional<runtime::TurnOutcome> outcome;
  std::string failure;
};

// The turn gets a fresh token that nothing here cancels. Only runtime::RuntimeError becomes a
// failure text; other exceptions propagate.
async::Task<TurnResult> run_incident_turn(agent::AgentConfig config, std::string prompt) {
  std::vector<types::Message> messages;
  messages.push_back(types::Message::user(std::move(prompt)));
  TurnResult result;
  try {
    result.outcome =
        co_await runtime::run_agent_to_outcome(std::move(config), std::move(messages), async::CancellationToken());
  } catch (const runtime::RuntimeError& e) {
    result.failure = e.display();
  }
  co_return result;
}

}  // namespace

// NotFound gives 404 without detail, an illegal transition gives 409 with the display text, an
// invalid argument gives 400 with the bare message, and a backend failure gives 500. The trailing
// return covers a kind value outside the enum.
web::ApiError incident_store_error_to_api_error(const IncidentStoreError& error) {
  switch (error.kind()) {
    case IncidentStoreError::Kind::NotFound:
      return web::ApiError::not_found();
    case IncidentStoreError::Kind::IllegalTransition:
      return web::ApiError::conflict(error.display());
    case IncidentStoreError::Kind::InvalidArgument:
      return web::ApiError::bad_request(error.message());
    case IncidentStoreError::Kind::Backend:
      return web::ApiError::internal("incident store: " + error.message());
  }
  return web::ApiError::internal("incident store: " + error.message());
}

IncidentPipelineError::IncidentPipelineError(Kind kind, std::string display, std::optional<IncidentStoreError> store)
    : Error(std::move(display)), kind_(kind), store_(std::move(store)) {}

// Only this factory fills store_, so store_error() and diagnostic() rely on the kind being Store.
IncidentPipelineError IncidentPipelineError::store(IncidentStoreError error) {
  std::string display = error.display();
  return {Kind::Store, std::move(display), std::move(error)};
}

IncidentPipelineError IncidentPipelineError::analyst_failed(std::string reason) {
  return {Kind::AnalystFailed, "analyst turn failed: " + reason, std::nullopt};
}

IncidentPipelineError IncidentPipelineError::contract_mismatch(std::string reason) {
  return {Kind::ContractMismatch, "analyst reply did not match the RCA contract: " + reason, std::nullopt};
}

IncidentPipelineError IncidentPipelineError::no_rca() {
  return {Kind::NoRca, "incident has no RCA to execute", std::nullopt};
}

IncidentPipelineError IncidentPipelineError::stale_rca(std::string given, std::string latest) {
  return {Kind::StaleRca, "rca_id " + given + " is not the latest RCA (" + latest + ") for this incident",
          std::nullopt};
}

types::Diag IncidentPipelineError::diagnostic() const {
  using types::Diag;
  switch (kind_) {
    case Kind::Store:
      return Diag::tuple("Store", {store_->diagnostic()});
    case Kind::AnalystFailed:
      return Diag::tuple("AnalystFailed", {Diag::text(display())});
    case Kind::ContractMismatch:
      return Diag::tuple("ContractMismatch", {Diag::text(display())});
    case Kind::NoRca:
      // NoRca carries no text: its display is fixed.
      return Diag::tuple("NoRca");
    case Kind::StaleRca:
      return Diag::tuple("StaleRca", {Diag::text(display())});
  }
  return Diag::tuple("Error", {Diag::text(display())});
}

web::ApiError pipeline_error_to_api_error(const IncidentPipelineError& error) {
  switch (error.kind()) {
    case IncidentPipelineError::Kind::Store:
      return incident_store_error_to_api_error(error.store_error());
    case IncidentPipelineError::Kind::AnalystFailed:
    case IncidentPipelineError::Kind::ContractMismatch:
      // Analyst failures are reported as a bad gateway because the upstream agent, not the client,
      // failed.
      return web::ApiError::bad_gateway(error.display());
    case IncidentPipelineError::Kind::NoRca:
    case IncidentPipelineError::Kind::StaleRca:
      return web::ApiError::conflict(error.display());
  }
  return web::ApiError::internal(error.display());
}

// Empty when no incident store is configured. The pipeline holds copies of the agent config and
// the shared store and audit handles.
std::optional<IncidentPipeline> incident_pipeline_from_state(const AppState& state) {
  if (!state.incidents) return std::nullopt;
  return IncidentPipeline{state.agent_config, state.incidents, state.audit};
}

async::Task<void> audit_incident_event(const IncidentPipeline& pipeline, std::string action, std::string resource,
                                       types::Json details) {
  co_await append_audit_best_effort(pipeline.audit, std::move(action), std::move(resource), std::move(details));
}

// First returns the incident to Open. A cancellation is rethrown at once, so nothing is logged or
// audited. Any other revert failure is only logged, and the analysis_failed audit with the reason
// is still written.
async::Task<void> fail_analysis(const IncidentPipeline& pipeline, incidents::IncidentId id, std::string reason) {
  std::optional<std::string> revert_failure;
  try {
    co_await pipeline.incidents->transition_incident(id, IncidentStatus::Open);
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    revert_failure = e.what();
  }
  std::string label = incidents::incident_session_label(id);
  if (revert_failure) {
    log::warn(kPipelineTarget, "incident pipeline: could not revert to open after analysis failure",
              {{"error", *revert_failure}, {"incident_id", types::uuid_to_string(id)}});
  }
  types::Json details = types::Json::object();
  details["reason"] = std::move(reason);
  co_await audit_incident_event(pipeline, "incident.analysis_failed", std::move(label), std::move(details));
}

async::Task<incidents::IncidentRca> analyze_incident(IncidentPipeline pipeline, incidents::IncidentId id) {
  // The transition comes first, so an incident whose status cannot move to Analyzing fails before
  // any agent turn runs. The incident it returns feeds the prompt.
  incidents::Incident incident =
      co_await incident_store_step(pipeline.incidents->transition_incident(id, IncidentStatus::Analyzing));
  std::string label = incidents::incident_session_label(id);

  const agent::AgentConfig& base = pipeline.agent_config;
  // The analyst gets a read-only toolbox. consult_agent_config builds from the full toolbox, so
  // backend and toolbox are set again afterwards.
  std::shared_ptr<const agent::Toolbox> tools = read_only_toolbox(*base.toolbox);
  agent::AgentConfig consult = consult_agent_config(base, *base.toolbox, pipeline.audit, label);
  consult.backend = base.backend;
  consult.toolbox = tools;
  // The session label is shared by the agent session, the RCA's session_id and the audit resource.
  agent::AgentConfig config = runtime::agent_config_for_session(consult, label, std::string("owner"));

  std::string prompt = incidents::analyst_prompt(incident);
  TurnResult turn = co_await run_incident_turn(std::move(config), std::move(prompt));
  std::optional<std::variant<incidents::RcaDraft, std::string>> parsed;
  std::string reason;
  if (!turn.outcome) {
    reason = turn.failure;
  } else if (turn.outcome->stop_reason != agent::StopReason::Completed || blank_reply(turn.outcome->final_text)) {
    reason = "analyst turn stopped without a usable reply (stop_reason: " +
             std::string(agent::to_string(turn.outcome->stop_reason)) + ")";
  } else {
    parsed = incidents::parse_rca_draft(turn.outcome->final_text);
    // A parse error string is a contract mismatch. The incident is reverted before throwing, and
    // the reason is recorded in the audit.
    if (auto* error = std::get_if<std::string>(&*parsed)) {
      std::string text = *error;
      co_await fail_analysis(pipeline, id, text);
      throw IncidentPipelineError::contract_mismatch(std::move(text));
    }
  }
  // parsed is empty exactly when the turn threw or its reply was unusable; reason was set in both
  // branches.
  if (!parsed) {
    co_await fail_analysis(pipeline, id, reason);
    throw IncidentPipelineError::analyst_failed(std::move(reason));
  }

  auto& draft = std::get<incidents::RcaDraft>(*parsed);
  incidents::IncidentRca rca;
  rca.id = types::random_uuid_bytes();
  rca.incident_id = id;
  rca.session_id = label;
  rca.summary = draft.summary;
  rca.root_cause = draft.root_cause;
  // The draft's confidence is turned into the stored score; the full reply is kept as
  // raw_markdown.
  rca.confidence = incidents::confidence_score(draft.confidence);
  rca.action_items = incidents::action_items_to_json(draft.action_items);
  rca.raw_markdown = turn.outcome->final_text;
  rca.created_at = types::Timestamp::now();

  std::optional<IncidentStoreError> insert_failure;
  try {
    co_await pipeline.incidents->insert_rca(rca);
  } catch (const IncidentStoreError& e) {
    insert_failure = e;
  }
  // The store error is held and handled after the catch, where fail_analysis can be awaited. The
  // caller still gets the original store error.
  if (insert_failure) {
    std::string why = "persisting RCA failed: " + insert_failure->display();
    co_await fail_analysis(pipeline, id, std::move(why));
    throw IncidentPipelineError::store(std::move(*insert_failure));
  }

  // Reached only after the RCA is stored; its audit details carry the id, confidence and root
  // cause.
  co_await incident_store_step(pipeline.incidents->transition_incident(id, IncidentStatus::AwaitingApproval));
  types::Json details = types::Json::object();
  details["rca_id"] = types::uuid_to_string(rca.id);
  details["confidence"] = rca.confidence;
  details["root_cause"] = rca.root_cause;
  co_await audit_incident_event(pipeline, "incident.analyzed", label, std::move(details));
  co_return rca;
}

async::Task<incidents::IncidentRepair> execute_repair(IncidentPipeline pipeline, incidents::IncidentId id,
                                                      incidents::IncidentId rca_id) {
  incidents::IncidentHistory history = co_await incident_store_step(pipeline.incidents->incident_history(id));
  // The front RCA of the history is taken as the latest. With no RCAs at all, the stale check is
  // skipped and NoRca is raised further on.
  if (!history.rcas.empty() && history.rcas.front().id != rca_id) {
    throw IncidentPipelineError::stale_rca(types::uuid_to_string(rca_id),
                                           types::uuid_to_string(history.rcas.front().id));
  }
  incidents::Incident incident =
      co_await incident_store_step(pipeline.incidents->transition_incident(id, IncidentStatus::Repairing));
  std::string label = incidents::incident_session_label(id);
  // With no RCA the incident is set to Failed and the repair_failed audit is written; a failure of
  // that transition is ignored.
  if (history.rcas.empty()) {
    try {
      co_await pipeline.incidents->transition_incident(id, IncidentStatus::Failed);
    } catch (const IncidentStoreError&) {
      // The answer is NoRca whatever became of the incident.
    }
    types::Json details = types::Json::object();
    details["reason"] = "no RCA recorded";
    co_await audit_incident_event(pipeline, "incident.repair_failed", label, std::move(details));
    throw IncidentPipelineError::no_rca();
  }
  const incidents::IncidentRca& rca = history.rcas.front();

  // Unlike the analyst, the executor uses the pipeline's own agent config with its full toolbox.
  agent::AgentConfig config = runtime::agent_config_for_session(pipeline.agent_config, label, std::string("owner"));
  std::string prompt = incidents::executor_prompt(incident, rca);
  TurnResult turn = co_await run_incident_turn(std::move(config), std::move(prompt));
  incidents::IncidentRepair repair;
  if (!turn.outcome) {
    repair.ok = false;
    repair.summary = "executor turn failed: " + turn.failure;
  } else {
    const std::string& text = turn.outcome->final_text;
    // ok needs both a Completed stop and a non-blank reply. A non-blank reply from a turn that
    // stopped otherwise is still kept as the summary, with ok false.
    repair.ok = turn.outcome->stop_reason == agent::StopReason::Completed && !blank_reply(text);
    repair.summary = !blank_reply(text) ? text
                                  : "executor produced no report (stop_reason: " +
                                        std::string(agent::to_string(turn.outcome->stop_reason)) + ")";
  }
  repair.id = types::random_uuid_bytes();
  repair.incident_id = id;
  repair.rca_id = rca.id;
  repair.session_id = label;
  repair.created_at = types::Timestamp::now();

  // The repair is stored before the final transition, and its ok flag picks Resolved or Failed and
  // the audit action.
  co_await incident_store_step(pipeline.incidents->insert_repair(repair));
  co_await incident_store_step(
      pipeline.incidents->transition_incident(id, repair.ok ? IncidentStatus::Resolved : IncidentStatus::Failed));
  types::Json details = types::Json::object();
  details["repair_id"] = types::uuid_to_string(repair.id);
  details["rca_id"] = types::uuid_to_string(rca.id);
  details["ok"] = repair.ok;
  std::string action = repair.ok ? "incident.repaired" : "incident.repair_failed";
  co_await audit_incident_event(pipeline, std::move(action), label, std::move(details));
  co_return repair;
}

}  // namespace kestrune::api
