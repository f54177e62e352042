// Token usage figures.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_usage_routes(Router& router, const AppState&) {
  router.route("/v1/usage", MethodRouter().get(unavailable("usage statistics")));
}

}  // namespace kestrune::api
