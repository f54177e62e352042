// The HOTL enforcer: for a scope and an amount, may this happen now, must
// it be refused, or must a human look at it?
//
// Scopes name what is gated: "tool_call." followed by a tool's name before
// a tool call (amount 1.0), "llm_call" before an LLM call (amount: what the
// call is expected to cost). Callers: the HOTL gates before every tool call;
// chat turns, loop ticks and orchestrated runs with "llm_call" before they
// call a model.
//
//   auto verdict = co_await enforcer->enforce("llm_call", 1.0);
//   if (verdict.kind == EnforcerVerdict::Kind::Deny) refuse(verdict.reason);
//
// What an Escalate leads to is the caller's choice (the suspending gate
// parks the call for the owner; the other callers treat it as their own
// policy says).
//
// Errors: EnforcerError exists for implementations that report failures;
// SqliteHotlEnforcer never throws one (it answers Deny with a
// "(fail-closed)" reason instead). Callers treat any exception as a
// refusal.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "hotl/policy_store.h"
#include "storage/db.h"
#include "types/error.h"

namespace kestrune::hotl {

struct EnforcerVerdict {
  enum class Kind { Allow, Escalate, Deny };
  Kind kind = Kind::Allow;
  std::string reason;  // empty for Allow

  static EnforcerVerdict allow() { return {Kind::Allow, {}}; }
  static EnforcerVerdict escalate(std::string reason) { return {Kind::Escalate, std::move(reason)}; }
  static EnforcerVerdict deny(std::string reason) { return {Kind::Deny, std::move(reason)}; }
  bool operator==(const EnforcerVerdict&) const = default;
};

// "Allow", "Escalate" or "Deny".
std::string_view to_string(EnforcerVerdict::Kind kind);

// One variant, PolicyStore, carrying the store's error: "policy store: "
// followed by the store error's text; the store error is the cause.
class EnforcerError : public types::Error {
 public:
  explicit EnforcerError(const HotlStoreError& store_error);
  types::Diag diagnostic() const override;

 private:
  types::Diag store_diag_;
};

// Held as std::shared_ptr<HotlEnforcer>; implementations are thread-safe.
class HotlEnforcer {
 public:
  virtual ~HotlEnforcer() = default;
  virtual std::string debug() const = 0;
  virtual boost::asio::awaitable<EnforcerVerdict> enforce(std::string scope, double amount) = 0;
};

// Tool scopes escalated to the owner while they have no policy: the exact
// scopes of the shell, code-running, file-writing and pull-request tools,
// and every scope beginning with "tool_call.execute_" or "tool_call.git_".
// Compared as exact bytes; "tool_call.execute" and "llm_call" are not
// high-risk.
bool is_high_risk_scope(std::string_view scope);

// The enforcer over the store's policies and its usage ledger
// `hotl_usage_log`.
//
// enforce(scope, amount):
//   1. reads the scope's policies (oldest first);
//   2. none: Escalate for a high-risk scope, else Allow; nothing recorded;
//   3. records the occurrence in the ledger before any window is measured,
//      so it counts against every policy;
//   4. per policy, one COUNT/SUM over the scope's ledger rows at or after
//      now - window_seconds (the bound written in the ledger's own
//      "%Y-%m-%dT%H:%M:%SZ" form, so the text comparison is a time one);
//   5. a policy is breached when the count exceeds max_count (negative
//      counts as 0) or the sum exceeds max_usd; equal does not breach.
//      Breach text: "HOTL breach on scope='<scope>': count N > max_count M;
//      cost $S > max_usd $U" (the parts that apply, four decimals), with
//      " → escalate to <target>" for a policy that names one (Escalate),
//      else Deny;
//   6. the first Deny wins; else the first Escalate; else Allow. Every
//      policy is measured even after a breach.
// Every failure is a Deny whose reason ends " (fail-closed)": "policy store
// error: ...", "usage log insert error: ...", "window sum error: ..." (the
// first failing window query ends the check), each logged at error level
// on kestrune_core::hotl_bridge with the field `e`.
//
// Every check of a scope that has policies adds one ledger row, whatever
// the verdict; nothing deletes ledger rows. No lock: concurrent checks of
// one scope may each count the other's row (both can breach; neither can
// be missed).
class SqliteHotlEnforcer final : public HotlEnforcer {
 public:
  SqliteHotlEnforcer(storage::StorePool pool, std::shared_ptr<HotlPolicyStore> policies)
      : pool_(std::move(pool)), policies_(std::move(policies)) {}

  // SqliteHotlEnforcer { pool: StorePool(...), policies: <store's debug> }
  std::string debug() const override;
  boost::asio::awaitable<EnforcerVerdict> enforce(std::string scope, double amount) override;

 private:
  storage::StorePool pool_;
  std::shared_ptr<HotlPolicyStore> policies_;
};

}  // namespace kestrune::hotl
