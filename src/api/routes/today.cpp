// The owner's daily digest.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_today_routes(Router& router, const AppState&) {
  router.route("/v1/admin/today", MethodRouter().get(unavailable("daily digest")));
}

}  // namespace kestrune::api
