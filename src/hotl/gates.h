// The HOTL gates the server puts in front of every agent tool call.
//
//   EnforcerGate        the enforcer's verdict: Allow runs, Deny refuses,
//                       Escalate runs with a warning.
//   SuspendingHotlGate  Escalate suspends the call for the owner: the
//                       arguments are masked for display, the escalation
//                       and its pending row are persisted, a waiter and its
//                       expiry timer are armed in the DecisionRegistry, a
//                       "hotl.escalation" audit entry is appended, and the
//                       caller gets GateSuspend with the waiter.
// build_hotl_gate picks one from the `agent.hotl` settings.
//
// Fail-closed: every infrastructure failure on the way (enforcer, redaction
// policies, persistence) is a GateDeny whose reason names it; nothing is
// written before the rows are persisted, and both rows are written or
// neither. Only the audit append may fail without stopping the suspension.
//
// Gates are immutable and shared by every turn; any number of checks may
// run at once. Logs go to kestrune_core::hotl_bridge.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/hotl_gate.h"
#include "audit/audit_sink.h"
#include "hotl/decision_registry.h"
#include "hotl/enforcer.h"
#include "storage/repositories/hotl_redaction_policies.h"

namespace kestrune::hotl {

using ExpiryOverrides = std::map<std::string, std::chrono::nanoseconds, std::less<>>;

// How long an escalation waits when `agent.hotl.expiry` names nothing for
// its scope family.
inline constexpr std::chrono::seconds kDefaultEscalationExpiry{86400};
// Longer expiries are cut to this (the stored instant and the monotonic
// deadline must describe the same moment).
inline constexpr std::chrono::hours kMaxEscalationExpiry{24 * 365 * 100};

// The expiry key of a scope: its text before the first "." (all of it when
// it has none). "tool_call.write_file" -> "tool_call".
std::string_view expiry_key(std::string_view scope);

class EnforcerGate final : public agent::HotlGate {
 public:
  explicit EnforcerGate(std::shared_ptr<HotlEnforcer> inner) : inner_(std::move(inner)) {}

  // EnforcerGate { inner: Arc<dyn HotlEnforcer> }
  std::string debug() const override;
  boost::asio::awaitable<agent::GateDecision> check_scope(std::string scope, double amount) override;

 private:
  std::shared_ptr<HotlEnforcer> inner_;
};

class SuspendingHotlGate final : public agent::HotlGate {
 public:
  struct Config {
    std::shared_ptr<HotlEnforcer> inner;
    std::shared_ptr<DecisionRegistry> registry;
    std::chrono::nanoseconds default_expiry = kDefaultEscalationExpiry;
    ExpiryOverrides expiry_overrides;
    std::shared_ptr<storage::HotlRedactionRepo> redaction_repo;
    bool redaction_required = false;
    std::shared_ptr<audit::HotlAuditSink> audit_sink;  // may be null: no audit
  };
  explicit SuspendingHotlGate(Config config) : c_(std::move(config)) {}

  // SuspendingHotlGate { inner: Arc<dyn HotlEnforcer>, registry: ..., ... }
  std::string debug() const override;
  // check_tool_call with JSON null as the arguments.
  boost::asio::awaitable<agent::GateDecision> check_scope(std::string scope, double amount) override;
  boost::asio::awaitable<agent::GateDecision> check_tool_call(std::string scope, const types::Json& arguments,
                                                              double amount) override;

 private:
  boost::asio::awaitable<agent::GateDecision> suspend(std::string scope, types::Json arguments,
                                                      std::string reason);
  Config c_;
};

// SuspendingHotlGate (default expiry 24 h) when `suspend_on_escalate`, else
// an EnforcerGate over the enforcer alone.
std::shared_ptr<agent::HotlGate> build_hotl_gate(bool suspend_on_escalate, std::shared_ptr<HotlEnforcer> enforcer,
                                                 std::shared_ptr<DecisionRegistry> registry,
                                                 ExpiryOverrides expiry_overrides,
                                                 std::shared_ptr<storage::HotlRedactionRepo> redaction_repo,
                                                 bool redaction_required,
                                                 std::shared_ptr<audit::HotlAuditSink> audit_sink);

}  // namespace kestrune::hotl
