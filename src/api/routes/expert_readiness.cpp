// Which built-in experts have what they need on this host.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_expert_readiness_routes(Router& router, const AppState&) {
  router.route("/v1/experts", MethodRouter().get(unavailable("expert readiness")));
}

}  // namespace kestrune::api
