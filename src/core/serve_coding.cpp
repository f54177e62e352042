// Serve step 10: governed coding tools. They exist only with an audit sink,
// since coding is offered only governed and audited. With a sink: the
// egress and exec switches, the per-session tool box factory
// (AppState.coding_toolbox_factory) and, with a global workspace, its tools
// in the boot tool box (ctx.toolbox). A global workspace that cannot be
// registered leaves the server without any coding tools.
#include <string>

#include "coding/bridge.h"
#include "core/env_switches.h"
#include "core/serve_steps.h"
#include "log/log.h"
#include "types/error_text.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kCodingLogTarget = "kestrune_core";

void install_factory(ServeContext& ctx, std::optional<std::filesystem::path> global_workspace, bool egress,
                     bool exec) {
  std::shared_ptr<coding::CodingToolboxFactory> factory = std::make_shared<coding::GovernedToolboxFactory>(
      std::move(global_workspace), ctx.audit_sink, agent::Toolbox{}, egress, exec, coding::ExecutionLimits{});
  ctx.fill_state([factory](api::AppState& s) { s.coding_toolbox_factory = factory; });
}

}  // namespace

async::Task<void> coding_tools_step(ServeContext& ctx) {
  const auto workspace = coding_workspace_from_env();
  if (!ctx.audit_sink) {
    if (workspace) {
      log::info(kCodingLogTarget,
                "serve: coding workspace set but audit signing key unset — coding tools NOT registered (no "
                "ungoverned coding)");
    } else {
      log::info(kCodingLogTarget,
                "serve: coding tools disabled — set an audit signing key to enable governed coding (then a session "
                "working_dir or KESTRUNE_CODING_WORKSPACE activates it)");
    }
    co_return;
  }
  const bool egress = coding_egress_allowed();
  const bool exec = coding_exec_allowed();
  if (!workspace) {
    log::info(kCodingLogTarget,
              "serve: coding tools enabled per-session — set a session working_dir to activate governed coding (no "
              "global workspace; boot toolbox carries none)",
              {{"egress", egress}, {"exec", exec}});
    install_factory(ctx, std::nullopt, egress, exec);
    co_return;
  }

  std::optional<agent::Toolbox> tools;
  std::exception_ptr failure;
  try {
    tools = co_await coding::register_coding_tools(*workspace, ctx.audit_sink, egress, exec);
  } catch (...) {
    failure = std::current_exception();
  }
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  if (failure) {
    log::warn(kCodingLogTarget, "serve: failed to build coding toolbox — agent runs without coding tools",
              {{"error", types::error_chain_text(failure)}});
    co_return;
  }
  log::info(kCodingLogTarget, "serve: governed coding tools registered into the agent toolbox",
            {{"workspace", workspace->string()}, {"tools", tools->size()}, {"egress", egress}, {"exec", exec}});
  ctx.toolbox = std::make_shared<const agent::Toolbox>(std::move(*tools));
  install_factory(ctx, workspace, egress, exec);
}

}  // namespace kestrune::core
