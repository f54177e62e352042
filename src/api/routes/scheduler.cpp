// Scheduler administration: jobs, their compiler, webhook tokens.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_scheduler_routes(Router& router, const AppState&) {
  const std::string what = "scheduler";
  const auto json = PlaceholderBody::Json;
  router.route("/v1/admin/scheduler/webhooks/{route_id}", MethodRouter().post(unavailable(what, json)));
  router.route("/v1/admin/scheduler/jobs/compile", MethodRouter().post(unavailable(what, json)));
  router.route("/v1/admin/scheduler/jobs", MethodRouter().get(unavailable(what)).post(unavailable(what, json)));
  router.route("/v1/admin/scheduler/jobs/{id}/fire-now", MethodRouter().post(unavailable(what)));
  router.route("/v1/admin/scheduler/tokens", MethodRouter().get(unavailable(what)).post(unavailable(what, json)));
  router.route("/v1/admin/scheduler/tokens/{token}", MethodRouter().delete_(unavailable(what)));
}

}  // namespace kestrune::api
