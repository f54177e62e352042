// The scheduler's engine: one long-lived task fires the due time-triggered
// jobs on a periodic tick and the job that each job event names, one firing
// at a time.
//
// A firing (run_job): the proactive gate for proactive jobs; attempts under
// the job's retry policy, each recorded as a run row and one
// "scheduler.job_run" audit entry; push sinks with the final outcome; the
// job's fire times moved on from the firing's start.
//
// Every field is a read-only shared handle: the runner keeps no state
// between firings, and fire_now may run on another task at the same time as
// the runner's own (two firings of one job then both write fire times, the
// later write winning).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scheduler/events.h"
#include "scheduler/executor.h"
#include "scheduler/job_store.h"
#include "scheduler/proactive.h"
#include "types/error.h"

namespace kestrune::scheduler {

class SchedulerError : public types::Error {
 public:
  enum class Kind {
    Repository,  // "repository: <RepositoryError display>"
    Audit,       // "audit: <text>": audit append failures and the other non-storage failures of a firing
  };
  static SchedulerError repository(const RepositoryError& error);
  static SchedulerError audit(std::string text);

  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  SchedulerError(Kind kind, std::string display, std::exception_ptr cause, std::string text);
  Kind kind_;
  std::string text_;
};

// Waits the given whole seconds between two attempts.
using RetrySleeper = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
// The wall clock (UTC).
using SchedulerClock = std::function<types::Timestamp()>;

struct JobRunnerParts {
  std::vector<std::shared_ptr<PushSink>> sinks;
  std::shared_ptr<JobRepository> jobs;
  std::shared_ptr<JobRunRepository> runs;
  std::shared_ptr<JobExecutor> executor;
  std::shared_ptr<SchedulerAuditAppender> audit;
  uint64_t due_limit = 32;                // rows one tick asks the job store for
  uint64_t max_inline_backoff_secs = 30;  // the longest wait between two attempts that is slept
  std::shared_ptr<ProactiveChecker> proactive_checker;  // may be null
  std::shared_ptr<BudgetLedger> budget_ledger;          // may be null
  // Test seams; the defaults are the system clock and a steady timer.
  SchedulerClock clock;
  RetrySleeper sleeper;
};

// The wait before attempt `attempt` (2 or more) in whole seconds:
// initial × multiplier^(attempt − 2), at most max_backoff, at least 0, the
// fraction dropped (NaN gives 0, values past u64 the largest u64).
uint64_t retry_backoff_secs(const RetryPolicy& policy, uint32_t attempt);

// When the periodic timer next fires, as offsets from its start: one period
// after `due` when the tick was taken within 5 ms of it, else the first
// multiple of the period after `taken` (missed ticks are skipped).
std::chrono::nanoseconds next_tick_offset(std::chrono::nanoseconds period, std::chrono::nanoseconds due,
                                          std::chrono::nanoseconds taken);

class JobRunner : public std::enable_shared_from_this<JobRunner> {
 public:
  explicit JobRunner(JobRunnerParts parts);

  // The runner task's body. With a period (raised to 1 s when below, with a
  // WARN line) the first tick is due at once; events are handled as they
  // come, between ticks, one firing at a time. Returns only when the event
  // stream has ended and no period was given. REQUIRES: runs on a strand (a
  // task started with async::spawn_task); the runner is held by a shared_ptr.
  boost::asio::awaitable<void> run(std::optional<std::chrono::seconds> period, JobEventReceiver events);

  // Fires the due time-triggered jobs (at most due_limit) in the store's
  // order; the first failing firing ends the tick with its error.
  boost::asio::awaitable<void> tick(types::Timestamp now);
  // Fires the job the event names with the event's payload. An unknown or
  // disabled job is dropped with a DEBUG line; the trigger kind is not
  // looked at.
  boost::asio::awaitable<void> fire_event(JobEvent event);
  // Fires the job with this id now, enabled or not, without a payload.
  // A store error (NotFound included) is Repository.
  boost::asio::awaitable<void> fire_now(std::string job_id);
  // One firing; success whatever the attempts' outcome. Throws
  // SchedulerError when it stopped at a storage, audit or timing failure.
  boost::asio::awaitable<void> run_job(ScheduledJob job, std::optional<types::Json> payload);

 private:
  struct Attempt;
  boost::asio::awaitable<void> move_fire_times(const ScheduledJob& job, types::Timestamp start);

  JobRunnerParts p_;
};

}  // namespace kestrune::scheduler
