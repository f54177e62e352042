// Reading, verifying and exporting the audit log.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_audit_routes(Router& router, const AppState&) {
  const std::string what = "audit log";
  router.route("/v1/admin/audit", MethodRouter().get(unavailable(what)));
  router.route("/v1/admin/audit/verify", MethodRouter().get(unavailable(what)));
  router.route("/v1/audit/exports", MethodRouter().post(unavailable(what, PlaceholderBody::Json)));
}

}  // namespace kestrune::api
