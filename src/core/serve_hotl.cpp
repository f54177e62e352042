// Serve step 12: human-on-the-loop governance in front of every turn, and
// the base configuration of every turn.
//
// The policy store and its enforcer (AppState.hotl_policies,
// .hotl_enforcer), the decision store (.hotl_decisions), the escalation
// repository and the decision registry rebuilt from it (.decision_registry;
// a failing replay stops serve), and the gate `agent.hotl` asks for, over
// the redaction policies and the audit appender of step 9 when there is
// one. The gate goes into every turn's configuration; the registry's timers
// end when the server stops.
#include "core/serve_steps.h"
#include "core/startup_error.h"
#include "hotl/decision_registry.h"
#include "hotl/decision_store.h"
#include "hotl/enforcer.h"
#include "hotl/gates.h"
#include "log/log.h"
#include "storage/repositories/hotl_escalations.h"
#include "storage/repositories/hotl_redaction_policies.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kHotlStepLogTarget = "kestrune_core";

// The per-family expiry settings (saturating; the gate bounds them further).
hotl::ExpiryOverrides hotl_expiry_overrides(const std::map<std::string, settings::Duration>& expiry) {
  hotl::ExpiryOverrides out;
  for (const auto& [family, d] : expiry) out[family] = d.to_chrono();
  return out;
}

}  // namespace

async::Task<void> hotl_and_agent_step(ServeContext& ctx) {
  const storage::StorePool& pool = *ctx.pool;
  auto policies = std::make_shared<hotl::SqliteHotlPolicyStore>(pool);
  auto enforcer = std::make_shared<hotl::SqliteHotlEnforcer>(pool, policies);
  auto decisions = std::make_shared<hotl::SqliteHotlDecisionStore>(pool);
  auto escalations = std::make_shared<storage::SqliteHotlEscalationRepository>(pool);

  std::shared_ptr<hotl::DecisionRegistry> registry;
  try {
    registry = co_await hotl::DecisionRegistry::replay_pending_decisions(ctx.executor, escalations);
  } catch (const hotl::DecisionRegistryError& e) {
    throw StartupError::decision_replay(e.what());
  }
  ctx.on_shutdown.push_back([registry]() -> async::Task<void> {
    registry->shutdown();
    co_return;
  });

  const settings::HotlSettings& hotl_settings = ctx.settings.agent.hotl;
  ctx.gate = hotl::build_hotl_gate(hotl_settings.suspend_on_escalate, enforcer, registry,
                                   hotl_expiry_overrides(hotl_settings.expiry),
                                   std::make_shared<storage::SqliteHotlRedactionRepo>(pool),
                                   hotl_settings.redaction_policy_required, ctx.audit_appender);
  log::info(kHotlStepLogTarget, "serve: HOTL gate selected per agent.hotl.suspend_on_escalate (+ redaction wiring)",
            {{"suspend_on_escalate", hotl_settings.suspend_on_escalate},
             {"redaction_policy_required", hotl_settings.redaction_policy_required}});

  // The values of AgentConfig's defaults (temperature 0.2, window 32, 8
  // iterations, no compaction) with the default model and the gate.
  ctx.agent_settings.model = ctx.default_model;
  ctx.agent_settings.gate = ctx.gate;
  log::info(kHotlStepLogTarget, "serve: agent ReAct loop wired with HOTL gate (scope = tool_call.<name>)");

  ctx.fill_state([policies, enforcer, decisions, registry](api::AppState& s) {
    s.hotl_policies = policies;
    s.hotl_enforcer = enforcer;
    s.hotl_decisions = decisions;
    s.decision_registry = registry;
  });
}

}  // namespace kestrune::core
