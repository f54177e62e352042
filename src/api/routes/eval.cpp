// Evaluation suites and runs.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_eval_routes(Router& router, const AppState&) {
  const std::string what = "evaluation";
  router.route("/v1/admin/eval/suites", MethodRouter().get(unavailable(what)));
  router.route("/v1/admin/eval/run", MethodRouter().post(unavailable(what, PlaceholderBody::Json)));
  router.route("/v1/admin/eval/case-from-session", MethodRouter().post(unavailable(what, PlaceholderBody::Json)));
}

}  // namespace kestrune::api
