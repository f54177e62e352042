// The runner's two extension points: the proactive gate, which decides
// whether a due proactive job really fires, and push sinks, which receive
// the final outcome of a firing. The server installs no checker, ledger or
// sink; implementations must accept calls from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scheduler/executor.h"
#include "scheduler/job.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::scheduler {

class CheckerError : public types::Error {
 public:
  enum class Kind {
    Backend,  // "checker backend: <text>"
    Invalid,  // "checker invalid: <text>"
  };
  CheckerError(Kind kind, std::string text);
  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  Kind kind_;
  std::string text_;
};

// "ledger backend: <text>"
class LedgerError : public types::Error {
 public:
  explicit LedgerError(std::string text);
  types::Diag diagnostic() const override;

 private:
  std::string text_;
};

class SinkError : public types::Error {
 public:
  enum class Kind {
    DeliveryFailed,  // "delivery failed: <text>"
    InvalidPayload,  // "invalid payload: <text>"
  };
  SinkError(Kind kind, std::string text);
  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  Kind kind_;
  std::string text_;
};

// Looks at a proactive job's check prompt: a reason to fire, or nullopt.
// Throws CheckerError.
class ProactiveChecker {
 public:
  virtual ~ProactiveChecker() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> check(std::string check_prompt, std::string job_id) = 0;
};

// Admits (true) or refuses (false) one firing against the principal's budget
// for the day. Throws LedgerError.
class BudgetLedger {
 public:
  virtual ~BudgetLedger() = default;
  virtual boost::asio::awaitable<bool> try_consume(std::string principal, std::chrono::year_month_day day) = 0;
};

// The final outcome of one firing, built from its last attempt.
struct RunNotification {
  std::string job_id;
  int64_t run_id = 0;
  std::string status;  // "succeeded" or "failed"
  types::Timestamp started_at;
  std::optional<std::string> output;  // absent when the attempt failed or its output is empty
  std::optional<std::string> error;   // the executor's error text when the attempt failed
  std::optional<std::string> proactive_reason;
  bool proactive = false;
  bool operator==(const RunNotification&) const = default;
};

class PushSink {
 public:
  virtual ~PushSink() = default;
  // Compared whole and case-sensitively with the entries of a job's sinks.
  virtual std::string name() const = 0;
  // Throws SinkError.
  virtual boost::asio::awaitable<void> deliver(const RunNotification& notification) = 0;
};

// What the gate decided: fire with the checker's reason, or skip (the
// runner records no run and moves the fire times on).
struct ProactiveDecision {
  std::optional<std::string> fire_reason;  // nullopt: skip
};

// A gate failure (a ledger error, or the refused firing's audit entry not
// appended); the runner returns the text as its Audit error.
class ProactiveGateError : public types::Error {
 public:
  explicit ProactiveGateError(std::string text);
};

struct ProactiveGate {
  std::shared_ptr<ProactiveChecker> checker;  // may be null: every proactive job is skipped
  std::shared_ptr<BudgetLedger> ledger;       // may be null: a firing the checker wants is skipped
  std::shared_ptr<SchedulerAuditAppender> audit;

  // REQUIRES: the job's trigger is Proactive. `payload` is the firing's
  // payload (absent for ticks and fire-now); `now` gives the ledger's day
  // (UTC) and the refused entry's time. Logs under
  // kestrune_scheduler::runner. Throws ProactiveGateError.
  boost::asio::awaitable<ProactiveDecision> decide(const ScheduledJob& job, const std::optional<types::Json>& payload,
                                                   types::Timestamp now) const;
};

// Delivers the notification once to each installed sink whose name the job
// lists, in the installed order; failures are WARN lines only.
boost::asio::awaitable<void> deliver_to_sinks(const std::vector<std::shared_ptr<PushSink>>& sinks,
                                              const std::vector<std::string>& job_sinks,
                                              const RunNotification& notification);

// The UTC calendar day of an instant.
std::chrono::year_month_day utc_day(const types::Timestamp& t);

}  // namespace kestrune::scheduler
