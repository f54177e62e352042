/*
 * Turns enforcer verdicts into gate decisions for tool dispatch, in two ways. Both gates call
 * consult, which maps Allow and Deny straight to GateAllow and GateDeny, turns an enforcer
 * exception into a fail-closed deny, and hands back an Escalate's reason. EnforcerGate logs an
 * escalation and lets the call proceed. SuspendingHotlGate instead loads redaction policies, masks
 * the arguments, and persists a pending escalation through the decision registry. It then
 * optionally audits it and returns a GateSuspend carrying the waiter and deadline; build_hotl_gate
 * picks between the two.
 */
#include "hotl/gates.h"

#include <algorithm>

#include <fmt/format.h>

#include "audit/audit_entry.h"
#include "hotl/redaction.h"
#include "log/log.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/time.h"

namespace kestrune::hotl {

namespace asio = boost::asio;
using agent::GateAllow;
using agent::GateDecision;
using agent::GateDeny;

namespace {

constexpr std::string_view kGateLogTarget = "kestrune_core::hotl_bridge";

// The enforcer's verdict as a gate decision, or the reason of an
// escalation the caller must handle.
struct Consulted {
  // Set for Allow, Deny and enforcer failure; left empty only for Escalate, when escalation_reason
  // holds the enforcer's text.
  std::optional<GateDecision> decision;
  std::string escalation_reason;
};

asio::awaitable<Consulted> consult(HotlEnforcer& enforcer, const std::string& scope, double amount) {
  std::exception_ptr failure;
  EnforcerVerdict verdict;
  try {
    verdict = co_await enforcer.enforce(scope, amount);
  } catch (...) {
    // Cancellation is rethrown so the task stops; any other exception is kept and reported below
    // as a deny.
    failure = std::current_exception();
    if (async::is_cancellation(failure)) throw;
  }
  Consulted out;
  if (failure) {
    // Only the first entry of the error chain goes into the log and the reason.
    auto text = types::error_chain(failure).front();
    log::error(kGateLogTarget, "HOTL gate enforcer error — fail-closed deny", {{"scope", scope}, {"error", text}});
    out.decision = GateDeny("HOTL enforcer infrastructure error (fail-closed): " + text);
    co_return out;
  }
  switch (verdict.kind) {
    case EnforcerVerdict::Kind::Allow: out.decision = GateAllow{}; break;
    case EnforcerVerdict::Kind::Deny:
      log::warn(kGateLogTarget, "HOTL gate denied tool dispatch", {{"scope", scope}, {"reason", verdict.reason}});
      out.decision = GateDeny(std::move(verdict.reason));
      break;
    case EnforcerVerdict::Kind::Escalate: out.escalation_reason = std::move(verdict.reason); break;
  }
  co_return out;
}

}  // namespace

// Everything before the first dot, e.g. "tool_call.bash" gives "tool_call"; a scope without a dot
// is its own key.
std::string_view expiry_key(std::string_view scope) { return scope.substr(0, scope.find('.')); }

std::string EnforcerGate::debug() const { return "EnforcerGate { inner: Arc<dyn HotlEnforcer> }"; }

asio::awaitable<GateDecision> EnforcerGate::check_scope(std::string scope, double amount) {
  auto consulted = co_await consult(*inner_, scope, amount);
  // An Escalate carries no decision, so this gate logs it and allows the dispatch.
  if (consulted.decision) co_return std::move(*consulted.decision);
  log::warn(kGateLogTarget, "HOTL gate escalation — proceeding with tool dispatch",
            {{"scope", scope}, {"reason", consulted.escalation_reason}});
  co_return GateAllow{};
}

std::string SuspendingHotlGate::debug() const {
  std::string overrides;
  for (const auto& [k, v] : c_.expiry_overrides) {
    if (!overrides.empty()) overrides += ", ";
    overrides += fmt::format("{}: {}s", types::debug_quote(k), std::chrono::duration<double>(v).count());
  }
  return fmt::format(
      "SuspendingHotlGate {{ inner: Arc<dyn HotlEnforcer>, registry: Arc<DecisionRegistry>, default_expiry: {}s, "
      "expiry_overrides: {{{}}}, redaction_repo: Arc<dyn HotlRedactionRepo>, redaction_required: {}, audit_sink: {} }}",
      std::chrono::duration<double>(c_.default_expiry).count(), overrides, c_.redaction_required,
      c_.audit_sink ? "Some(Arc<dyn HotlAuditSink>)" : "None");
}

asio::awaitable<GateDecision> SuspendingHotlGate::check_scope(std::string scope, double amount) {
  // Scope-only checks go through the tool-call path with null arguments.
  const types::Json none = nullptr;
  co_return co_await check_tool_call(std::move(scope), none, amount);
}

asio::awaitable<GateDecision> SuspendingHotlGate::check_tool_call(std::string scope, const types::Json& arguments,
                                                                  double amount) {
  // Copied before the first await: the caller's value is only borrowed.
  types::Json args = arguments;
  auto consulted = co_await consult(*c_.inner, scope, amount);
  if (consulted.decision) co_return std::move(*consulted.decision);
  co_return co_await suspend(std::move(scope), std::move(args), std::move(consulted.escalation_reason));
}

asio::awaitable<GateDecision> SuspendingHotlGate::suspend(std::string scope, types::Json args, std::string reason) {
  std::vector<storage::RedactionPolicyRecord> policies;
  try {
    // Only StorageError is turned into a deny; any other exception leaves the gate.
    policies = co_await c_.redaction_repo->list_redaction_policies();
  } catch (const storage::StorageError& e) {
    auto text = std::string("failed to load redaction policies: ") + e.what();
    log::error(kGateLogTarget, "HOTL redaction policy load failed — fail-closed deny", {{"scope", scope}, {"error", text}});
    co_return GateDeny("HOTL redaction policy store error (fail-closed): " + text);
  }
  const auto* matching = applicable_redaction_policy(policies, scope);
  std::optional<Uuid> matching_id;
  if (matching) matching_id = matching->id;
  // With redaction_required, an escalation for a scope no policy covers is refused before anything
  // is persisted.
  if (!matching && c_.redaction_required) {
    log::error(kGateLogTarget, "HOTL escalate but redaction_required=true and no matching policy — fail-closed deny",
               {{"scope", scope}});
    co_return GateDeny("redaction policy missing");
  }
  // matching_id is copied above so nothing reads through matching once policies is moved into the
  // redactor.
  types::Json masked = ArgsRedactor(std::move(policies)).redact_tool_args(scope, args);

  Uuid escalation_id = types::random_uuid_bytes();
  auto key = expiry_key(scope);
  auto it = c_.expiry_overrides.find(key);
  // The override for the scope's key, else the default, clamped between zero and
  // kMaxEscalationExpiry; e.g. a negative override becomes zero, so the deadline is now.
  auto expiry = std::clamp<std::chrono::nanoseconds>(it != c_.expiry_overrides.end() ? it->second : c_.default_expiry,
                                                     std::chrono::nanoseconds::zero(), kMaxEscalationExpiry);
  // The steady-clock deadline goes to the registry for waiting, while expires_at on the wall clock
  // is stored and returned, falling back to created_at if the addition fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(expiry);
  auto created_at = types::Timestamp::now();
  auto expires_at = created_at.plus(expiry).value_or(created_at);

  storage::HotlEscalation escalation;
  escalation.id = escalation_id;
  // The escalation id is reused as the session id.
  escalation.session_id = escalation_id;
  escalation.top_level_scope = scope;
  escalation.status = "pending";
  escalation.created_at = created_at;
  storage::HotlPendingRecord pending;
  pending.id = types::random_uuid_bytes();
  pending.escalation_id = escalation_id;
  pending.scope = scope;
  pending.tool = scope;
  // Only the masked arguments are stored in the pending record.
  pending.args_redacted = masked;
  pending.status = "pending";
  pending.expires_at = expires_at;
  pending.created_at = created_at;

  const auto id_text = types::uuid_to_string(escalation_id);
  std::optional<DecisionWaiter> waiter;
  try {
    // A registry failure is the last point that denies; past it, problems such as a failed audit
    // append are only logged.
    waiter.emplace(co_await c_.registry->register_decision_waiter(std::move(escalation), std::move(pending), deadline));
  } catch (const DecisionRegistryError& e) {
    log::error(kGateLogTarget, "HOTL escalate persistence failed — fail-closed deny",
               {{"scope", scope}, {"error", e.display()}, {"escalation_id", id_text}});
    co_return GateDeny(std::string("HOTL escalation persistence error (fail-closed): ") + e.what());
  }
  log::info(kGateLogTarget, "HOTL escalate → suspend; awaiting operator decision",
            {{"scope", scope},
             {"reason", reason},
             {"escalation_id", id_text},
             {"matching_id", matching_id ? types::uuid_to_string(*matching_id) : std::string("None")}});

  // Auditing is optional; the entry records the scope and the matching redaction policy id, or
  // null, stamped with created_at.
  if (c_.audit_sink) {
    audit::AuditEntry entry;
    entry.actor = "system";
    entry.action = "hotl.escalation";
    entry.resource = "escalation:" + id_text;
    entry.details = types::Json::object();
    entry.details["scope"] = scope;
    entry.details["redaction_policy_id"] =
        matching_id ? types::Json(types::uuid_to_string(*matching_id)) : types::Json(nullptr);
    entry.ts = created_at;
    auto appended = co_await c_.audit_sink->append(std::move(entry));
    // An append error is logged and ignored; the escalation already persisted still suspends.
    if (appended.error) {
      log::warn(kGateLogTarget, "HOTL escalation audit append failed — continuing",
                {{"scope", scope}, {"escalation_id", id_text}, {"error", *appended.error}});
    }
  }

  agent::GateSuspend out;
  out.scope = std::move(scope);
  out.redacted_args = std::move(masked);
  // The receiver is moved out of the waiter, and the returned deadline is the one the registry
  // handed back.
  out.waiter = std::move(waiter->receiver);
  out.deadline = waiter->deadline;
  out.escalation_id = id_text;
  out.expires_at = expires_at;
  co_return out;
}

std::shared_ptr<agent::HotlGate> build_hotl_gate(bool suspend_on_escalate, std::shared_ptr<HotlEnforcer> enforcer,
                                                 std::shared_ptr<DecisionRegistry> registry,
                                                 ExpiryOverrides expiry_overrides,
                                                 std::shared_ptr<storage::HotlRedactionRepo> redaction_repo,
                                                 bool redaction_required,
                                                 std::shared_ptr<audit::HotlAuditSink> audit_sink) {
  // Without suspend_on_escalate only the enforcer is kept, and the registry, overrides, redaction
  // repo and audit sink are dropped, so escalations proceed.
  if (!suspend_on_escalate) return std::make_shared<EnforcerGate>(std::move(enforcer));
  SuspendingHotlGate::Config c;
  c.inner = std::move(enforcer);
  c.registry = std::move(registry);
  // The default expiry is always kDefaultEscalationExpiry; only per-key overrides come from the
  // caller.
  c.default_expiry = kDefaultEscalationExpiry;
  c.expiry_overrides = std::move(expiry_overrides);
  c.redaction_repo = std::move(redaction_repo);
  c.redaction_required = redaction_required;
  c.audit_sink = std::move(audit_sink);
  return std::make_shared<SuspendingHotlGate>(std::move(c));
}

}  // namespace kestrune::hotl
