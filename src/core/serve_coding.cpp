// Serve step 10 (slot): governed coding tools. They exist only with an
// audit sink, since coding is offered only governed and audited.
//
// Filled by the coding tools capability: with a sink, read egress then exec,
// build the per-session CodingToolboxFactory (AppState
// .coding_toolbox_factory via ctx.fill_state) and, with a global
// workspace, register its tools into ctx.toolbox, logging as specified.
#include "core/env_switches.h"
#include "core/serve_steps.h"
#include "log/log.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kCodingLogTarget = "kestrune_core";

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
  if (workspace) {
    log::warn(kCodingLogTarget, "serve: KESTRUNE_CODING_WORKSPACE is set but this build has no governed coding tools — agent "
                       "runs without coding tools");
  }
}

}  // namespace kestrune::core
