// The human-on-the-loop gate as the agent sees it: asked before every tool
// call (scope "tool_call.<name>", amount 1.0) and before LLM calls. It allows,
// denies, or suspends the call until an operator decides.
//
// The real gates (policy enforcer, consult gate, allow-all gate) implement
// this interface; an AgentConfig holds an optional shared gate.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/awaitable.h"
#include "async/oneshot.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::agent {

// What an operator (or the expiry) decided about a suspended call.
struct HotlVerdict {
  enum class Kind { Allow, Deny, Timeout };
  Kind kind = Kind::Allow;
  std::string reason;  // only for Deny

  static HotlVerdict allow() { return {Kind::Allow, {}}; }
  static HotlVerdict deny(std::string reason) { return {Kind::Deny, std::move(reason)}; }
  static HotlVerdict timeout() { return {Kind::Timeout, {}}; }
  bool operator==(const HotlVerdict&) const = default;
};

// "allow", "deny" or "timeout".
std::string_view to_string(HotlVerdict::Kind kind);

// The value a decision waiter delivers, at most once.
struct ResolvedDecision {
  std::optional<std::string> decided_by;  // absent for the registry's own expiry
  HotlVerdict verdict;
  types::Timestamp recorded_at;  // when the decision (or expiry) was recorded
};

// The receiving end of a decision registered with the decision registry.
// recv() yields nullopt when the registry dropped the sender without a value.
// The agent only ever waits on it or drops it (when it stops waiting).
using DecisionWaiter = async::OneShotReceiver<ResolvedDecision>;

struct GateAllow {};

struct GateDeny {
  GateDeny() = default;
  explicit GateDeny(std::string r) : reason(std::move(r)) {}
  std::string reason;
};

struct GateSuspend {
  GateSuspend() = default;
  std::string scope;
  types::Json redacted_args;
  DecisionWaiter waiter;
  std::chrono::steady_clock::time_point deadline;
  std::string escalation_id;  // hyphenated UUID text
  // The expiry the gate stored with the escalation (what the pending list
  // shows), when it stored one: the `hotl_pending` event announces the
  // same instant instead of working one out from the deadline.
  std::optional<types::Timestamp> expires_at{};
};

// Move-only (a suspension owns its waiter). Inspect with std::get_if /
// std::visit.
using GateDecision = std::variant<GateAllow, GateDeny, GateSuspend>;

// Held as std::shared_ptr<HotlGate>; shared by every turn and call, so
// implementations are thread-safe.
class HotlGate {
 public:
  virtual ~HotlGate() = default;

  // The gate's diagnostic form, e.g. "AllowAllGate".
  virtual std::string debug() const = 0;

  // Asks whether `scope` may proceed for `amount` (a count or a spend).
  virtual asio::awaitable<GateDecision> check_scope(std::string scope, double amount) = 0;

  // Asks about one tool call. `arguments` is borrowed: it must stay alive
  // until the returned awaitable completes. The shared form asks check_scope
  // with the same scope and amount and, when that suspends, puts a copy of
  // `arguments` into the suspension's redacted_args; gates that redact
  // override it.
  virtual asio::awaitable<GateDecision> check_tool_call(std::string scope, const types::Json& arguments,
                                                        double amount);
};

}  // namespace kestrune::agent
