// The outbound MCP registry and the built-in catalogue.
#include "api/routes.h"
#include "api/services/marketplace.h"

namespace kestrune::api {

// Registers three routes that use only GET or POST: the outbound server list, the built-in
// catalogue, and installing a catalogue entry. Each handler is bound to the shared application
// state.
void register_mcp_routes(web::Router& router, const AppState& state) {
  router.route("/v1/mcp/servers", web::MethodRouter().get(web::with_state(state, &get_mcp_servers)));
  router.route("/v1/mcp/marketplace", web::MethodRouter().get(web::with_state(state, &get_mcp_marketplace)));
  router.route("/v1/mcp/marketplace/install",
               web::MethodRouter().post(web::with_state(state, &install_mcp_marketplace)));
}

}  // namespace kestrune::api
