// Evaluation: the suites listing, running a suite, and a regression case cut
// from a stored session. Thin handlers over AppState.eval; every service
// failure answers through eval_error_to_api_error.
#include "api/routes.h"
#include "api/services/eval_service.h"
#include "eval/run_request.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

// The body read as JSON by the frame's rules (415, 400, duplicate keys 422),
// then as the record by `read`, whose refusals are 422 too.
template <typename F>
auto read_record_body(const web::Request& request, F&& read) {
  (void)web::read_json_body(request);
  // The JSON read here only applies the frame's checks and its value is discarded; `read` then
  // parses the raw body text itself, so a JsonError from it becomes the 422 shape refusal below.
  try {
    return read(request.body);
  } catch (const types::JsonError& e) {
    web::reject_json_shape(e.display());
  }
}

// Answers 503 when no eval service is wired; otherwise it returns a reference into the handler's
// own AppState copy, which lives as long as the handler.
const EvalService& service_of(const AppState& state) {
  if (!state.eval) throw web::ApiError::service_unavailable("eval service not wired");
  return *state.eval;
}

// Answers 200 with a JSON array of suite objects in the order list_suites returns them; case_count
// is null when a suite's summary carries no count.
async::Task<web::Response> list_eval_suites(AppState state, web::Request) {
  const EvalService& service = service_of(state);
  std::vector<EvalSuiteSummary> suites;
  try {
    suites = service.list_suites();
  } catch (const EvalServiceError& e) {
    throw eval_error_to_api_error(e);
  }
  types::Json out = types::Json::array();
  for (const auto& s : suites) {
    types::Json item = types::Json::object();
    item["name"] = s.name;
    item["path"] = s.path;
    item["case_count"] = s.case_count ? types::Json(*s.case_count) : types::Json(nullptr);
    out.push_back(std::move(item));
  }
  co_return web::Response::json(200, out);
}

async::Task<web::Response> run_eval(AppState state, web::Request request) {
  // The body is parsed before the service check, so a malformed body is refused even when no eval
  // service is wired.
  eval::RunEvalRequest body = read_record_body(request, eval::parse_run_eval_request);
  const EvalService& service = service_of(state);
  std::optional<eval::EvalReport> report;
  // When failure is set, report stays empty, so the throw below must come before *report is read.
  std::optional<EvalServiceError> failure;
  try {
    report = co_await service.run_suite(std::move(body));
  } catch (const EvalServiceError& e) {
    failure = e;
  }
  if (failure) throw eval_error_to_api_error(*failure);
  // The report is rendered straight to compact JSON text and sent with an application/json content
  // type, rather than built up as a Json value.
  co_return web::Response::text(200, eval::render_eval_report_compact(*report), "application/json");
}

async::Task<web::Response> case_from_session(AppState state, web::Request request) {
  // The request reader yields only the session id text, which is moved into the service call.
  std::string session_id = read_record_body(request, eval::parse_case_from_session_request);
  const EvalService& service = service_of(state);
  std::optional<eval::CaseFromSession> built;
  std::optional<EvalServiceError> failure;
  try {
    built = co_await service.case_from_session(std::move(session_id));
  } catch (const EvalServiceError& e) {
    failure = e;
  }
  if (failure) throw eval_error_to_api_error(*failure);
  // Copies the four parts of the built case into the answer: YAML text, suggested filename, case
  // id and the count of tool invocations.
  types::Json out = types::Json::object();
  out["case_yaml"] = built->case_yaml;
  out["suggested_filename"] = built->suggested_filename;
  out["case_id"] = built->case_id;
  out["tool_invocation_count"] = built->tool_invocation_count;
  co_return web::Response::json(200, out);
}

}  // namespace

// Each handler is bound to its own copy of state through with_state.
void register_eval_routes(web::Router& router, const AppState& state) {
  router.route("/v1/admin/eval/suites", web::MethodRouter().get(web::with_state(state, list_eval_suites)));
  router.route("/v1/admin/eval/run", web::MethodRouter().post(web::with_state(state, run_eval)));
  router.route("/v1/admin/eval/case-from-session", web::MethodRouter().post(web::with_state(state, case_from_session)));
}

}  // namespace kestrune::api
