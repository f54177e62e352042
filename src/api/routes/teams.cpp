// Teams and the team attached to a session.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_team_routes(Router& router, const AppState&) {
  const std::string what = "teams";
  const auto json = PlaceholderBody::Json;
  router.route("/v1/teams", MethodRouter().get(unavailable(what)).post(unavailable(what, json)));
  router.route("/v1/teams/{id}",
               MethodRouter().get(unavailable(what)).patch(unavailable(what, json)).delete_(unavailable(what)));
  router.route("/v1/sessions/{id}/team",
               MethodRouter().get(unavailable(what)).put(unavailable(what, json)).delete_(unavailable(what)));
}

}  // namespace kestrune::api
