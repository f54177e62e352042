/*
 * Names the verdict kinds and provides the shared tool-call check. That check defers to
 * check_scope and, only when it suspends, copies the borrowed arguments into the suspension.
 */
#include "agent/hotl_gate.h"

#include <utility>

namespace kestrune::agent {

std::string_view to_string(HotlVerdict::Kind kind) {
  switch (kind) {
    case HotlVerdict::Kind::Allow: return "allow";
    case HotlVerdict::Kind::Deny: return "deny";
    case HotlVerdict::Kind::Timeout: return "timeout";
  }
  // Reached only for a value outside the three kinds.
  return "";
}

asio::awaitable<GateDecision> HotlGate::check_tool_call(std::string scope, const types::Json& arguments,
                                                        double amount) {
  GateDecision decision = co_await check_scope(std::move(scope), amount);
  if (auto* suspend = std::get_if<GateSuspend>(&decision)) suspend->redacted_args = arguments;
  co_return decision;
}

}  // namespace kestrune::agent
