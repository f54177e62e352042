/*
 * Decides Allow, Escalate or Deny for a scope and an amount from the scope's policies and a usage
 * ledger in SQLite. enforce first loads the policies, and with none it answers from the high-risk
 * scope list without touching the ledger. Otherwise it computes one window bound per policy, and a
 * single pooled job inserts the usage row and runs one COUNT/SUM per bound, returning figures in
 * policy order. Those figures are compared with each policy's limits and the breaches merged into
 * one verdict; each failure along the way becomes a logged Deny instead of an exception.
 */
#include "hotl/enforcer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "async/awaitable.h"
#include "log/log.h"
#include "types/time.h"

namespace kestrune::hotl {

namespace asio = boost::asio;
using storage::Connection;

namespace {

constexpr std::string_view kTarget = "kestrune_core::hotl_bridge";

// occurred_at is not bound, so the row takes the column's default.
constexpr std::string_view kInsertUsage = "INSERT INTO hotl_usage_log (scope, amount) VALUES (?, ?)";
// Both aggregates are cast to REAL so they read back as the same optional<double>; SUM over no
// rows is NULL, which the reader turns into 0.0.
constexpr std::string_view kWindow =
    "SELECT CAST(COUNT(*) AS REAL), CAST(SUM(amount) AS REAL) FROM hotl_usage_log "
    "WHERE scope = ? AND occurred_at >= ?";

constexpr std::array<std::string_view, 10> kHighRiskExact = {
    "tool_call.bash",        "tool_call.shell",       "tool_call.open_pr",     "tool_call.run_code",
    "tool_call.edit_file",   "tool_call.write_file",  "tool_call.create_file", "tool_call.delete_file",
    "tool_call.apply_patch", "tool_call.run_command",
};
constexpr std::array<std::string_view, 2> kHighRiskPrefixes = {"tool_call.execute_", "tool_call.git_"};

// The figures of one window, index-aligned with the policy list.
struct WindowFigures {
  uint64_t count = 0;
  double sum = 0.0;
};

// What the ledger job found: the figures of every window measured, or the
// step that failed with the database layer's text.
struct LedgerResult {
  // Insert and Window let enforce pick the reason prefix; with None, windows holds one entry per
  // bound.
  enum class Failure { None, Insert, Window };
  Failure failure = Failure::None;
  std::string error;
  std::vector<WindowFigures> windows;
};

// Converts the REAL count back to an integer: absent, zero, negative and NaN give 0 (NaN fails *v
// > 0), values at or above 2^64 saturate to the maximum, and others truncate, e.g. 3.0 gives 3.
uint64_t count_of(std::optional<double> v) {
  if (!v || !(*v > 0)) return 0;  // absent, negative, NaN
  if (*v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(*v);
}

// The bound of a window, in the ledger's own text form.
std::string window_start(const types::Timestamp& now, int32_t window_seconds) {
  // A negative window_seconds puts the bound after now, so that window matches only rows stamped
  // later than the check.
  auto start = now.plus(-std::chrono::seconds(window_seconds));
  // A 32-bit window always fits; the fallback keeps every stored row.
  if (!start) return "0001-01-01T00:00:00Z";
  // Whole seconds with a Z suffix; e.g. now 12:00:30 with a 60-second window gives a bound of
  // 11:59:30.
  return types::format_rfc3339(*start, types::FractionDigits::None, types::UtcSuffix::Z);
}

// Records the occurrence, then measures each policy's window, on one
// connection; the statements are not one transaction.
LedgerResult record_and_measure(Connection& c, const std::string& scope, double amount,
                                const std::vector<std::string>& bounds) {
  LedgerResult out;
  try {
    // An insert failure returns before any window query runs, so Failure::Insert always comes with
    // an empty windows list.
    c.prepare(kInsertUsage).bind_all(scope, amount).execute();
  } catch (const std::exception& e) {
    out.failure = LedgerResult::Failure::Insert;
    out.error = e.what();
    return out;
  }
  try {
    // A statement is prepared for each bound; a failure stops the loop and leaves windows shorter
    // than bounds, which enforce never reads because failure is set.
    for (const auto& bound : bounds) {
      auto st = c.prepare(kWindow);
      st.bind_all(scope, bound);
      st.step_one();
      out.windows.push_back({count_of(st.get<std::optional<double>>(0)), st.get<std::optional<double>>(1).value_or(0.0)});
    }
  } catch (const std::exception& e) {
    out.failure = LedgerResult::Failure::Window;
    out.error = e.what();
  }
  return out;
}

// The breach text of a policy, or nullopt when its limits hold.
std::optional<std::string> breach_of(const HotlPolicy& p, const WindowFigures& w) {
  std::vector<std::string> parts;
  if (p.max_count) {
    // A negative max_count becomes a limit of 0, so any counted occurrence breaches it, while the
    // message still shows the configured value.
    uint64_t limit = *p.max_count < 0 ? 0 : static_cast<uint64_t>(*p.max_count);
    if (w.count > limit) parts.push_back(fmt::format("count {} > max_count {}", w.count, *p.max_count));
  }
  // Strict comparison: with max_usd 5.0 a sum of exactly 5.0 holds and 5.0001 breaches.
  if (p.max_usd && w.sum > *p.max_usd) {
    parts.push_back(fmt::format("cost ${:.4f} > max_usd ${:.4f}", w.sum, *p.max_usd));
  }
  if (parts.empty()) return std::nullopt;
  // Parts join with "; ", count first, e.g. "HOTL breach on scope='llm_call': count 4 > max_count
  // 3; cost $6.0000 > max_usd $5.0000".
  std::string text = fmt::format("HOTL breach on scope='{}': {}", p.scope, parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) text += "; " + parts[i];
  return text;
}

// Logs the raw error under field e, then returns Deny with prefix + error + " (fail-closed)".
EnforcerVerdict fail_closed(std::string_view log_message, std::string_view prefix, const std::string& error) {
  log::error(kTarget, log_message, {{"e", error}});
  return EnforcerVerdict::deny(fmt::format("{}{} (fail-closed)", prefix, error));
}

}  // namespace

std::string_view to_string(EnforcerVerdict::Kind kind) {
  switch (kind) {
    case EnforcerVerdict::Kind::Allow: return "Allow";
    case EnforcerVerdict::Kind::Escalate: return "Escalate";
    case EnforcerVerdict::Kind::Deny: return "Deny";
  }
  // Reached only for a Kind value outside the three enumerators.
  return "Unknown";
}

EnforcerError::EnforcerError(const HotlStoreError& store_error)
    : types::Error("policy store: " + store_error.display(), std::make_exception_ptr(store_error)),
      store_diag_(store_error.diagnostic()) {}

types::Diag EnforcerError::diagnostic() const { return types::Diag::tuple("PolicyStore", {store_diag_}); }

// Checks the exact list first, then the two prefixes, comparing bytes.
bool is_high_risk_scope(std::string_view scope) {
  for (auto s : kHighRiskExact) {
    if (scope == s) return true;
  }
  for (auto p : kHighRiskPrefixes) {
    if (scope.starts_with(p)) return true;
  }
  return false;
}

std::string SqliteHotlEnforcer::debug() const {
  return fmt::format("SqliteHotlEnforcer {{ pool: StorePool({}), policies: {} }}",
                     types::debug_quote(pool_.path().string()), policies_ ? policies_->debug() : "None");
}

asio::awaitable<EnforcerVerdict> SqliteHotlEnforcer::enforce(std::string scope, double amount) {
  std::vector<HotlPolicy> policies;
  try {
    // Only HotlStoreError becomes a Deny here; any other exception, cancellation included,
    // propagates out of enforce.
    policies = co_await policies_->policies_for_scope(scope);
  } catch (const HotlStoreError& e) {
    co_return fail_closed("HOTL policy store error — fail-closed", "policy store error: ", e.display());
  }

  if (policies.empty()) {
    if (is_high_risk_scope(scope)) {
      co_return EnforcerVerdict::escalate(
          fmt::format("no HotL policy for high-risk scope `{}` — escalating for owner approval (fail-closed default; "
                      "declare a policy to change this)",
                      scope));
    }
    co_return EnforcerVerdict::allow();
  }

  // One instant serves every policy, so all windows are measured from the same now.
  auto now = types::Timestamp::now();
  std::vector<std::string> bounds;
  bounds.reserve(policies.size());
  for (const auto& p : policies) bounds.push_back(window_start(now, p.window_seconds));

  LedgerResult ledger;
  try {
    // scope, amount and the moved bounds are captured by value, so the job owns everything it
    // reads.
    auto job = [scope, amount, bounds = std::move(bounds)](Connection& c) {
      return record_and_measure(c, scope, amount, bounds);
    };
    ledger = co_await pool_.run_raw(std::move(job));
  } catch (const std::exception& e) {
    // No connection could be had: nothing was recorded.
    if (async::is_cancellation(std::current_exception())) throw;
    // A pool failure means the job never ran, so it is reported as an insert failure ("usage log
    // insert error").
    ledger.failure = LedgerResult::Failure::Insert;
    ledger.error = e.what();
  }
  switch (ledger.failure) {
    case LedgerResult::Failure::Insert:
      co_return fail_closed("HOTL usage log insert failed — fail-closed", "usage log insert error: ", ledger.error);
    case LedgerResult::Failure::Window:
      co_return fail_closed("HOTL window SUM failed — fail-closed", "window sum error: ", ledger.error);
    case LedgerResult::Failure::None: break;
  }

  std::optional<EnforcerVerdict> merged;
  // ledger.windows[i] pairs with policies[i] because bounds was built in policy order and the job
  // keeps that order.
  for (size_t i = 0; i < policies.size(); ++i) {
    const auto& p = policies[i];
    auto breach = breach_of(p, ledger.windows[i]);
    if (!breach) continue;
    auto candidate = p.escalate_to
                         ? EnforcerVerdict::escalate(fmt::format("{} → escalate to {}", *breach, *p.escalate_to))
                         : EnforcerVerdict::deny(std::move(*breach));
    // The first breach is kept unless it is an Escalate and a later Deny appears; e.g. Escalate,
    // Deny, Deny keeps the first Deny, and two Escalates keep the first.
    if (!merged || (merged->kind == EnforcerVerdict::Kind::Escalate && candidate.kind == EnforcerVerdict::Kind::Deny)) {
      merged = std::move(candidate);
    }
  }
  co_return merged ? std::move(*merged) : EnforcerVerdict::allow();
}

}  // namespace kestrune::hotl
