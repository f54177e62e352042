// Recurring agent loops.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_loop_routes(Router& router, const AppState&) {
  const std::string what = "loops";
  router.route("/v1/loops", MethodRouter().get(unavailable(what)).post(unavailable(what, PlaceholderBody::Json)));
  router.route("/v1/loops/{id}", MethodRouter().get(unavailable(what)).delete_(unavailable(what)));
  router.route("/v1/loops/{id}/resume", MethodRouter().post(unavailable(what)));
}

}  // namespace kestrune::api
