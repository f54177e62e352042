// The MCP server endpoint that publishes the boot tool box.
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

Router build_mcp_serve_router(const AppState&) {
  const std::string what = "MCP publishing";
  Router router;
  auto methods = [&] {
    return MethodRouter().get(unavailable(what)).post(unavailable(what)).delete_(unavailable(what));
  };
  router.route("/v1/mcp/serve", methods());
  router.route("/v1/mcp/serve/{*rest}", methods());
  return router;
}

}  // namespace kestrune::api
