// The MCP server endpoint that publishes the boot tool box.
#include "api/routes.h"
#include "api/services/mcp_serve.h"

namespace kestrune::api {

web::Router build_mcp_serve_router(const AppState& state) {
  return mcp_serve_router(McpServeServices{state.toolbox, state.agent_config.gate, state.audit});
}

}  // namespace kestrune::api
