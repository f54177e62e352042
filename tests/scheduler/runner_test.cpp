/*
 * Drives JobRunner against a migrated SQLite job repository, with scripted fakes standing in for
 * the executor, the audit appender, the sleeper and the clock. The tests cover ticks, event
 * firing, fire_now, retries and the long-running loop. The fixture's runner() reads the shared
 * fields at the moment it is called, so a test that swaps executor or repo must do so before it
 * builds a runner. Results are read back through the repository (due ids, run rows, fire times),
 * the recorded audit entries, sink notifications, recorded waits and captured logs. The loop tests
 * run JobRunner::run as a spawned task under loop_until, which polls a predicate and then aborts
 * the task.
 */
#include "scheduler/runner.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "agent_loop/support.h"
#include "async/task.h"
#include "runner_fakes.h"
#include "scheduler/runtime_executor.h"
#include "store_fixture.h"

namespace kestrune::scheduler {
namespace {

using agent::testing::LogCapture;
using namespace testing;
using types::Json;

// The fixed current time, used both by the fake clock and as the tick argument; interval jobs
// fired at it get their next time one interval after it.
const types::Timestamp kNow = at(2024, 5, 1, 12);

// Each test gets its own migrated store, and the fakes are held by shared pointer so the test can
// inspect them after a runner has used them.
struct RunnerTest : ::testing::Test {
  MigratedStore store;
  std::shared_ptr<SqliteJobRepository> repo = std::make_shared<SqliteJobRepository>(store.pool());
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<RecordingAppender> audit = std::make_shared<RecordingAppender>();
  // Records each requested wait (read back through *sleeps.waits) instead of pausing the test.
  RecordedSleeps sleeps;
  FakeClock clock;

  RunnerTest() { clock.set(kNow); }

  // The sinks, proactive checker and budget ledger are optional and stay empty unless a test
  // passes them.
  std::shared_ptr<JobRunner> runner(std::shared_ptr<JobRunRepository> runs = nullptr,
                                    std::vector<std::shared_ptr<PushSink>> sinks = {},
                                    std::shared_ptr<ProactiveChecker> checker = nullptr,
                                    std::shared_ptr<BudgetLedger> ledger = nullptr) {
    JobRunnerParts parts;
    parts.sinks = std::move(sinks);
    parts.jobs = repo;
    // A wrapper such as FailingRuns replaces only the run-recording side; by default the same
    // SQLite repository stores both jobs and runs.
    parts.runs = runs ? runs : repo;
    parts.executor = executor;
    parts.audit = audit;
    parts.proactive_checker = std::move(checker);
    parts.budget_ledger = std::move(ledger);
    parts.clock = clock.clock();
    parts.sleeper = sleeps.sleeper();
    return std::make_shared<JobRunner>(std::move(parts));
  }

  // An interval job stored without a fire time is still fired by the first tick, as the
  // null-payload and loop tests show, while a webhook job is not.
  ScheduledJob add(std::string id, Trigger trigger, std::optional<types::Timestamp> next = std::nullopt,
                   RetryPolicy policy = default_retry_policy()) {
    auto job = make_job(std::move(id), std::move(trigger));
    job.next_fire_at = next;
    job.retry_policy = policy;
    run(repo->upsert(job));
    return job;
  }
  // The limit of 1000 is far above any job count used here, so the list holds every due job.
  std::vector<std::string> due_ids(types::Timestamp now) {
    std::vector<std::string> out;
    for (const auto& j : run(repo->due(now, 1000))) out.push_back(j.id);
    return out;
  }
  std::vector<JobRun> runs(const std::string& id) {
    auto r = run(repo->list_runs(id, 100));
    std::reverse(r.begin(), r.end());  // oldest first
    return r;
  }
  // Any exception other than SchedulerError propagates and fails the test; work that completes
  // yields an empty string.
  std::string failure(asio::awaitable<void> work) {
    try {
      run(std::move(work));
    } catch (const SchedulerError& e) {
      return e.display();
    }
    return "";
  }
};

// Forty jobs are due, one second apart. The first tick fires 32 of them in fire-time order and the
// second tick fires the remaining 8, which shows a per-tick limit of 32.
TEST_F(RunnerTest, ATickFiresAtMostTheDueLimitInNextFireOrder) {
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    std::string id = "cron-" + std::to_string(100 - i);  // ids sort against fire order
    add(id, Trigger::Cron{"0 0 8 * * *"}, at(2024, 5, 1, 11, 0, i));
    expected.push_back(id + "#1");
  }
  auto r = runner();
  run(r->tick(kNow));
  auto calls = executor->calls();
  EXPECT_EQ(calls, std::vector<std::string>(expected.begin(), expected.begin() + 32));
  run(r->tick(kNow));
  EXPECT_EQ(executor->calls(), expected);
  EXPECT_TRUE(due_ids(kNow).empty());
  // cron-100 fired first. The next 8:00 after kNow, which is noon, falls on the following day.
  EXPECT_EQ(run(repo->get("cron-100")).next_fire_at, at(2024, 5, 2, 8));
}

TEST_F(RunnerTest, AStorageFailureEndsTheTickAndLeavesTheRestDue) {
  for (int i = 1; i <= 5; ++i) add("job" + std::to_string(i), Trigger::Interval{60}, at(2024, 5, 1, 11, i));
  // Recording fails for job3, so job1 and job2 complete and then the tick stops with that error.
  // job3 never runs, job3 to job5 stay due, and job4's fire time is untouched.
  auto r = runner(std::make_shared<FailingRuns>(repo, "job3"));
  EXPECT_EQ(failure(r->tick(kNow)), "repository: backend: disk I/O error");
  EXPECT_EQ(executor->calls(), (std::vector<std::string>{"job1#1", "job2#1"}));
  EXPECT_EQ(due_ids(kNow), (std::vector<std::string>{"job3", "job4", "job5"}));
  EXPECT_EQ(run(repo->get("job4")).next_fire_at, at(2024, 5, 1, 11, 4));
}

TEST_F(RunnerTest, AnAlwaysFailingJobUsesItsAttemptsAndTheTickGoesOn) {
  add("failing", Trigger::Interval{60}, at(2024, 5, 1, 11));
  add("next", Trigger::Interval{60}, at(2024, 5, 1, 11, 30));
  // Three failures use up the default attempts for 'failing'. The fourth scripted result goes to
  // 'next', which shows the tick carries on after a job exhausts its retries.
  executor = std::make_shared<ScriptedExecutor>(std::vector{ScriptedExecutor::fail("boom"), ScriptedExecutor::fail("boom"),
                                                            ScriptedExecutor::fail("boom"), ScriptedExecutor::ok("fine")});
  auto sink = std::make_shared<FakeSink>("inbox:owner");
  auto job = run(repo->get("failing"));
  // Only the failing job names the sink, so every notification the sink receives comes from that
  // job.
  job.sinks = {"inbox:owner"};
  run(repo->upsert(job));
  run(runner(nullptr, {sink})->tick(kNow));

  EXPECT_EQ(executor->calls(), (std::vector<std::string>{"failing#1", "failing#2", "failing#3", "next#1"}));
  EXPECT_EQ(*sleeps.waits, std::vector<int64_t>{30});  // attempt 3 would wait 60 s: not slept
  auto rows = runs("failing");
  ASSERT_EQ(rows.size(), 3u);
  // Each attempt gets its own run row, numbered from 1, with no output and a finish time equal to
  // the fake clock.
  for (uint32_t a = 1; a <= 3; ++a) {
    EXPECT_EQ(rows[a - 1].attempt, a);
    EXPECT_EQ(rows[a - 1].status, JobRunStatus::Failed);
    EXPECT_EQ(rows[a - 1].error_message, "boom");
    EXPECT_EQ(rows[a - 1].output_preview, std::nullopt);
    EXPECT_EQ(rows[a - 1].finished_at, kNow);
  }
  auto entries = audit->entries();
  ASSERT_EQ(entries.size(), 4u);
  for (int a = 0; a < 3; ++a) {
    // The details keys come in the order run_id, attempt, status, error.
    EXPECT_EQ(types::to_json_text(entries[a].details),
              R"({"run_id":)" + std::to_string(rows[a].id) + R"(,"attempt":)" + std::to_string(a + 1) +
                  R"(,"status":"failed","error":"boom"})");
    EXPECT_EQ(entries[a].actor, "scheduler:failing");
    EXPECT_EQ(entries[a].action, "scheduler.job_run");
    EXPECT_EQ(entries[a].resource, "job:failing");
  }
  ASSERT_EQ(sink->received.size(), 1u);
  // A single notification is sent for the whole firing, tied to the last attempt's run row rather
  // than to each attempt.
  EXPECT_EQ(sink->received[0], (RunNotification{"failing", rows[2].id, "failed", kNow, std::nullopt,
                                                 std::string("boom"), std::nullopt, false}));
  auto stored = run(repo->get("failing"));
  EXPECT_EQ(stored.last_fire_at, kNow);
  // The next fire is one 60-second interval after kNow, not after the earlier time at which the
  // job was due.
  EXPECT_EQ(stored.next_fire_at, at(2024, 5, 1, 12, 1));
}

TEST_F(RunnerTest, WaitsBetweenAttemptsFollowThePolicy) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::vector<int64_t> waits;
    size_t attempts;
  };
  // Zero or one attempts still runs the job once and never waits. A zero initial backoff never
  // waits. In the ceiling case, 20 × 10 = 200 and 2000 are both capped at 25. In the halving case,
  // 10 × 0.5 = 5, 2.5 truncates to 2 and 1.25 to 1.
  const std::vector<Case> cases = {
      {"halving", RetryPolicy{6, 10, 0.5, 3600}, {10, 5, 2, 1}, 6},  // 0.625 s drops to 0: no wait
      {"no backoff", RetryPolicy{3, 0, 2.0, 3600}, {}, 3},
      {"zero attempts", RetryPolicy{0, 30, 2.0, 3600}, {}, 1},
      {"one attempt", RetryPolicy{1, 30, 2.0, 3600}, {}, 1},
      {"ceiling", RetryPolicy{4, 20, 10.0, 25}, {20, 25, 25}, 4},
  };
  for (const auto& c : cases) {
    MigratedStore fresh;
    repo = std::make_shared<SqliteJobRepository>(fresh.pool());
    // The one scripted failure answers every attempt, so each case runs until its attempts are
    // used up.
    executor = std::make_shared<ScriptedExecutor>(std::vector{ScriptedExecutor::fail("no")});
    sleeps = RecordedSleeps{};
    // Each case gets a fresh store and repository, so it starts with a single job and no runs.
    add("j", Trigger::Interval{60}, std::nullopt, c.policy);
    run(runner()->fire_now("j"));
    EXPECT_EQ(*sleeps.waits, c.waits) << c.name;
    EXPECT_EQ(executor->calls().size(), c.attempts) << c.name;
  }
  // For attempt 3 the initial backoff is multiplied once: 30 × 2 = 60.
  EXPECT_EQ(retry_backoff_secs(RetryPolicy{3, 30, 2.0, 3600}, 3), 60u);
  // 0 × infinity would be NaN in floating point; the result is still 0.
  EXPECT_EQ(retry_backoff_secs(RetryPolicy{3, 0, std::numeric_limits<double>::infinity(), 3600}, 3), 0u);
  // Saturates at the maximum instead of wrapping around.
  EXPECT_EQ(retry_backoff_secs(RetryPolicy{3, UINT64_MAX, 2.0, UINT64_MAX}, 3), UINT64_MAX);
  // A negative multiplier gives 0, not a negative or wrapped wait.
  EXPECT_EQ(retry_backoff_secs(RetryPolicy{3, 30, -2.0, 3600}, 3), 0u);
}

TEST_F(RunnerTest, FailThenSucceedAndEventPayloadsInTheAuditEntries) {
  executor = std::make_shared<ScriptedExecutor>(
      std::vector{ScriptedExecutor::fail("flaky"), ScriptedExecutor::ok(std::string(2000, 'x'), "sess-1")});
  add("hook", Trigger::Webhook{"deploy"});
  // sess-1 exists in sessions before the run row that names it is stored.
  store.exec("INSERT INTO sessions (id, user_id, model) VALUES ('sess-1', 'u', 'm')");
  auto r = runner();
  // The event payload appears under 'trigger' in the audit details of every attempt.
  run(r->fire_event(JobEvent{"hook", Json::object({{"ref", "main"}}), kNow}));
  auto rows = runs("hook");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, JobRunStatus::Failed);
  EXPECT_EQ(rows[1].status, JobRunStatus::Succeeded);
  EXPECT_EQ(rows[1].attempt, 2u);
  EXPECT_EQ(rows[1].output_preview, std::string(2000, 'x'));  // stored whole
  EXPECT_EQ(rows[1].session_id, "sess-1");
  auto entries = audit->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(types::to_json_text(entries[0].details),
            R"({"run_id":)" + std::to_string(rows[0].id) +
                R"(,"attempt":1,"status":"failed","error":"flaky","trigger":{"ref":"main"}})");
  EXPECT_EQ(types::to_json_text(entries[1].details),
            R"({"run_id":)" + std::to_string(rows[1].id) + R"(,"attempt":2,"status":"succeeded","trigger":{"ref":"main"}})");
  // An event-driven job: last fire time set, no next one, still enabled.
  auto stored = run(repo->get("hook"));
  EXPECT_EQ(stored.last_fire_at, kNow);
  EXPECT_EQ(stored.next_fire_at, std::nullopt);
  EXPECT_TRUE(stored.enabled);

  // A null payload and a tick add no "trigger".
  executor = std::make_shared<ScriptedExecutor>();
  r = runner();
  run(r->fire_event(JobEvent{"hook", Json(nullptr), kNow}));
  // Added without a fire time, this interval job is due at kNow. The tick does not fire the
  // webhook job 'hook', so exactly one entry is added.
  add("tick", Trigger::Interval{60});
  run(r->tick(kNow));
  entries = audit->entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_FALSE(entries[2].details.contains("trigger"));
  EXPECT_FALSE(entries[3].details.contains("trigger"));
}

TEST_F(RunnerTest, EventsForUnknownOrDisabledJobsAreDropped) {
  auto off = add("off", Trigger::Webhook{"r"});
  off.enabled = false;
  run(repo->upsert(off));
  // Dropped events are only logged: they produce no executor call, no audit entry and no run row.
  LogCapture logs("debug");
  auto r = runner();
  run(r->fire_event(JobEvent{"ghost", Json::object(), kNow}));
  run(r->fire_event(JobEvent{"off", Json::object(), kNow}));
  EXPECT_TRUE(logs.contains("trigger event for unknown job"));
  EXPECT_TRUE(logs.contains("trigger event for disabled job; skipping"));
  EXPECT_TRUE(executor->calls().empty());
  EXPECT_TRUE(audit->entries().empty());
  EXPECT_EQ(store.count("SELECT count(*) FROM scheduled_job_runs"), 0);

  // An event naming a cron job fires it and moves its next time on from now.
  add("cron", Trigger::Cron{"0 0 8 * * *"}, at(2024, 6, 1));
  run(r->fire_event(JobEvent{"cron", Json::object(), kNow}));
  EXPECT_EQ(run(repo->get("cron")).next_fire_at, at(2024, 5, 2, 8));

  // fire_now runs a disabled job, and reports a missing one.
  run(r->fire_now("off"));
  EXPECT_EQ(executor->calls().back(), "off#1");
  EXPECT_EQ(failure(r->fire_now("nope")), "repository: not found: nope");
}

TEST_F(RunnerTest, AnUnparseableCronRunsNothingAndIsTurnedOff) {
  add("broken", Trigger::Cron{"0 0 12 * * 0"});
  auto r = runner();
  // Day of week 0 is rejected because that field accepts 1-7. The tick reports the error under the
  // audit prefix, runs nothing, and turns the job off with last_fire_at set. As a result, the
  // second tick finds nothing due and succeeds.
  EXPECT_EQ(failure(r->tick(kNow)), "audit: cron parse: day of week field: value 0 out of range 1-7");
  EXPECT_TRUE(executor->calls().empty());
  EXPECT_TRUE(audit->entries().empty());
  EXPECT_TRUE(due_ids(kNow).empty());
  auto stored = run(repo->get("broken"));
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.last_fire_at, kNow);
  run(r->tick(kNow));  // nothing left to fail
}

TEST_F(RunnerTest, AScheduleThatRunsOutTurnsTheJobOff) {
  // The clock stands at the only time this seven-field cron, which has a year field, can match, so
  // no later fire time exists after this firing.
  clock.set(at(2030, 1, 1));
  add("once", Trigger::Cron{"0 0 0 1 1 * 2030"});
  LogCapture logs("debug");
  run(runner()->tick(at(2030, 1, 1)));
  EXPECT_EQ(executor->calls(), std::vector<std::string>{"once#1"});
  auto stored = run(repo->get("once"));
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.next_fire_at, std::nullopt);
  EXPECT_EQ(stored.last_fire_at, at(2030, 1, 1));
  EXPECT_TRUE(logs.contains("scheduled job has no further fire time; disabled"));
  // Disabled and without a next time, the job is not due even a year later.
  EXPECT_TRUE(due_ids(at(2031, 1, 1)).empty());
}

TEST_F(RunnerTest, AFailedAuditAppendStillMovesTheFireTimes) {
  // The audit append fails after the run row is stored. The run stays succeeded and the next time
  // still moves to kNow plus 60 s, so the second tick does not run j again.
  add("j", Trigger::Interval{60}, at(2024, 5, 1, 11));
  audit->fail_with("db: database is locked");
  auto r = runner();
  EXPECT_EQ(failure(r->tick(kNow)), "audit: db: database is locked");
  EXPECT_EQ(executor->calls(), std::vector<std::string>{"j#1"});
  EXPECT_EQ(runs("j").at(0).status, JobRunStatus::Succeeded);
  EXPECT_EQ(run(repo->get("j")).next_fire_at, at(2024, 5, 1, 12, 1));
  run(r->tick(kNow));
  EXPECT_EQ(executor->calls().size(), 1u);  // not run again, unaudited

  // When moving the fire times fails too, the audit error is returned and
  // the second failure logged.
  LogCapture logs("debug");
  add("gone", Trigger::Interval{60});
  // The hook deletes 'gone' during the append, so the later fire-time update finds no row and
  // fails; the caller still sees the audit error, not the second one.
  audit->on_append([this] { store.exec("DELETE FROM scheduled_jobs WHERE id = 'gone'"); });
  EXPECT_EQ(failure(r->fire_now("gone")), "audit: db: database is locked");
  EXPECT_TRUE(logs.contains("fire times not moved after a failed audit append"));
}

TEST_F(RunnerTest, TheProactiveGateDecidesBeforeAnyAttempt) {
  add("p", Trigger::Proactive{"disk?", 300}, at(2024, 5, 1, 11));
  auto sink = std::make_shared<FakeSink>("inbox:owner");
  {
    auto job = run(repo->get("p"));
    job.sinks = {"inbox:owner"};
    run(repo->upsert(job));
  }
  // No checker: no run, next check one interval on.
  run(runner(nullptr, {sink})->tick(kNow));
  EXPECT_TRUE(executor->calls().empty());
  EXPECT_EQ(run(repo->get("p")).next_fire_at, at(2024, 5, 1, 12, 5));

  // A failing ledger: Audit, no run, fire times unchanged.
  run(repo->set_fire_times("p", at(2024, 5, 1, 11), at(2024, 5, 1, 11)));
  // With this checker, admitted runs carry the reason 'disk 95% full' into the details and the
  // notification, as asserted below.
  auto checker = std::make_shared<FakeChecker>(FakeChecker::Mode::Reason);
  // A ledger failure surfaces as an audit-prefixed error. It records no run and leaves the fire
  // times where they were.
  EXPECT_EQ(failure(runner(nullptr, {sink}, checker, std::make_shared<FakeLedger>(FakeLedger::Mode::Fail))->tick(kNow)),
            "audit: ledger backend: budget table locked");
  EXPECT_EQ(run(repo->get("p")).next_fire_at, at(2024, 5, 1, 11));
  EXPECT_TRUE(runs("p").empty());

  // Admitted: the attempts carry the reason, so does the notification.
  executor = std::make_shared<ScriptedExecutor>(std::vector{ScriptedExecutor::ok("")});
  run(runner(nullptr, {sink}, checker, std::make_shared<FakeLedger>(FakeLedger::Mode::Admit))->tick(kNow));
  auto rows = runs("p");
  ASSERT_EQ(rows.size(), 1u);
  auto entries = audit->entries();
  ASSERT_EQ(entries.size(), 1u);
  // The details gain proactive_reason, and, unlike the event case, carry no trigger key.
  EXPECT_EQ(types::to_json_text(entries[0].details),
            R"({"run_id":)" + std::to_string(rows[0].id) +
                R"(,"attempt":1,"status":"succeeded","proactive_reason":"disk 95% full"})");
  ASSERT_EQ(sink->received.size(), 1u);
  // The notification's final flag is true here, whereas the interval job's notification above had
  // false.
  EXPECT_EQ(sink->received[0], (RunNotification{"p", rows[0].id, "succeeded", kNow, std::nullopt, std::nullopt,
                                                std::string("disk 95% full"), true}));
}

TEST(TickSchedule, MissedTicksAreSkipped) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Each expected offset is the first multiple of the period strictly after the third argument.
  // With period 30 and now 95, the 90 mark has passed, so 120 follows. At exactly 60, the 60 mark
  // counts as missed and 90 follows. Overruns of 4, 5 and 6 ms all give 60.
  EXPECT_EQ(next_tick_offset(seconds(30), seconds(90), seconds(95)), seconds(120));
  EXPECT_EQ(next_tick_offset(seconds(30), seconds(30), seconds(30) + milliseconds(4)), seconds(60));
  EXPECT_EQ(next_tick_offset(seconds(30), seconds(30), seconds(30) + milliseconds(5)), seconds(60));
  EXPECT_EQ(next_tick_offset(seconds(30), seconds(30), seconds(30) + milliseconds(6)), seconds(60));
  EXPECT_EQ(next_tick_offset(seconds(30), seconds(0), seconds(60)), seconds(90));
  EXPECT_EQ(next_tick_offset(seconds(1), seconds(0), seconds(0)), seconds(1));
}

// Polls `done` on the runtime until it holds or a generous limit passes.
// (Callers bind the predicate to a name first: g++ 12 destroys a lambda
// written inside a co_await expression twice.)
asio::awaitable<bool> eventually(std::function<bool()> done) {
  auto ex = co_await asio::this_coro::executor;
  // 3000 polls 10 ms apart set a limit of about 30 seconds, measured on the runtime's own timer.
  for (int i = 0; i < 3000; ++i) {
    if (done()) co_return true;
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  // One last check after the limit, so a condition met during the final wait still counts.
  co_return done();
}

// Runs the runner's loop as a task until `done` holds (true) or a generous
// limit passes (false), then stops it.
asio::awaitable<bool> loop_until(std::shared_ptr<JobRunner> runner, std::optional<std::chrono::seconds> period,
                                 JobEventReceiver events, std::function<bool()> done) {
  auto executor = co_await asio::this_coro::executor;
  auto task = async::spawn_task(executor, runner->run(period, std::move(events)));
  bool ok = co_await eventually(std::move(done));
  // With a period set, the loop does not end by itself. Any exception join raises after the abort
  // is discarded, so only the predicate's result is returned.
  task.abort();
  try {
    co_await task.join();
  } catch (...) {
  }
  co_return ok;
}

TEST_F(RunnerTest, TheLoopTicksAtOnceAndTakesEventsBetweenFirings) {
  add("due-at-start", Trigger::Interval{3600});
  add("hook", Trigger::Webhook{"r"});
  auto channel = make_job_event_channel();
  auto sender = channel.sender;
  // The event arrives while the tick's job runs; it is fired after it.
  executor->on_call([sender](const ScheduledJob& job) mutable {
    if (job.id == "due-at-start") {
      EXPECT_EQ(sender.try_send(JobEvent{"hook", Json::object(), kNow}), async::TrySend::Sent);
    }
  });
  // Captures the executor pointer by value, so the predicate keeps working even if the fixture
  // field is reassigned.
  std::function<bool()> fired_twice = [ex = executor] { return ex->calls().size() >= 2; };
  EXPECT_TRUE(run(loop_until(runner(), std::chrono::seconds(1), std::move(channel.receiver), std::move(fired_twice))));
  auto calls = executor->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "due-at-start#1");
  EXPECT_EQ(calls[1], "hook#1");
}

TEST_F(RunnerTest, TheLoopEndsWithTheEventsWhenThereIsNoTimer) {
  add("hook", Trigger::Webhook{"r"});
  auto channel = make_job_event_channel();
  // WrappedJobs makes the lookup of 'explode' fail with an error that is not a store error; 'hook'
  // is a real webhook job, and 'ghost' is unknown.
  for (const char* id : {"explode", "hook", "ghost"}) {
    ASSERT_EQ(channel.sender.try_send(JobEvent{id, Json::object(), kNow}), async::TrySend::Sent);
  }
  // Resetting the only sender closes the channel behind the three queued events. With no timer,
  // run then returns, so the join below completes.
  channel.sender.reset();
  LogCapture logs("debug");
  JobRunnerParts parts;
  parts.jobs = std::make_shared<WrappedJobs>(repo, "explode");
  parts.runs = repo;
  parts.executor = executor;
  parts.audit = audit;
  auto r = std::make_shared<JobRunner>(std::move(parts));
  auto body = [](std::shared_ptr<JobRunner> r, JobEventReceiver rx) -> asio::awaitable<void> {
    auto task = async::spawn_task(co_await asio::this_coro::executor, r->run(std::nullopt, std::move(rx)));
    co_await task.join();
  };
  run(body(r, std::move(channel.receiver)));
  // A failure that is no store error is logged; the next events still fire.
  EXPECT_TRUE(logs.contains("ERROR kestrune_scheduler::runner: fire_event failed error=\"unexpected failure in get\""))
      << ::testing::PrintToString(logs.lines());
  // Only hook ran: explode failed in get and ghost was dropped.
  EXPECT_EQ(executor->calls(), std::vector<std::string>{"hook#1"});
}

TEST_F(RunnerTest, TheLoopLogsAFailedTickOnceAndKeepsTicking) {
  // Second 61 is out of range, so the first tick fails. As in the unparseable-cron test, that
  // turns the job off, so later ticks succeed and exactly one failure is logged.
  add("broken", Trigger::Cron{"61 * * * * *"});
  auto channel = make_job_event_channel();
  LogCapture logs("debug");
  auto jobs = std::make_shared<WrappedJobs>(repo);
  // Counts the calls to due, which the predicate uses to wait for three ticks.
  auto counting = jobs->dues;
  JobRunnerParts parts;
  parts.jobs = jobs;
  parts.runs = repo;
  parts.executor = executor;
  parts.audit = audit;
  auto r = std::make_shared<JobRunner>(std::move(parts));
  // A period of 0 is raised to one second.
  std::function<bool()> ticked_thrice = [dues = counting] { return dues->load() >= 3; };
  EXPECT_TRUE(run(loop_until(r, std::chrono::seconds(0), std::move(channel.receiver), std::move(ticked_thrice))));
  int failed = 0;
  for (const auto& l : logs.lines()) {
    if (l.find("tick failed") != std::string::npos) {
      ++failed;
      EXPECT_NE(l.find("audit: cron parse: second field: value 61 out of range 0-59"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(logs.contains("scheduler tick period below one second"));
  EXPECT_TRUE(executor->calls().empty());
}

// Runs a real agent turn through RuntimeExecutor against a mock LLM backend, whose fixed reply
// becomes the run's output preview.
TEST_F(RunnerTest, AnIntervalJobRunsAsAnAgentTurnOnTheMock) {
  auto job = make_job("ask", Trigger::Interval{60});
  job.payload = Json::object({{"prompt", "summarise the day"}});
  run(repo->upsert(job));
  auto toolbox = std::make_shared<const agent::Toolbox>();
  auto config = std::make_shared<const agent::AgentConfig>(
      "mock", std::make_shared<llm::MockBackend>("Nothing happened today."), toolbox);
  JobRunnerParts parts;
  parts.jobs = repo;
  parts.runs = repo;
  parts.executor = std::make_shared<CompositeExecutor>(std::make_shared<RuntimeExecutor>(config, nullptr));
  parts.audit = std::make_shared<NullAuditAppender>();
  auto r = std::make_shared<JobRunner>(std::move(parts));
  auto channel = make_job_event_channel();
  // Queries the store directly and is satisfied once the firing has written last_fire_at for
  // 'ask'.
  std::function<bool()> fired = [store = &store] {
    return store->count("SELECT count(*) FROM scheduled_jobs WHERE id = 'ask' AND last_fire_at IS NOT NULL") == 1;
  };
  EXPECT_TRUE(run(loop_until(r, std::chrono::seconds(1), std::move(channel.receiver), std::move(fired))));
  auto rows = run(repo->list_runs("ask", 10));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, JobRunStatus::Succeeded);
  EXPECT_EQ(rows[0].output_preview, "Nothing happened today.");
  auto stored = run(repo->get("ask"));
  ASSERT_TRUE(stored.last_fire_at && stored.next_fire_at);
  // next minus last is exactly the 60-second interval.
  EXPECT_EQ(stored.next_fire_at->since(*stored.last_fire_at), std::chrono::seconds(60));
}

}  // namespace
}  // namespace kestrune::scheduler
