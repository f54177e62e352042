// Fakes around the job runner: scripted executors, a recording (or failing)
// audit appender, a recorded sleeper, a settable clock, a run store that
// fails on demand, and the proactive checker, ledger and push sinks.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/executor.h"
#include "scheduler/job_store.h"
#include "scheduler/proactive.h"
#include "scheduler/runner.h"

namespace kestrune::scheduler::testing {

// Answers each call with the next scripted outcome (the last one repeats):
// an output text, or a failure whose text is the given one.
class ScriptedExecutor final : public JobExecutor {
 public:
  // ok chooses between returning JobOutput built from text and session_id, or throwing
  // ExecutionError with text as its message.
  struct Outcome {
    bool ok;
    std::string text;
    std::optional<std::string> session_id;
  };
  static Outcome ok(std::string output, std::optional<std::string> session = std::nullopt) {
    return {true, std::move(output), std::move(session)};
  }
  static Outcome fail(std::string text) { return {false, std::move(text), std::nullopt}; }

  // The script must not be empty, since execute reads its front; the default is a single success
  // "done", which then repeats forever.
  explicit ScriptedExecutor(std::vector<Outcome> script = {ok("done")}) : script_(script.begin(), script.end()) {}

  // Recording "<job id>#<attempt>", taking the next outcome and calling the on_call hook all
  // happen under the lock. The last outcome is never popped, so it answers every later call. The
  // hook must not call back into this executor, or it would lock the non-recursive mutex twice.
  boost::asio::awaitable<JobOutput> execute(const ScheduledJob& job, uint32_t attempt) override {
    Outcome next;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(job.id + "#" + std::to_string(attempt));
      next = script_.front();
      if (script_.size() > 1) script_.pop_front();
      if (on_call_) on_call_(job);
    }
    if (!next.ok) throw ExecutionError(next.text);
    co_return JobOutput{next.text, next.session_id};
  }
  // Returns a copy, so a test can inspect it while the executor is still in use.
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void on_call(std::function<void(const ScheduledJob&)> f) {
    std::lock_guard lk(mu_);
    on_call_ = std::move(f);
  }

 private:
  mutable std::mutex mu_;
  std::deque<Outcome> script_;
  std::vector<std::string> calls_;
  std::function<void(const ScheduledJob&)> on_call_;
};

class RecordingAppender final : public SchedulerAuditAppender {
 public:
  // The on_append hook runs even when appends are set to fail, and an entry is kept only when no
  // failure text is set. Both happen under the lock, so the hook must not call back into this
  // appender.
  boost::asio::awaitable<void> append(audit::AuditEntry entry) override {
    std::lock_guard lk(mu_);
    if (on_append_) on_append_();
    if (fail_with_) throw std::runtime_error(*fail_with_);
    entries_.push_back(std::move(entry));
    co_return;
  }
  // Passing nullopt returns the appender to recording normally.
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lk(mu_);
    fail_with_ = std::move(text);
  }
  std::vector<audit::AuditEntry> entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  void on_append(std::function<void()> f) {
    std::lock_guard lk(mu_);
    on_append_ = std::move(f);
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> on_append_;
  std::optional<std::string> fail_with_;
  std::vector<audit::AuditEntry> entries_;
};

// Records the waits between attempts instead of sleeping.
struct RecordedSleeps {
  // The vector is shared, so copies of this struct and every sleeper made from it push into one
  // list. Each wait is stored as whole seconds and returns at once.
  std::shared_ptr<std::vector<int64_t>> waits = std::make_shared<std::vector<int64_t>>();
  RetrySleeper sleeper() const {
    return [waits = waits](std::chrono::seconds d) -> boost::asio::awaitable<void> {
      waits->push_back(d.count());
      co_return;
    };
  }
};

// A clock the test sets; every read gives the same instant until changed.
struct FakeClock {
  // Both members are shared, so copies of FakeClock and every function from clock() read and write
  // the same instant; until set is called they hold a default-constructed Timestamp.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<types::Timestamp> now = std::make_shared<types::Timestamp>();
  void set(types::Timestamp t) const {
    std::lock_guard lk(*mu);
    *now = t;
  }
  SchedulerClock clock() const {
    return [mu = mu, now = now] {
      std::lock_guard lk(*mu);
      return *now;
    };
  }
};

// Passes through to a real run store; insert_run fails for one job id.
class FailingRuns final : public JobRunRepository {
 public:
  FailingRuns(std::shared_ptr<JobRunRepository> inner, std::string failing_job)
      : inner_(std::move(inner)), failing_job_(std::move(failing_job)) {}
  // Throws before reaching the inner store, so nothing is inserted for that job; other ids and the
  // other calls pass straight through.
  boost::asio::awaitable<JobRun> insert_run(JobRun run) override {
    if (run.job_id == failing_job_) throw RepositoryError::backend("disk I/O error");
    co_return co_await inner_->insert_run(std::move(run));
  }
  boost::asio::awaitable<void> update_run(int64_t id, JobRunStatus status, std::optional<types::Timestamp> finished_at,
                                          std::optional<std::string> error_message,
                                          std::optional<std::string> output_preview,
                                          std::optional<std::string> session_id) override {
    co_await inner_->update_run(id, status, finished_at, std::move(error_message), std::move(output_preview),
                                std::move(session_id));
  }
  boost::asio::awaitable<std::vector<JobRun>> list_runs(std::string job_id, uint64_t limit) override {
    co_return co_await inner_->list_runs(std::move(job_id), limit);
  }

 private:
  std::shared_ptr<JobRunRepository> inner_;
  std::string failing_job_;
};

// Passes through to a real job store, counting `due` calls; `get` of one
// id throws something that is not a store error.
class WrappedJobs final : public JobRepository {
 public:
  explicit WrappedJobs(std::shared_ptr<JobRepository> inner, std::string exploding_id = "")
      : inner_(std::move(inner)), exploding_id_(std::move(exploding_id)) {}
  // Shared so the test can read it after the wrapper is handed away; it is incremented only after
  // the inner due returns, so a throwing due is not counted.
  std::shared_ptr<std::atomic<int>> dues = std::make_shared<std::atomic<int>>(0);

  boost::asio::awaitable<void> upsert(ScheduledJob j) override { co_await inner_->upsert(std::move(j)); }
  boost::asio::awaitable<ScheduledJob> get(std::string id) override {
    // Checked before delegating, so the inner store is never queried for that id.
    if (id == exploding_id_) throw std::runtime_error("unexpected failure in get");
    co_return co_await inner_->get(std::move(id));
  }
  boost::asio::awaitable<std::vector<ScheduledJob>> due(types::Timestamp now, uint64_t limit) override {
    auto out = co_await inner_->due(now, limit);
    ++*dues;
    co_return out;
  }
  boost::asio::awaitable<void> set_fire_times(std::string id, types::Timestamp last,
                                              std::optional<types::Timestamp> next) override {
    co_await inner_->set_fire_times(std::move(id), last, next);
  }
  boost::asio::awaitable<std::vector<ScheduledJob>> list(uint64_t limit) override {
    co_return co_await inner_->list(limit);
  }
  boost::asio::awaitable<void> remove(std::string id) override { co_await inner_->remove(std::move(id)); }
  boost::asio::awaitable<std::vector<ScheduledJob>> list_reactive() override {
    co_return co_await inner_->list_reactive();
  }
  boost::asio::awaitable<void> disable(std::string id, types::Timestamp last) override {
    co_await inner_->disable(std::move(id), last);
  }

 private:
  std::shared_ptr<JobRepository> inner_;
  std::string exploding_id_;
};

class FakeChecker final : public ProactiveChecker {
 public:
  enum class Mode { Reason, NoReason, Fail };
  explicit FakeChecker(Mode mode, std::string reason = "disk 95% full") : mode_(mode), reason_(std::move(reason)) {}
  // Records "prompt|job_id" before acting on the mode, so failing and silent checks are recorded
  // too.
  boost::asio::awaitable<std::optional<std::string>> check(std::string check_prompt, std::string job_id) override {
    prompts.push_back(check_prompt + "|" + job_id);
    if (mode_ == Mode::Fail) throw CheckerError(CheckerError::Kind::Backend, "model offline");
    if (mode_ == Mode::NoReason) co_return std::nullopt;
    co_return reason_;
  }
  std::vector<std::string> prompts;

 private:
  Mode mode_;
  std::string reason_;
};

class FakeLedger final : public BudgetLedger {
 public:
  enum class Mode { Admit, Refuse, Fail };
  explicit FakeLedger(Mode mode) : mode_(mode) {}
  // Each call is recorded, failing ones included, before the mode decides. Fail throws
  // LedgerError, Admit returns true and Refuse returns false.
  boost::asio::awaitable<bool> try_consume(std::string principal, std::chrono::year_month_day day) override {
    calls.emplace_back(principal, day);
    if (mode_ == Mode::Fail) throw LedgerError("budget table locked");
    co_return mode_ == Mode::Admit;
  }
  std::vector<std::pair<std::string, std::chrono::year_month_day>> calls;

 private:
  Mode mode_;
};

class FakeSink final : public PushSink {
 public:
  explicit FakeSink(std::string name, bool fail = false) : name_(std::move(name)), fail_(fail) {}
  std::string name() const override { return name_; }
  // The notification is recorded before the failure is thrown, so a failing sink still shows the
  // attempt in received.
  boost::asio::awaitable<void> deliver(const RunNotification& notification) override {
    received.push_back(notification);
    if (fail_) throw SinkError(SinkError::Kind::DeliveryFailed, "connection reset");
    co_return;
  }
  std::vector<RunNotification> received;

 private:
  std::string name_;
  bool fail_;
};

}  // namespace kestrune::scheduler::testing
