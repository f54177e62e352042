// Serve steps 21-22 (slots): IM gateways.
//
// Filled by the IM capabilities: im_history_step chooses the history store
// (in-process or SQLite, per im.use_in_process_history, with its INFO
// line); im_routes_step builds, per platform whose webhook secret is set
// (Feishu, DingTalk, WeCom, in this order), the provider with a live reply
// sink or the stub (im_gateway::live_sink_or_stub) and its webhook router
// over a copy of *ctx.state, appended to ctx.im_routers. Until then one
// WARN names the platforms whose secret is set.
#include <string>

#include "core/serve_steps.h"
#include "log/log.h"

namespace kestrune::core {

async::Task<void> im_history_step(ServeContext&) { co_return; }

async::Task<void> im_routes_step(ServeContext& ctx) {
  std::string asked;
  for (auto [variable, platform] : {std::pair{"KESTRUNE_IM_FEISHU__VERIFICATION_TOKEN", "feishu"},
                                    std::pair{"KESTRUNE_IM_DINGTALK__APP_SECRET", "dingtalk"},
                                    std::pair{"KESTRUNE_IM_WECOM__TOKEN", "wecom"}}) {
    auto value = ctx.env(variable);
    if (value && !value->empty()) asked += asked.empty() ? platform : std::string(", ") + platform;
  }
  if (!asked.empty()) {
    log::warn("kestrune_core", "serve: IM webhook secrets are set but this build has no IM gateway — no webhook route",
              {{"platforms", asked}});
  }
  co_return;
}

}  // namespace kestrune::core
