// Expert suggestions and orchestrated team runs.
#include "api/expert_suggestion.h"
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_orchestration_routes(Router& router, const AppState& state) {
  router.route("/v1/experts/suggest", MethodRouter().post(with_state(state, &handle_suggest_experts)));
  router.route("/v1/sessions/{id}/orchestrate",
               MethodRouter().post(unavailable("orchestration", PlaceholderBody::Json)));
}

}  // namespace kestrune::api
