// Recorded outcomes and their summaries.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_outcome_routes(Router& router, const AppState&) {
  const std::string what = "outcomes";
  router.route("/v1/outcomes", MethodRouter().get(unavailable(what)).post(unavailable(what, PlaceholderBody::Json)));
  router.route("/v1/outcomes/summary", MethodRouter().get(unavailable(what)));
  router.route("/v1/outcomes/timeseries", MethodRouter().get(unavailable(what)));
}

}  // namespace kestrune::api
