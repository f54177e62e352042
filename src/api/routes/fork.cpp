// Forking a session at one of its messages.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_fork_routes(Router& router, const AppState&) {
  router.route("/v1/sessions/{id}/fork", MethodRouter().post(unavailable("session fork", PlaceholderBody::Json)));
}

}  // namespace kestrune::api
