/*
 * Implements the job runner: a loop that waits on trigger events and a periodic tick, and the
 * firing procedure shared by ticks, events and fire-now. run races the event receiver against a
 * steady timer; tick fetches due jobs from the store and fires them one after another. run_job
 * checks cron expressions, passes proactive jobs through the gate, and runs up to max_attempts
 * attempts, each stored as a run row, updated and audited. It then notifies sinks from the last
 * attempt and moves the fire times. Store errors become SchedulerError Repository; gate, timing
 * and audit failures become SchedulerError Audit.
 */
#include "scheduler/runner.h"

#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/awaitable.h"
#include "log/log.h"
#include "scheduler/cron.h"
#include "scheduler/timing.h"
#include "scheduler/translate_error.h"

namespace kestrune::scheduler {

namespace {

// Same target as the proactive gate's log lines, so gate and runner messages appear under one
// name.
constexpr std::string_view kRunnerTarget = "kestrune_scheduler::runner";

types::Timestamp system_now() { return types::Timestamp::now(); }

// The default sleeper. It suspends only this coroutine on a steady timer of the current executor.
boost::asio::awaitable<void> timer_sleep(std::chrono::seconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs a store call; its RepositoryError becomes SchedulerError Repository.
template <typename T>
boost::asio::awaitable<T> store_call(boost::asio::awaitable<T> call) {
  return translate_error<RepositoryError>(std::move(call), &SchedulerError::repository);
}

// The error text of a failed execution; cancellation is not a failure and
// goes on.
std::string failure_text(const std::exception_ptr& e) {
  // Rethrown only to read what(); an exception not derived from std::exception gives "unknown
  // error".
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

SchedulerError::SchedulerError(Kind kind, std::string display, std::exception_ptr cause, std::string text)
    : types::Error(std::move(display), std::move(cause)), kind_(kind), text_(std::move(text)) {}

// The display gets a "repository: " prefix over the store error's full display, e.g. "repository:
// not found: j1". The cause holds the RepositoryError, and the text is its display, prefix
// included.
SchedulerError SchedulerError::repository(const RepositoryError& error) {
  return SchedulerError(Kind::Repository, "repository: " + error.display(), std::make_exception_ptr(error),
                        error.display());
}

// Audit errors have no cause; the display is the text prefixed with "audit: ".
SchedulerError SchedulerError::audit(std::string text) {
  std::string display = "audit: " + text;
  return SchedulerError(Kind::Audit, std::move(display), nullptr, std::move(text));
}

types::Diag SchedulerError::diagnostic() const {
  return types::Diag::tuple(kind_ == Kind::Repository ? "Repository" : "Audit", {types::Diag::text(text_)});
}

// The exponent is attempt - 2, so attempt 2 waits exactly the initial backoff. With initial 5,
// multiplier 2 and max 60, attempt 4 gives 5 * 2^2 = 20 and attempt 6 gives 80, capped to 60. NaN
// (e.g. a zero initial times an overflowed power) gives 0.
uint64_t retry_backoff_secs(const RetryPolicy& policy, uint32_t attempt) {
  double w = static_cast<double>(policy.initial_backoff_secs) *
             std::pow(policy.multiplier, static_cast<double>(attempt) - 2.0);
  if (std::isnan(w)) return 0;
  w = std::min(w, static_cast<double>(policy.max_backoff_secs));
  w = std::max(w, 0.0);
  // A maximum of UINT64_MAX converts to the double 2^64, so the clamped value can reach 2^64,
  // which does not fit the cast; it saturates instead.
  if (w >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(w);
}

std::chrono::nanoseconds next_tick_offset(std::chrono::nanoseconds period, std::chrono::nanoseconds due,
                                          std::chrono::nanoseconds taken) {
  if (taken - due <= std::chrono::milliseconds(5)) return due + period;
  return (taken / period + 1) * period;
}

// Parts without a clock or sleeper fall back to the wall clock and the steady-timer sleep.
JobRunner::JobRunner(JobRunnerParts parts) : p_(std::move(parts)) {
  if (!p_.clock) p_.clock = system_now;
  if (!p_.sleeper) p_.sleeper = timer_sleep;
}

// ---------------------------------------------------------------------------
// The task's loop

boost::asio::awaitable<void> JobRunner::run(std::optional<std::chrono::seconds> period, JobEventReceiver events) {
  namespace ex = boost::asio::experimental;
  // Holding a shared pointer keeps the runner alive across every suspension of this loop.
  // shared_from_this requires that the runner is already owned by a shared_ptr.
  auto self = shared_from_this();
  if (period && *period < std::chrono::seconds(1)) {
    log::warn(kRunnerTarget, "scheduler tick period below one second; ticking every second",
              {{"period_secs", period->count()}});
    period = std::chrono::seconds(1);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // Tick deadlines are steady-clock offsets from `start`, so wall-clock jumps do not move them. A
  // `next_due` of 0 makes the first tick fire at once.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds next_due{0};  // offset of the next tick from `start`
  boost::asio::steady_timer timer(executor);
  bool events_open = true;

  for (;;) {
    // The loop returns only once the event stream has ended and there is no period.
    if (!events_open && !period) co_return;
    std::optional<JobEvent> event;
    bool stream_ended = false;
    bool tick_ready = false;

    if (period) timer.expires_at(start + next_due);
    if (events_open && period) {
      auto receive = events.recv();
      // The receive runs as its own coroutine so the parallel group can cancel it when the timer
      // wins. A cancelled receive reports a cancellation, which is ignored; any other receive
      // error leaves run.
      auto receive_op = boost::asio::co_spawn(executor, std::move(receive), boost::asio::deferred);
      auto timer_op = timer.async_wait(boost::asio::deferred);
      auto group = ex::make_parallel_group(std::move(receive_op), std::move(timer_op));
      auto [order, receive_error, received, timer_error] =
          co_await group.async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
      (void)order;
      // Both sides may have completed: take both, so nothing is lost.
      if (!receive_error) {
        if (received) {
          event = std::move(received);
        } else {
          stream_ended = true;
        }
      } else if (!async::is_cancellation(receive_error)) {
        std::rethrow_exception(receive_error);
      }
      // A timer cancelled because the event won means no tick this round. `next_due` is unchanged,
      // so the timer is re-armed at the same deadline on the next pass.
      tick_ready = !timer_error;
    } else if (events_open) {
      auto received = co_await events.recv();
      if (received) {
        event = std::move(received);
      } else {
        stream_ended = true;
      }
    } else {
      // Ticks only: the stream has ended but a period is set.
      co_await timer.async_wait(boost::asio::use_awaitable);
      tick_ready = true;
    }

    // An event is handled before a tick that became ready in the same round.
    if (event) {
      std::optional<std::string> failure;
      try {
        co_await self->fire_event(std::move(*event));
      } catch (const std::exception& e) {
        // The loop outlives every firing: anything but cancellation is logged.
        if (async::is_cancellation(std::current_exception())) throw;
        failure = e.what();
      }
      if (failure) log::error(kRunnerTarget, "fire_event failed", {{"error", *failure}});
    }
    if (stream_ended) events_open = false;
    if (tick_ready) {
      // The next deadline is computed before the tick runs, so a slow tick cannot push the grid
      // later than `next_tick_offset` allows.
      auto taken = std::chrono::steady_clock::now() - start;
      next_due = next_tick_offset(*period, next_due, taken);
      std::optional<std::string> failure;
      try {
        co_await self->tick(p_.clock());
      } catch (const std::exception& e) {
        if (async::is_cancellation(std::current_exception())) throw;
        failure = e.what();
      }
      if (failure) log::error(kRunnerTarget, "tick failed", {{"error", *failure}});
    }
  }
}

boost::asio::awaitable<void> JobRunner::tick(types::Timestamp now) {
  // Due jobs run one at a time with no payload. An error from any run_job ends the tick there; the
  // loop logs it and the remaining jobs wait for the next tick.
  auto due_call = p_.jobs->due(now, p_.due_limit);
  auto due = co_await store_call(std::move(due_call));
  for (auto& job : due) co_await run_job(std::move(job), std::nullopt);
}

boost::asio::awaitable<void> JobRunner::fire_event(JobEvent event) {
  std::optional<ScheduledJob> job;
  std::optional<SchedulerError> failure;
  try {
    // NotFound means the event names no job and is only logged at debug level; any other store
    // error is rethrown as Repository.
    job.emplace(co_await p_.jobs->get(event.job_id));
  } catch (const RepositoryError& e) {
    if (e.kind() != RepositoryError::Kind::NotFound) failure.emplace(SchedulerError::repository(e));
  }
  if (failure) throw std::move(*failure);
  if (!job) {
    log::debug(kRunnerTarget, "trigger event for unknown job", {{"job_id", event.job_id}});
    co_return;
  }
  if (!job->enabled) {
    log::debug(kRunnerTarget, "trigger event for disabled job; skipping", {{"job_id", event.job_id}});
    co_return;
  }
  co_await run_job(std::move(*job), std::move(event.payload));
}

// Unlike events, fire-now does not check `enabled`, and a missing job surfaces as a Repository
// NotFound.
boost::asio::awaitable<void> JobRunner::fire_now(std::string job_id) {
  auto get_call = p_.jobs->get(std::move(job_id));
  auto job = co_await store_call(std::move(get_call));
  co_await run_job(std::move(job), std::nullopt);
}

// ---------------------------------------------------------------------------
// One firing

// Step 5: the next fire time from the firing's start. A time-triggered job
// with no further fire time is turned off (one WARN line) instead of being
// left due at every tick.
boost::asio::awaitable<void> JobRunner::move_fire_times(const ScheduledJob& job, types::Timestamp start) {
  std::optional<types::Timestamp> next;
  std::optional<std::string> timing_failure;
  try {
    // The next fire time is counted from the firing's start, not from when the attempts ended; a
    // TriggerError becomes an Audit error.
    next = next_fire_after(job.trigger, start);
  } catch (const TriggerError& e) {
    timing_failure = e.display();
  }
  if (timing_failure) throw SchedulerError::audit(std::move(*timing_failure));
  if (job.trigger.is_time_based() && !next) {
    auto disable_call = p_.jobs->disable(job.id, start);
    co_await store_call(std::move(disable_call));
    log::warn(kRunnerTarget, "scheduled job has no further fire time; disabled", {{"job_id", job.id}});
    co_return;
  }
  // Jobs that are not time-based may have no next time; their `next_fire_at` is stored as NULL
  // instead.
  auto times_call = p_.jobs->set_fire_times(job.id, start, next);
  co_await store_call(std::move(times_call));
}

// One attempt: its stored run row, whether the executor succeeded, its output, and its failure
// text.
struct JobRunner::Attempt {
  JobRun run;
  bool succeeded = false;
  JobOutput output;
  std::string error;
};

boost::asio::awaitable<void> JobRunner::run_job(ScheduledJob job, std::optional<types::Json> payload) {
  // One start instant serves as the last fire time, the ledger's day, the disable time and the
  // notification's fallback start.
  const types::Timestamp start = p_.clock();

  // A cron expression that does not parse would run every attempt and then
  // fail at the fire-time step, on every tick. Nothing runs; the job is
  // turned off and the parser's refusal returned.
  if (const auto* cron = job.trigger.get_if<Trigger::Cron>()) {
    std::optional<std::string> refusal;
    try {
      (void)CronSchedule::parse(cron->expr);
    } catch (const CronParseError& e) {
      // Refusal text example: the parser's display wrapped by TriggerError::cron_parse, so it
      // reads the same as a timing failure of that expression.
      refusal = TriggerError::cron_parse(e.display()).display();
    }
    if (refusal) {
      auto disable_call = p_.jobs->disable(job.id, start);
      co_await store_call(std::move(disable_call));
      throw SchedulerError::audit(std::move(*refusal));
    }
  }

  std::optional<std::string> proactive_reason;
  if (job.trigger.kind() == TriggerKind::Proactive) {
    ProactiveGate gate{p_.proactive_checker, p_.budget_ledger, p_.audit};
    std::optional<ProactiveDecision> decision;
    std::optional<std::string> gate_failure;
    try {
      decision.emplace(co_await gate.decide(job, payload, start));
    } catch (const ProactiveGateError& e) {
      gate_failure = e.display();
    }
    if (gate_failure) throw SchedulerError::audit(std::move(*gate_failure));
    // A skipped proactive firing stores no run rows but still moves the fire times, so the job is
    // not due again at the next tick.
    if (!decision->fire_reason) {
      co_await move_fire_times(job, start);
      co_return;
    }
    proactive_reason = std::move(decision->fire_reason);
  }

  // A max_attempts of 0 still runs once, which also guarantees that `last` is filled after the
  // loop.
  const uint32_t attempts = std::max<uint32_t>(job.retry_policy.max_attempts, 1);
  Attempt last;
  for (uint32_t a = 1; a <= attempts; ++a) {
    if (a >= 2) {
      uint64_t wait = retry_backoff_secs(job.retry_policy, a);
      // Waits of 0 or above max_inline_backoff_secs are not shortened but skipped: with a limit of
      // 60 and a wait of 120, the retry starts immediately.
      if (wait >= 1 && wait <= p_.max_inline_backoff_secs) {
        co_await p_.sleeper(std::chrono::seconds(static_cast<int64_t>(wait)));
      }
    }
    Attempt attempt;
    JobRun row;
    row.job_id = job.id;
    row.status = JobRunStatus::Running;
    row.attempt = a;
    // The row is stored as Running before the executor starts. An attempt cancelled mid-execution
    // leaves it Running, because the rethrow below skips the update.
    row.started_at = p_.clock();
    row.created_at = p_.clock();
    auto insert = p_.runs->insert_run(std::move(row));
    attempt.run = co_await store_call(std::move(insert));

    std::exception_ptr failure;
    try {
      attempt.output = co_await p_.executor->execute(job, a);
      attempt.succeeded = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      attempt.error = failure_text(failure);
    }

    if (attempt.succeeded) {
      // A success sets the finish time, output and session and leaves error_message as stored. A
      // failure sets only the finish time and the error.
      auto update_call = p_.runs->update_run(attempt.run.id, JobRunStatus::Succeeded, p_.clock(), std::nullopt,
                                              attempt.output.output, attempt.output.session_id);
      co_await store_call(std::move(update_call));
    } else {
      auto update_call = p_.runs->update_run(attempt.run.id, JobRunStatus::Failed, p_.clock(), attempt.error,
                                              std::nullopt, std::nullopt);
      co_await store_call(std::move(update_call));
    }

    // One audit entry per attempt, carrying its run id and attempt number, the trigger payload,
    // and the proactive reason when present.
    audit::AuditEntry entry;
    entry.actor = scheduler_identity(job.id);
    entry.action = "scheduler.job_run";
    entry.resource = "job:" + job.id;
    entry.details = types::Json::object();
    entry.details["run_id"] = attempt.run.id;
    entry.details["attempt"] = a;
    entry.details["status"] = attempt.succeeded ? "succeeded" : "failed";
    if (!attempt.succeeded) entry.details["error"] = attempt.error;
    if (payload && !payload->is_null()) entry.details["trigger"] = *payload;
    if (proactive_reason) entry.details["proactive_reason"] = *proactive_reason;
    entry.ts = p_.clock();
    std::exception_ptr append_failure;
    try {
      co_await p_.audit->append(std::move(entry));
    } catch (...) {
      append_failure = std::current_exception();
    }
    // A failed append stops the firing: no further attempt and no sink delivery.
    if (append_failure) {
      if (async::is_cancellation(append_failure)) std::rethrow_exception(append_failure);
      // The attempt has run: move the fire times anyway, so the next tick
      // does not run it again, unaudited, for as long as the audit log fails.
      std::optional<std::string> second;
      try {
        co_await move_fire_times(job, start);
      } catch (const SchedulerError& e) {
        second = e.display();
      }
      if (second) {
        log::error(kRunnerTarget, "fire times not moved after a failed audit append",
                   {{"job_id", job.id}, {"error", *second}});
      }
      // The thrown error carries the append's failure; a failure to move fire times is only logged
      // above.
      throw SchedulerError::audit(failure_text(append_failure));
    }
    // The loop ends at the first success; otherwise `last` is the final failed attempt.
    last = std::move(attempt);
    if (last.succeeded) break;
  }

  RunNotification note;
  note.job_id = job.id;
  note.run_id = last.run.id;
  note.status = last.succeeded ? "succeeded" : "failed";
  note.started_at = last.run.started_at.value_or(start);
  // An empty output gives no output field, and a failed attempt never carries one.
  if (last.succeeded && !last.output.output.empty()) note.output = last.output.output;
  if (!last.succeeded) note.error = last.error;
  note.proactive_reason = proactive_reason;
  note.proactive = job.trigger.kind() == TriggerKind::Proactive;
  co_await deliver_to_sinks(p_.sinks, job.sinks, note);

  // Fire times move only after every attempt was stored and audited; a store error earlier in the
  // firing leaves them as they were.
  co_await move_fire_times(job, start);
}

}  // namespace kestrune::scheduler
