// On-demand anomaly detection.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_anomaly_routes(Router& router, const AppState&) {
  const std::string what = "anomaly detection";
  router.route("/v1/anomaly/run", MethodRouter().post(unavailable(what)));
  router.route("/v1/anomaly/test", MethodRouter().post(unavailable(what, PlaceholderBody::Json)));
}

}  // namespace kestrune::api
