/*
 * Builds consult-mode turns: it parses the mode text, derives a tool box holding only read-only
 * tools, and wraps an agent config's gate in a ConsultGate given those tool names. When a sink is
 * supplied, a ConsultDenialAudit becomes the gate's observer, and each denial it is told of
 * becomes one audit append.
 */
#include "api/services/consult.h"

#include "log/log.h"
#include "types/error.h"

namespace kestrune::api {

std::optional<TurnMode> parse_turn_mode(std::string_view text) {
  if (text == "execute") return TurnMode::Execute;
  if (text == "consult") return TurnMode::Consult;
  return std::nullopt;
}

std::string_view to_string(TurnMode mode) { return mode == TurnMode::Consult ? "consult" : "execute"; }

// Names with no entry in the tool box are skipped, and entries are registered in the order
// read_only_tool_names gives.
std::shared_ptr<const agent::Toolbox> read_only_toolbox(const agent::Toolbox& toolbox) {
  auto out = std::make_shared<agent::Toolbox>();
  for (const auto& name : agent::read_only_tool_names(toolbox)) {
    if (const auto* entry = toolbox.find(name)) out->register_tool(entry->descriptor, entry->client);
  }
  return out;
}

agent::AgentConfig consult_agent_config(const agent::AgentConfig& base, const agent::Toolbox& toolbox,
                                        std::shared_ptr<audit::HotlAuditSink> sink, std::string session_id) {
  agent::AgentConfig out = base;
  std::shared_ptr<agent::ConsultDenialObserver> observer;
  // Without a sink the observer stays null and nothing is audited.
  if (sink) observer = std::make_shared<ConsultDenialAudit>(std::move(sink), std::move(session_id));
  // base.gate stays inside the new gate, so the result keeps whatever base's gate decides as well.
  out.gate = std::make_shared<agent::ConsultGate>(base.gate, agent::read_only_tool_names(toolbox), std::move(observer));
  return out;
}

ConsultDenialAudit::ConsultDenialAudit(std::shared_ptr<audit::HotlAuditSink> sink, std::string session_id)
    : sink_(std::move(sink)), session_id_(std::move(session_id)) {}

std::string ConsultDenialAudit::debug() const {
  return "ConsultDenialAudit { sink: " + sink_->describe() + ", session_id: " + types::debug_quote(session_id_) + " }";
}

asio::awaitable<void> ConsultDenialAudit::tool_denied(std::string tool) {
  // Local copies are taken before the first suspension, so the warning after the append reads the
  // coroutine's own values rather than members of the object.
  auto sink = sink_;
  std::string session_id = session_id_;
  audit::AuditEntry entry;
  entry.ts = types::Timestamp::now();
  entry.tenant_id = std::string(audit::kAuditTenantId);
  entry.actor = "agent";
  entry.action = "consult.denied";
  entry.resource = "tool:" + tool;
  entry.details = types::Json::object();
  entry.details["session_id"] = session_id;
  entry.details["reason"] = std::string(agent::kConsultDenyReason);
  auto result = co_await sink->append(std::move(entry));
  if (!result.ok()) {
    log::warn("kestrune_api::consult", "consult.denied audit append failed — denial still enforced",
              {{"tool_name", tool}, {"session_id", session_id}, {"error", *result.error}});
  }
}

}  // namespace kestrune::api
