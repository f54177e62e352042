// Consult mode: a turn that may only read. The agent is offered the
// read-only tools of its tool box, and its gate is wrapped in a ConsultGate
// that refuses every other tool call and records the refusal as
// "consult.denied" in the audit log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/gates.h"
#include "agent/toolbox.h"
#include "audit/audit_sink.h"

namespace kestrune::api {

enum class TurnMode { Execute, Consult };

// "execute" or "consult", exactly; anything else is nothing.
std::optional<TurnMode> parse_turn_mode(std::string_view text);
std::string_view to_string(TurnMode mode);

// A new tool box with the entries of `toolbox` that do not change state
// (descriptors copied, clients shared).
std::shared_ptr<const agent::Toolbox> read_only_toolbox(const agent::Toolbox& toolbox);

// A copy of `base` whose gate is a ConsultGate over base's gate, the
// read-only tools of `toolbox` and, when `sink` is given, a
// ConsultDenialAudit for `session_id`.
agent::AgentConfig consult_agent_config(const agent::AgentConfig& base, const agent::Toolbox& toolbox,
                                        std::shared_ptr<audit::HotlAuditSink> sink, std::string session_id);

// Records each refusal: actor "agent", action "consult.denied", resource
// "tool:<name>", details {"session_id", "reason"}. A failed append logs one
// WARN (target kestrune_api::consult); the refusal stands either way.
class ConsultDenialAudit final : public agent::ConsultDenialObserver {
 public:
  ConsultDenialAudit(std::shared_ptr<audit::HotlAuditSink> sink, std::string session_id);
  // ConsultDenialAudit { sink: <sink>, session_id: "..." }
  std::string debug() const override;
  asio::awaitable<void> tool_denied(std::string tool) override;

 private:
  std::shared_ptr<audit::HotlAuditSink> sink_;
  std::string session_id_;
};

}  // namespace kestrune::api
