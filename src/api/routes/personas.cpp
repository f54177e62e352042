// Personas and the persona attached to a session.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_persona_routes(Router& router, const AppState&) {
  const std::string what = "personas";
  const auto json = PlaceholderBody::Json;
  router.route("/v1/personas", MethodRouter().get(unavailable(what)).post(unavailable(what, json)));
  router.route("/v1/personas/{id}",
               MethodRouter().get(unavailable(what)).patch(unavailable(what, json)).delete_(unavailable(what)));
  router.route("/v1/sessions/{id}/persona",
               MethodRouter().get(unavailable(what)).put(unavailable(what, json)).delete_(unavailable(what)));
}

}  // namespace kestrune::api
