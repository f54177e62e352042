// Serve step 16: AppState, assembled from what steps 7-15 built. The slots'
// own fields come in through their fillers, in the order they were
// recorded. `loops` is set later (step 19); `workspaces` never.
#include "core/serve_steps.h"

namespace kestrune::core {

async::Task<void> assemble_state_step(ServeContext& ctx) {
  agent::AgentConfig config(ctx.agent_settings, ctx.llm, ctx.toolbox);
  ctx.state.emplace(ctx.sessions, ctx.messages, ctx.llm, ctx.toolbox, std::move(config));
  api::AppState& state = *ctx.state;
  state.mcp_servers = ctx.mcp_servers;
  state.owner_auth = ctx.owner_auth;
  state.hotl_audit = ctx.audit_appender;
  state.audit = ctx.audit_appender;
  state.skills_dir = ctx.skills_dir;
  state.watchers = ctx.watchers;
  state.mcp_publish = ctx.mcp_publish;
  for (auto& fill : ctx.state_fillers) fill(state);
  ctx.state_fillers.clear();
  co_return;
}

}  // namespace kestrune::core
