/*
 * Implements the proactive gate's decision, the display texts and diagnostics of the checker,
 * ledger and sink errors, and delivery to push sinks. decide asks the checker first, then the
 * budget ledger for the UTC day of `now`, and on a refusal appends an audit entry. A missing
 * checker or ledger, a checker error or a quiet check all end in a skip decision, while ledger and
 * audit failures are thrown as ProactiveGateError. deliver_to_sinks filters the installed sinks by
 * the names the job lists, and a failed delivery is only logged.
 */
#include "scheduler/proactive.h"

#include <algorithm>

#include "async/awaitable.h"
#include "log/log.h"

namespace kestrune::scheduler {

namespace {

constexpr std::string_view kProactiveLogTarget = "kestrune_scheduler::runner";

// Backend gets the "checker backend: " prefix and every other kind gets "checker invalid: ".
std::string checker_display(CheckerError::Kind kind, const std::string& text) {
  return (kind == CheckerError::Kind::Backend ? "checker backend: " : "checker invalid: ") + text;
}

std::string sink_display(SinkError::Kind kind, const std::string& text) {
  return (kind == SinkError::Kind::DeliveryFailed ? "delivery failed: " : "invalid payload: ") + text;
}

}  // namespace

// The base is initialised before the members, so the prefixed display is built from `text` before
// `text_` takes it over; `text_` keeps the bare text for the diagnostic.
CheckerError::CheckerError(Kind kind, std::string text)
    : types::Error(checker_display(kind, text)), kind_(kind), text_(std::move(text)) {}

types::Diag CheckerError::diagnostic() const {
  return types::Diag::tuple(kind_ == Kind::Backend ? "Backend" : "Invalid", {types::Diag::text(text_)});
}

LedgerError::LedgerError(std::string text) : types::Error("ledger backend: " + text), text_(std::move(text)) {}

types::Diag LedgerError::diagnostic() const {
  return types::Diag::tuple("LedgerError", {types::Diag::text(text_)});
}

SinkError::SinkError(Kind kind, std::string text)
    : types::Error(sink_display(kind, text)), kind_(kind), text_(std::move(text)) {}

types::Diag SinkError::diagnostic() const {
  return types::Diag::tuple(kind_ == Kind::DeliveryFailed ? "DeliveryFailed" : "InvalidPayload",
                            {types::Diag::text(text_)});
}

ProactiveGateError::ProactiveGateError(std::string text) : types::Error(std::move(text)) {}

// Floor division, so an instant before the epoch falls on the earlier day: -1 s gives (-1 - 86399)
// / 86400 = -1, which is 1969-12-31, and 86399 s gives day 0, which is 1970-01-01.
std::chrono::year_month_day utc_day(const types::Timestamp& t) {
  int64_t secs = t.unix_seconds();
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}};
}

boost::asio::awaitable<ProactiveDecision> ProactiveGate::decide(const ScheduledJob& job,
                                                                const std::optional<types::Json>& payload,
                                                                types::Timestamp now) const {
  // Dereferenced without a check: the Proactive-trigger precondition is what makes this pointer
  // non-null.
  const auto& trigger = *job.trigger.get_if<Trigger::Proactive>();
  if (!checker) {
    log::debug(kProactiveLogTarget, "proactive job has no checker installed; skipping", {{"job_id", job.id}});
    co_return ProactiveDecision{};
  }
  std::optional<std::string> reason;
  std::optional<std::string> check_failure;
  // Each failure is recorded and acted on after its try block. This is the shape used throughout,
  // because co_await cannot appear inside a handler.
  try {
    reason = co_await checker->check(trigger.check_prompt, job.id);
  } catch (const CheckerError& e) {
    check_failure = e.display();
  }
  if (check_failure) {
    log::warn(kProactiveLogTarget, "proactive checker errored; skipping tick",
              {{"job_id", job.id}, {"error", *check_failure}});
    co_return ProactiveDecision{};
  }
  // A check that gives no reason returns before the ledger is reached, so quiet ticks consume no
  // budget.
  if (!reason) co_return ProactiveDecision{};
  if (!ledger) {
    log::warn(kProactiveLogTarget, "proactive checker said fire but no budget ledger installed; skipping",
              {{"job_id", job.id}});
    co_return ProactiveDecision{};
  }

  std::optional<bool> admitted;
  std::optional<std::string> failure;
  try {
    // Every proactive firing is charged to the fixed principal "owner" for the UTC day of `now`.
    admitted = co_await ledger->try_consume("owner", utc_day(now));
  } catch (const LedgerError& e) {
    failure = e.display();
  }
  if (failure) throw ProactiveGateError(std::move(*failure));
  // `admitted` is always set at this point, because a ledger error has already been thrown above.
  if (*admitted) co_return ProactiveDecision{std::move(reason)};

  // The firing was refused. The audit entry records budget_exhausted and the checker's reason,
  // plus the payload only when it is present and not JSON null; its time comes from
  // Timestamp::now().
  audit::AuditEntry entry;
  entry.actor = scheduler_identity(job.id);
  entry.action = "scheduler.proactive_denied";
  entry.resource = "job:" + job.id;
  entry.details = types::Json::object();
  entry.details["outcome"] = "budget_exhausted";
  entry.details["proactive_reason"] = *reason;
  if (payload && !payload->is_null()) entry.details["trigger"] = *payload;
  entry.ts = types::Timestamp::now();
  // `failure` is known to be empty here, so it is reused for the append error; cancellation is
  // rethrown unchanged.
  try {
    co_await audit->append(std::move(entry));
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    failure = e.what();
  }
  if (failure) throw ProactiveGateError(std::move(*failure));
  co_return ProactiveDecision{};
}

boost::asio::awaitable<void> deliver_to_sinks(const std::vector<std::shared_ptr<PushSink>>& sinks,
                                              const std::vector<std::string>& job_sinks,
                                              const RunNotification& notification) {
  if (sinks.empty() || job_sinks.empty()) co_return;
  // Delivery follows the installed order, not the job's list. A name the job lists twice still
  // gets one delivery per sink, and two installed sinks with the same name both receive it.
  for (const auto& sink : sinks) {
    std::string name = sink->name();
    if (std::find(job_sinks.begin(), job_sinks.end(), name) == job_sinks.end()) continue;
    std::optional<std::string> failure;
    try {
      co_await sink->deliver(notification);
    } catch (const std::exception& e) {
      if (async::is_cancellation(std::current_exception())) throw;
      // Any other error is logged and the loop goes on to the next sink, so one failing sink never
      // blocks the rest.
      failure = e.what();
    }
    if (failure) log::warn(kProactiveLogTarget, "push sink delivery failed", {{"sink", name}, {"error", *failure}});
  }
}

}  // namespace kestrune::scheduler
