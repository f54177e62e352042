// Serve step 12 (slot): human-on-the-loop governance in front of every
// turn, and the base configuration of every turn.
//
// Filled by the HOTL capability: the policy store and enforcer
// (AppState.hotl_policies, .hotl_enforcer), the escalation repository, the
// decision registry with the boot replay of pending waiters (fatal:
// StartupError::decision_replay), the gate chosen by
// agent.hotl.suspend_on_escalate (with the redaction store and
// ctx.audit_appender), its log lines, and ctx.gate. Until then turns run
// ungated and the turn pipeline skips its llm_call check.
#include "core/serve_steps.h"
#include "log/log.h"

namespace kestrune::core {

async::Task<void> hotl_and_agent_step(ServeContext& ctx) {
  // The values of AgentConfig's defaults (temperature 0.2, window 32, 8
  // iterations, no compaction) with the default model and the gate.
  ctx.agent_settings.model = ctx.default_model;
  ctx.agent_settings.gate = ctx.gate;
  co_return;
}

}  // namespace kestrune::core
