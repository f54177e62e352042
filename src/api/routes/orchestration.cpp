// Expert suggestions and orchestrated team runs.
#include "api/expert_suggestion.h"
#include "api/orchestrate_route.h"
#include "api/routes.h"

namespace kestrune::api {

namespace {

async::Task<Response> handle_orchestrate_route(AppState state, Request request) {
  return handle_orchestrate(std::move(state), std::move(request));
}

}  // namespace

void register_orchestration_routes(Router& router, const AppState& state) {
  router.route("/v1/experts/suggest", MethodRouter().post(with_state(state, &handle_suggest_experts)));
  router.route("/v1/sessions/{id}/orchestrate", MethodRouter().post(with_state(state, &handle_orchestrate_route)));
}

}  // namespace kestrune::api
