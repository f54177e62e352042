/*
 * Decides tool calls for one ACP session turn: the HOTL enforcer's allow or deny is final, and an
 * escalation becomes a session/request_permission request to the editor offering allow-once and
 * reject. Both the escalation and the editor's decision are written to the audit sink, whose
 * failures are only logged. A failing enforcer, no client, a cancelled turn, a failed request, an
 * unreadable answer and any option other than allow-once all deny.
 */
#include "core/acp_permission.h"

#include "async/race.h"
#include "log/log.h"
#include "types/ids.h"

namespace kestrune::core {

namespace {

using types::Json;

constexpr std::string_view kAcpBridgeTarget = "kestrune_core::acp_bridge";
constexpr std::string_view kToolScopePrefix = "tool_call.";

// "tool_call.read_file" gives "read_file"; a scope without the prefix is used whole.
std::string tool_of(const std::string& scope) {
  return scope.rfind(kToolScopePrefix, 0) == 0 ? scope.substr(kToolScopePrefix.size()) : scope;
}

Json option(std::string_view id, std::string_view name, std::string_view kind) {
  return Json{{"optionId", id}, {"name", name}, {"kind", kind}};
}

}  // namespace

Json acp_permission_params(const std::string& session_id, const std::string& tool_call_id, const std::string& tool,
                           const Json& arguments) {
  Json tool_call = Json::object();
  tool_call["toolCallId"] = tool_call_id;
  tool_call["title"] = tool;
  tool_call["rawInput"] = arguments;
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["toolCall"] = std::move(tool_call);
  params["options"] = Json::array({option(kAcpAllowOnce, "Allow once", "allow_once"),
                                   option(kAcpRejectOnce, "Reject", "reject_once")});
  return params;
}

// Only {"outcome": {"outcome": "selected", "optionId": allow-once}} allows; a missing optionId
// compares as null and falls through to "did not allow".
std::optional<std::string> acp_permission_refusal(const Json& result) {
  const Json* outcome = result.is_object() && result.contains("outcome") ? &result["outcome"] : nullptr;
  if (outcome == nullptr || !outcome->is_object() || !outcome->contains("outcome") ||
      !(*outcome)["outcome"].is_string()) {
    return "the editor's answer to the permission request could not be read";
  }
  const std::string kind = (*outcome)["outcome"].get<std::string>();
  if (kind == "cancelled") return "the editor cancelled the permission request";
  if (kind != "selected") return "the editor's answer to the permission request could not be read";
  const Json& id = outcome->contains("optionId") ? (*outcome)["optionId"] : Json(nullptr);
  if (id == Json(kAcpAllowOnce)) return std::nullopt;
  if (id == Json(kAcpRejectOnce)) return "the editor's user rejected the tool call";
  return "the editor's user did not allow the tool call";
}

AcpPermissionGate::AcpPermissionGate(std::shared_ptr<hotl::HotlEnforcer> enforcer,
                                     std::shared_ptr<acp::AcpClient> client, std::string session_id,
                                     async::CancellationToken cancel,
                                     std::shared_ptr<const audit::SqliteAuditSink> audit)
    : enforcer_(std::move(enforcer)),
      client_(std::move(client)),
      session_id_(std::move(session_id)),
      cancel_(std::move(cancel)),
      audit_(std::move(audit)) {}

asio::awaitable<agent::GateDecision> AcpPermissionGate::check_scope(std::string scope, double amount) {
  // No arguments are known here, so the editor would see a null rawInput.
  co_return co_await check_tool_call(std::move(scope), Json(nullptr), amount);
}

asio::awaitable<agent::GateDecision> AcpPermissionGate::check_tool_call(std::string scope, const Json& arguments,
                                                                        double amount) {
  hotl::EnforcerVerdict verdict;
  std::optional<std::string> failure;
  try {
    verdict = co_await enforcer_->enforce(scope, amount);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Fail-closed: any exception from the enforcer denies with its message.
  if (failure) co_return agent::GateDeny("HOTL enforcer failed (fail-closed): " + *failure);
  switch (verdict.kind) {
    case hotl::EnforcerVerdict::Kind::Allow: co_return agent::GateAllow{};
    case hotl::EnforcerVerdict::Kind::Deny: co_return agent::GateDeny(verdict.reason);
    case hotl::EnforcerVerdict::Kind::Escalate: break;
  }
  // ask_editor takes its own copy of the arguments.
  Json copy = arguments;
  co_return co_await ask_editor(std::move(scope), std::move(copy), std::move(verdict.reason));
}

asio::awaitable<agent::GateDecision> AcpPermissionGate::ask_editor(std::string scope, Json arguments,
                                                                   std::string reason) {
  const std::string tool = tool_of(scope);
  // Without a client the call is denied before anything is logged or audited.
  if (!client_) co_return agent::GateDeny("no editor to ask for permission");
  // A fresh id per request, so two escalations in one turn never share a tool call id.
  const std::string tool_call_id = "perm-" + types::new_uuid_v4();
  log::info(kAcpBridgeTarget, "acp: asking the editor's user to allow a tool call",
            {{"session", session_id_}, {"tool", tool}, {"tool_call_id", tool_call_id}, {"reason", reason}});
  Json asked{{"session_id", session_id_}, {"tool_call_id", tool_call_id}, {"reason", reason}};
  // The escalation is recorded before asking, so the audit holds it even when the request never
  // completes.
  co_await record("hotl.escalation", scope, std::move(asked));

  Json params = acp_permission_params(session_id_, tool_call_id, tool, arguments);
  std::optional<std::string> refusal;
  try {
    auto ask = client_->request("session/request_permission", std::move(params));
    std::optional<Json> result = co_await async::until_cancelled(cancel_, std::move(ask));
    // until_cancelled yields no result when the turn's token fires, which counts as a refusal.
    refusal = result ? acp_permission_refusal(*result) : std::optional<std::string>("the turn was cancelled");
  } catch (const std::exception& e) {
    refusal = std::string("the permission request failed: ") + e.what();
  }
  const std::string decision = refusal ? "reject" : "allow";
  log::info(kAcpBridgeTarget, "acp: the editor's answer to a permission request",
            {{"session", session_id_}, {"tool", tool}, {"tool_call_id", tool_call_id}, {"decision", decision}});
  Json details{{"session_id", session_id_}, {"tool_call_id", tool_call_id}, {"decision", decision},
               {"decided_by", "editor"}};
  if (refusal) details["reason"] = *refusal;
  co_await record("hotl.decision", scope, std::move(details));
  if (refusal) co_return agent::GateDeny(*refusal);
  co_return agent::GateAllow{};
}

asio::awaitable<void> AcpPermissionGate::record(std::string action, std::string scope, Json details) {
  // Without a sink nothing is recorded and the decision is unaffected.
  if (!audit_) co_return;
  audit::AuditEntry entry;
  entry.actor = "editor:acp";
  entry.action = action;
  entry.resource = "scope:" + scope;
  entry.details = std::move(details);
  entry.ts = types::Timestamp::now();
  std::optional<std::string> failure;
  try {
    (void)co_await audit_->append_audit_entry(std::move(entry));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The failure is only logged, so auditing never changes what the gate decides.
  if (failure) log::warn(kAcpBridgeTarget, "acp: audit append failed", {{"action", action}, {"error", *failure}});
}

}  // namespace kestrune::core
