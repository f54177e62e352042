// The gate of one `kestrune acp` prompt turn when coding tools that run
// commands or reach the network are on: every tool call is checked by the
// owner's HOTL enforcer (scope "tool_call.<name>", amount 1.0). Allow runs
// it; Deny refuses with the enforcer's reason; a failing enforcer refuses
// (fail closed); Escalate asks the editor's user with a
// "session/request_permission" request for the turn's session (a fresh
// toolCallId, the tool's name as title, the arguments as raw input, an
// allow-once and a reject-once option). Only a selected allow-once runs the
// call; a rejection, a cancelled or malformed answer, an error, the turn's
// cancellation or the end of input refuse it.
//
// Each question and answer is logged at INFO (target
// kestrune_core::acp_bridge) and appended to the audit chain
// ("hotl.escalation", then "hotl.decision"); a failed append is logged and
// does not change the answer.
#pragma once

#include <memory>
#include <string>

#include "acp/server.h"
#include "agent/hotl_gate.h"
#include "async/cancellation.h"
#include "audit/sqlite_sink.h"
#include "hotl/enforcer.h"

namespace kestrune::core {

inline constexpr std::string_view kAcpAllowOnce = "allow-once";
inline constexpr std::string_view kAcpRejectOnce = "reject-once";

// The params of the permission request for tool `tool` (scope without its
// "tool_call." prefix).
types::Json acp_permission_params(const std::string& session_id, const std::string& tool_call_id,
                                  const std::string& tool, const types::Json& arguments);

// nullopt when `result` selects the allow-once option; else the refusal's
// reason.
std::optional<std::string> acp_permission_refusal(const types::Json& result);

class AcpPermissionGate final : public agent::HotlGate {
 public:
  AcpPermissionGate(std::shared_ptr<hotl::HotlEnforcer> enforcer, std::shared_ptr<acp::AcpClient> client,
                    std::string session_id, async::CancellationToken cancel,
                    std::shared_ptr<const audit::SqliteAuditSink> audit);

  std::string debug() const override { return "AcpPermissionGate"; }
  asio::awaitable<agent::GateDecision> check_scope(std::string scope, double amount) override;
  asio::awaitable<agent::GateDecision> check_tool_call(std::string scope, const types::Json& arguments,
                                                       double amount) override;

 private:
  asio::awaitable<agent::GateDecision> ask_editor(std::string scope, types::Json arguments, std::string reason);
  asio::awaitable<void> record(std::string action, std::string scope, types::Json details);

  std::shared_ptr<hotl::HotlEnforcer> enforcer_;
  std::shared_ptr<acp::AcpClient> client_;
  std::string session_id_;
  async::CancellationToken cancel_;
  std::shared_ptr<const audit::SqliteAuditSink> audit_;
};

}  // namespace kestrune::core
