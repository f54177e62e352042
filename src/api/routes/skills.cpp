// Skill packs and skill proposals.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_skill_routes(Router& router, const AppState&) {
  const std::string what = "skills";
  const auto json = PlaceholderBody::Json;
  router.route("/v1/skills/catalog", MethodRouter().get(unavailable(what)));
  router.route("/v1/skills/installed", MethodRouter().get(unavailable(what)));
  router.route("/v1/skills/install", MethodRouter().post(unavailable(what, json)));
  router.route("/v1/skills/install/{id}", MethodRouter().delete_(unavailable(what)));
  router.route("/v1/admin/skills/rescan", MethodRouter().post(unavailable(what)));
  router.route("/v1/skills/proposals", MethodRouter().get(unavailable(what)));
  router.route("/v1/skills/proposals/{id}/approve", MethodRouter().post(unavailable(what, json)));
  router.route("/v1/skills/proposals/{id}/reject", MethodRouter().post(unavailable(what, json)));
}

}  // namespace kestrune::api
