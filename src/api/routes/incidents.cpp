// Incidents: listing, manual creation, reading one with its RCAs and
// repairs, analysis, approved repair, the Markdown report and dismissal.
// Every route answers 503 "incident store not configured" without a store;
// store failures go through incident_store_error_to_api_error. Analysis and
// repair run in a task of their own (the request awaits it but does not own
// it), so a client that leaves does not strand the incident mid-way.
#include "api/routes/incidents.h"

#include <utility>
#include <variant>

#include "api/routes.h"
#include "api/services/audit_util.h"
#include "api/services/incident_pipeline.h"
#include "async/task.h"
#include "incidents/normalize.h"
#include "incidents/report.h"
#include "incidents/views.h"
#include "types/ids.h"
#include "types/version.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

using incidents::IncidentStoreError;
using types::Json;

// Returns a shared_ptr copy of the store, or answers 503 with the message every incident route
// shares.
std::shared_ptr<incidents::IncidentStore> require_incident_store(const AppState& state) {
  if (!state.incidents) throw web::ApiError::service_unavailable("incident store not configured");
  return state.incidents;
}

// Runs a store call, answering its failure through the store mapping.
template <typename T>
async::Task<T> incident_store_answer(async::Task<T> call) {
  // The error is copied out of the catch block and thrown after it; on success the co_return
  // inside the try leaves first.
  std::optional<IncidentStoreError> failure;
  try {
    co_return co_await std::move(call);
  } catch (const IncidentStoreError& e) {
    failure = e;
  }
  throw incident_store_error_to_api_error(*failure);
}

// Runs a pipeline phase in a task of its own and waits for it; its errors
// are answered through the pipeline mapping.
template <typename T>
async::Task<T> run_pipeline_phase(async::Task<T> phase) {
  // The phase is spawned on the request's own executor and joined; the request only waits on the
  // handle and does not own the task.
  auto executor = co_await asio::this_coro::executor;
  async::JoinHandle<T> handle = async::spawn_task(executor, std::move(phase));
  std::optional<IncidentPipelineError> failure;
  try {
    co_return co_await handle.join();
  } catch (const IncidentPipelineError& e) {
    failure = e;
  }
  // Reached only when the joined phase threw an IncidentPipelineError.
  throw pipeline_error_to_api_error(*failure);
}

async::Task<web::Response> handle_list_incidents(AppState state, web::Request request) {
  web::QueryParams query(request.query);
  std::optional<std::string> status_text = query.text("status");
  auto store = require_incident_store(state);
  std::optional<incidents::IncidentStatus> status;
  if (status_text) {
    // An unknown status text such as "foo" answers 400 "unknown status: foo"; with no status query
    // the list is unfiltered.
    status = incidents::parse_incident_status(*status_text);
    if (!status) throw web::ApiError::bad_request("unknown status: " + *status_text);
  }
  auto list = co_await incident_store_answer(store->list_incidents(status));
  Json out = Json::array();
  for (const auto& incident : list) out.push_back(incidents::incident_view(incident));
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_create_incident(AppState state, web::Request request) {
  Json body = web::read_json_body(request);
  // The store is checked after the body is read, so malformed JSON is refused first; open_incident
  // checks the store again.
  require_incident_store(state);
  auto outcome = incidents::normalize_manual_alert(body);
  // normalize_manual_alert yields Invalid or Accepted; Invalid answers 400 with its message.
  if (auto* invalid = std::get_if<incidents::Invalid>(&outcome)) {
    throw web::ApiError::bad_request("malformed payload: " + invalid->message);
  }
  incidents::NewIncident alert = std::get<incidents::Accepted>(outcome).incident;
  // The whole request body is handed on as the incident's raw payload.
  co_return co_await open_incident(std::move(state), std::move(alert), std::move(body));
}

async::Task<web::Response> handle_get_incident(AppState state, web::Request request) {
  incidents::IncidentId id = web::uuid_path_param(request, "id");
  auto store = require_incident_store(state);
  // One history read gives the incident with its RCAs and repairs, each listed through its view in
  // the order the store returns them.
  auto history = co_await incident_store_answer(store->incident_history(id));
  Json out = Json::object();
  out["incident"] = incidents::incident_view(history.incident);
  out["rcas"] = Json::array();
  for (const auto& rca : history.rcas) out["rcas"].push_back(incidents::rca_view(rca));
  out["repairs"] = Json::array();
  for (const auto& repair : history.repairs) out["repairs"].push_back(incidents::repair_view(repair));
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_analyze_incident(AppState state, web::Request request) {
  incidents::IncidentId id = web::uuid_path_param(request, "id");
  auto pipeline = incident_pipeline_from_state(state);
  // A missing pipeline answers with the same 503 text as a missing store.
  if (!pipeline) throw web::ApiError::service_unavailable("incident store not configured");
  incidents::IncidentRca rca = co_await run_pipeline_phase(analyze_incident(std::move(*pipeline), id));
  Json out = Json::object();
  out["rca"] = incidents::rca_view(rca);
  // After analysis the status is always reported as "awaiting_approval".
  out["status"] = "awaiting_approval";
  co_return web::Response::json(200, out);
}

// The body's `rca_id`, or nothing when the request declares no content
// type. A body that is not JSON or lacks a UUID `rca_id` is refused by the
// readers (415, 400, 422).
std::optional<incidents::IncidentId> approved_rca_id(const web::Request& request) {
  // With no Content-Type header the body is not read at all, so even a body sent without a type
  // ends in the caller's 400.
  if (!request.headers.get("Content-Type")) return std::nullopt;
  Json body = web::read_json_body(request);
  std::string text = web::JsonBodyFields(body, "ApproveRepairRequest").required_text("rca_id");
  std::string why;
  auto id = types::parse_uuid_text(text, why);
  // An rca_id that is not a UUID is refused as a 422 shape error carrying the parser's reason.
  if (!id) web::reject_json_shape("rca_id: UUID parsing failed: " + why);
  return *id;
}

async::Task<web::Response> handle_approve_repair(AppState state, web::Request request) {
  incidents::IncidentId id = web::uuid_path_param(request, "id");
  // The body is read before the pipeline check, so a malformed body is refused even without a
  // pipeline.
  std::optional<incidents::IncidentId> rca_id = approved_rca_id(request);
  auto pipeline = incident_pipeline_from_state(state);
  if (!pipeline) throw web::ApiError::service_unavailable("incident store not configured");
  if (!rca_id) {
    throw web::ApiError::bad_request(
        "request body must be JSON with `rca_id` \xE2\x80\x94 the RCA this approval was made against");
  }
  incidents::IncidentRepair repair = co_await run_pipeline_phase(execute_repair(std::move(*pipeline), id, *rca_id));
  Json out = Json::object();
  out["repair"] = incidents::repair_view(repair);
  // Both outcomes answer 200; repair.ok picks "resolved" or "failed".
  out["status"] = repair.ok ? "resolved" : "failed";
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_incident_report(AppState state, web::Request request) {
  incidents::IncidentId id = web::uuid_path_param(request, "id");
  auto store = require_incident_store(state);
  auto history = co_await incident_store_answer(store->incident_history(id));
  // The Markdown report is built from the full history and names the running server version.
  co_return web::Response::text(200, incidents::render_incident_report(history, types::kVersion),
                                "text/markdown; charset=utf-8");
}

async::Task<web::Response> handle_dismiss_incident(AppState state, web::Request request) {
  incidents::IncidentId id = web::uuid_path_param(request, "id");
  auto store = require_incident_store(state);
  // The move to Dismissed goes through the store; its failures map through the store mapping
  // before any audit entry is written.
  incidents::Incident incident =
      co_await incident_store_answer(store->transition_incident(id, incidents::IncidentStatus::Dismissed));
  Json details = Json::object();
  details["source"] = incident.source;
  details["external_id"] = incident.external_id;
  std::string resource = incidents::incident_session_label(id);
  // The audit entry names the incident by its session label and records its source and external
  // id.
  co_await append_audit_best_effort(state.audit, "incident.dismissed", std::move(resource), std::move(details));
  co_return web::Response::json(200, incidents::incident_view(incident));
}

}  // namespace

async::Task<web::Response> open_incident(AppState state, incidents::NewIncident alert, Json body) {
  auto store = require_incident_store(state);
  // Upsert either stores a new incident or refreshes a live twin with the same alert, reported by
  // was_duplicate.
  incidents::UpsertResult stored = co_await incident_store_answer(store->upsert_incident(alert, std::move(body)));
  Json out = Json::object();
  out["incident"] = incidents::incident_view(stored.incident);
  out["was_duplicate"] = stored.was_duplicate;
  // A duplicate returns 200 at once and writes no audit entry.
  if (stored.was_duplicate) co_return web::Response::json(200, out);
  const incidents::Incident& incident = stored.incident;
  Json details = Json::object();
  details["source"] = incident.source;
  details["external_id"] = incident.external_id;
  details["title"] = incident.title;
  details["severity"] = std::string(incidents::to_string(incident.severity));
  std::string resource = incidents::incident_session_label(incident.id);
  co_await append_audit_best_effort(state.audit, "incident.open", std::move(resource), std::move(details));
  co_return web::Response::json(201, out);
}

void register_incident_routes(web::Router& router, const AppState& state) {
  router.route("/v1/incidents", web::MethodRouter()
                                    .get(web::with_state(state, &handle_list_incidents))
                                    .post(web::with_state(state, &handle_create_incident)));
  router.route("/v1/incidents/{id}", web::MethodRouter().get(web::with_state(state, &handle_get_incident)));
  router.route("/v1/incidents/{id}/analyze",
               web::MethodRouter().post(web::with_state(state, &handle_analyze_incident)).cancel_on_departure());
  router.route("/v1/incidents/{id}/approve-repair",
               web::MethodRouter().post(web::with_state(state, &handle_approve_repair)).cancel_on_departure());
  router.route("/v1/incidents/{id}/dismiss",
               web::MethodRouter().post(web::with_state(state, &handle_dismiss_incident)));
  router.route("/v1/incidents/{id}/report", web::MethodRouter().get(web::with_state(state, &handle_incident_report)));
}

}  // namespace kestrune::api
