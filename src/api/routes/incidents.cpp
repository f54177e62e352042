// Incidents: listing, analysis, repairs and reports.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_incident_routes(Router& router, const AppState&) {
  const std::string what = "incidents";
  const auto json = PlaceholderBody::Json;
  router.route("/v1/incidents", MethodRouter().get(unavailable(what)).post(unavailable(what, json)));
  router.route("/v1/incidents/{id}", MethodRouter().get(unavailable(what)));
  router.route("/v1/incidents/{id}/analyze", MethodRouter().post(unavailable(what)));
  router.route("/v1/incidents/{id}/approve-repair", MethodRouter().post(unavailable(what, json)));
  router.route("/v1/incidents/{id}/dismiss", MethodRouter().post(unavailable(what)));
  router.route("/v1/incidents/{id}/report", MethodRouter().get(unavailable(what)));
}

}  // namespace kestrune::api
