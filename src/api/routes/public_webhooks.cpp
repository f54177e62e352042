// The webhooks that check a token header of their own instead of the
// owner's credentials.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_public_webhook_routes(Router& router, const AppState&) {
  const auto json = PlaceholderBody::Json;
  router.route("/v1/scheduler/webhooks/{route_id}", MethodRouter().post(unavailable("scheduler", json)).self_guarded());
  router.route("/v1/incidents/ingest/{source}", MethodRouter().post(unavailable("incidents", json)).self_guarded());
}

}  // namespace kestrune::api
