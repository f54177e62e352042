// The outbound MCP registry and the built-in catalogue.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

void register_mcp_routes(Router& router, const AppState&) {
  const std::string what = "MCP registry";
  router.route("/v1/mcp/servers", MethodRouter().get(unavailable(what)));
  router.route("/v1/mcp/marketplace", MethodRouter().get(unavailable(what)));
  router.route("/v1/mcp/marketplace/install", MethodRouter().post(unavailable(what, PlaceholderBody::Json)));
}

}  // namespace kestrune::api
