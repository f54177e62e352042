// Long-term memory records.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_memory_routes(Router& router, const AppState&) {
  const std::string what = "memory store";
  const auto json = PlaceholderBody::Json;
  router.route("/v1/memories", MethodRouter().get(unavailable(what)).post(unavailable(what, json)));
  router.route("/v1/memories/recall", MethodRouter().post(unavailable(what, json)));
  router.route("/v1/memories/export", MethodRouter().get(unavailable(what)));
  router.route("/v1/memories/import",
               MethodRouter().post(unavailable(what, PlaceholderBody::Text)).body_limit(kMemoryImportBodyLimit));
  router.route("/v1/memories/similar/{id}", MethodRouter().get(unavailable(what)));
  router.route("/v1/memories/{id}",
               MethodRouter().get(unavailable(what)).put(unavailable(what, json)).delete_(unavailable(what)));
}

}  // namespace kestrune::api
