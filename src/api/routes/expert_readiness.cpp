// Which built-in experts have what they need on this host.
#include "api/routes.h"
#include "api/services/expert_readiness.h"

namespace kestrune::api {

void register_expert_readiness_routes(web::Router& router, const AppState& state) {
  router.route("/v1/experts", web::MethodRouter().get(web::with_state(state, &handle_list_experts)));
}

}  // namespace kestrune::api
