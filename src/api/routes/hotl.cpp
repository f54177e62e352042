// Human-on-the-loop policies, decisions and pending escalations.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_hotl_routes(Router& router, const AppState&) {
  const std::string what = "HOTL";
  const auto json = PlaceholderBody::Json;
  router.route("/v1/hotl/policies", MethodRouter().get(unavailable(what)).post(unavailable(what, json)));
  router.route("/v1/hotl/policies/{id}", MethodRouter()
                                             .get(unavailable(what))
                                             .put(unavailable(what, json))
                                             .patch(unavailable(what, json))
                                             .delete_(unavailable(what)));
  router.route("/v1/hotl/decisions", MethodRouter().post(unavailable(what, json)));
  router.route("/v1/hotl/pending", MethodRouter().get(unavailable(what)));
}

}  // namespace kestrune::api
