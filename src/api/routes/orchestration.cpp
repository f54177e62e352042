// Expert suggestions and orchestrated team runs.
#include "api/routes.h"
#include "api/routes/orchestrate.h"
#include "api/services/expert_suggestion.h"

namespace kestrune::api {

namespace {

// Adapts handle_orchestrate to the two-argument shape that with_state binds, so the run uses the
// default timings.
async::Task<web::Response> handle_orchestrate_route(AppState state, web::Request request) {
  return handle_orchestrate(std::move(state), std::move(request));
}

}  // namespace

// Each route binds its own copy of the state, and both paths register only POST.
void register_orchestration_routes(web::Router& router, const AppState& state) {
  router.route("/v1/experts/suggest", web::MethodRouter().post(web::with_state(state, &handle_suggest_experts)));
  router.route("/v1/sessions/{id}/orchestrate",
               web::MethodRouter().post(web::with_state(state, &handle_orchestrate_route)));
}

}  // namespace kestrune::api
