// Expert suggestions and orchestrated team runs.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_orchestration_routes(Router& router, const AppState&) {
  const std::string what = "orchestration";
  router.route("/v1/experts/suggest", MethodRouter().post(unavailable(what, PlaceholderBody::Json)));
  router.route("/v1/sessions/{id}/orchestrate", MethodRouter().post(unavailable(what, PlaceholderBody::Json)));
}

}  // namespace kestrune::api
