/*
 * Tests the decision registry. It parks one waiter per escalation and wakes it with either a
 * verdict from resolve_decision or a time-out from its deadline timer. On replay it reattaches or
 * expires the rows left pending in the store. Escalations wraps the SQLite repository so that
 * single operations can throw, or so that create writes nothing; this reaches the storage failure
 * paths and allows duplicate registrations. RegistryFixture::suspend_and_decide runs one
 * register-and-decide scenario inside run_async and afterwards reads the row's final status. Tests
 * whose checks depend on something landing before a deadline go through in_growing_window, so a
 * slow machine retries with longer windows.
 */
#include "hotl/decision_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "growing_window.h"
#include "hotl/support.h"
#include "storage/repositories/timestamps.h"
#include "types/ids.h"

namespace kestrune::hotl {
namespace decision_registry_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::HotlVerdict;
using agent::ResolvedDecision;
using storage::HotlEscalation;
using storage::HotlPendingRecord;
using testing::blob_literal;
using testing::LogCapture;
using testing::run_async;
using testing::Store;

// The real repository, with operations that can be made to fail and a
// create that can be told to write nothing (to register one id twice).
class Escalations final : public storage::HotlEscalationRepository {
 public:
  // Each override forwards to real_ unless its flag is set. The flags are public so a test can
  // flip them between scenarios on the one shared repository.
  explicit Escalations(storage::StorePool pool) : real_(std::move(pool)) {}
  bool fail_list = false;
  bool fail_sweep = false;
  bool fail_resolve = false;
  // When set, create_escalation writes nothing. The same rows can then be registered twice without
  // a uniqueness failure in the store.
  bool skip_create = false;

  asio::awaitable<Uuid> create_escalation(HotlEscalation e, HotlPendingRecord p) override {
    // Returns the escalation's own id, as a successful create would, so the registry carries on as
    // if both rows were stored.
    if (skip_create) co_return e.id;
    co_return co_await real_.create_escalation(std::move(e), std::move(p));
  }
  asio::awaitable<std::vector<HotlPendingRecord>> list_open_pending(types::Timestamp now) override {
    // Makes the replay's listing throw, which the last test expects to surface as the replay's own
    // DecisionRegistryError.
    if (fail_list) throw storage::StorageError::invalid_argument("listing refused");
    co_return co_await real_.list_open_pending(now);
  }
  asio::awaitable<std::vector<storage::PendingEscalationView>> list_pending_escalations(types::Timestamp now) override {
    co_return co_await real_.list_pending_escalations(now);
  }
  asio::awaitable<bool> decide_pending(Uuid id, storage::HotlVerdict v, std::optional<std::string> by) override {
    co_return co_await real_.decide_pending(id, v, std::move(by));
  }
  asio::awaitable<storage::PendingState> pending_status(Uuid id) override {
    co_return co_await real_.pending_status(id);
  }
  asio::awaitable<bool> resolve_pending(Uuid id, storage::HotlVerdict v) override {
    // Fails the write that marks an expired row. The registry logs this and still delivers the
    // time-out, leaving the row pending.
    if (fail_resolve) throw storage::StorageError::invalid_argument("resolve refused");
    co_return co_await real_.resolve_pending(id, v);
  }
  asio::awaitable<uint64_t> expire_overdue_pending(types::Timestamp now) override {
    // Fails the overdue sweep during replay. The last test shows this is only logged.
    if (fail_sweep) throw storage::StorageError::invalid_argument("sweep refused");
    co_return co_await real_.expire_overdue_pending(now);
  }

 private:
  // Built on the fixture's pool, so rows it writes are visible to the Store queries used for the
  // checks.
  storage::SqliteHotlEscalationRepository real_;
};

struct Rows {
  HotlEscalation escalation;
  HotlPendingRecord pending;
};

// Builds an escalation and its pending record, with expires_at `left` after now. A negative `left`
// gives rows already overdue; for example, -60000ms expired a minute ago. The session id reuses
// the escalation id, and args are an empty object.
Rows rows_expiring_in(std::chrono::milliseconds left) {
  Rows r;
  r.escalation.id = types::random_uuid_bytes();
  r.escalation.session_id = r.escalation.id;
  r.escalation.top_level_scope = "tool_call.write_file";
  r.escalation.created_at = types::Timestamp::now();
  r.pending.id = types::random_uuid_bytes();
  r.pending.escalation_id = r.escalation.id;
  r.pending.scope = r.pending.tool = "tool_call.write_file";
  r.pending.args_redacted = types::Json::object();
  r.pending.created_at = r.escalation.created_at;
  // plus returns an optional that is dereferenced unchecked, so `left` must keep the timestamp
  // representable.
  r.pending.expires_at = *r.escalation.created_at.plus(left);
  return r;
}

// Waits on a timer rather than blocking the thread, so the registry's deadline timer can fire on
// the same executor in the meantime.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct RegistryFixture {
  Store store;
  std::shared_ptr<Escalations> repo = std::make_shared<Escalations>(store.pool());

  // Looks up the pending row by escalation id, so it works for rows registered through the
  // registry and rows written directly.
  std::string status(const Uuid& id) {
    return store.text("SELECT status FROM hotl_pending WHERE escalation_id = " + blob_literal(id));
  }
  // Registers rows expiring in `left` and waits for the outcome, racing a
  // decision taken after `decide_after` (none when absent).
  struct Outcome {
    std::optional<ResolvedDecision> received;
    // True when resolve_decision reported that it woke a parked waiter.
    bool resumed = false;
    std::string status;
    bool decided_in_time = false;  // the decision had returned before the deadline
  };
  // With `await_timer` false the timer is shut down once the outcome is in.
  Outcome suspend_and_decide(std::chrono::milliseconds left, std::optional<std::chrono::milliseconds> decide_after,
                             DecisionVerdict verdict = DecisionVerdict::Allow, bool await_timer = true) {
    // Taken before the rows are built, so the still_inside check against `left` errs towards
    // calling a decision late.
    const auto start = std::chrono::steady_clock::now();
    auto rows = rows_expiring_in(left);
    auto id = rows.escalation.id;
    auto body = [&]() -> asio::awaitable<Outcome> {
      auto registry = DecisionRegistry::create(co_await asio::this_coro::executor, repo);
      // The steady-clock deadline given to the registry is separate from the wall-clock expires_at
      // in the rows. Both lie `left` from roughly now.
      auto deadline = std::chrono::steady_clock::now() + left;
      auto escalation = rows.escalation;
      auto pending = rows.pending;
      auto waiter = co_await registry->register_decision_waiter(std::move(escalation), std::move(pending), deadline);
      EXPECT_EQ(waiter.escalation_id, id);
      EXPECT_EQ(waiter.deadline, deadline);
      Outcome out;
      if (decide_after) {
        co_await sleep_for(*decide_after);
        // Returns false when no waiter was parked, which is the case once the deadline timer has
        // already taken it.
        out.resumed = co_await registry->resolve_decision(id, verdict, "alice");
        out.decided_in_time = test_timing::still_inside(start, left);
      }
      // recv gives the verdict, or nullopt if the channel closed. Either way the waiter has been
      // removed, hence parked must be zero.
      out.received = co_await waiter.receiver.recv();
      EXPECT_EQ(registry->parked(), 0u);
      // Otherwise run_async returns once the timer has fired, whatever
      // happened before.
      if (!await_timer) registry->shutdown();
      co_return out;
    };
    // status is read only after run_async returns. With await_timer true the timer has fired by
    // then, so the status shows whether it overwrote a decided row.
    auto out = run_async(body(), 2);
    out.status = status(id);
    return out;
  }
};

TEST(DecisionRegistry, ADecisionBeforeTheDeadlineWakesTheCallOnce) {
  RegistryFixture f;
  // A decision that a loaded machine only makes after the deadline shows
  // nothing of this case: it is made again with more time.
  auto in_time = test_timing::in_growing_window(1500ms, [&](std::chrono::milliseconds left) {
    // A decide_after of 0ms decides right after registering. An attempt counts only if the
    // decision returned within `left`; otherwise the window doubles from 1500ms, up to a minute.
    auto o = f.suspend_and_decide(left, 0ms);
    return o.decided_in_time ? std::optional(std::move(o)) : std::nullopt;
  });
  ASSERT_TRUE(in_time) << "no decision came before even the longest deadline";
  const auto& allowed = *in_time;
  EXPECT_TRUE(allowed.resumed);
  ASSERT_TRUE(allowed.received);
  EXPECT_EQ(allowed.received->verdict, HotlVerdict::allow());
  EXPECT_EQ(allowed.received->decided_by, "alice");
  // Read after the timer fired, so "resolved" shows that expiry leaves an already decided row
  // alone.
  EXPECT_EQ(allowed.status, "resolved") << "the timer changed nothing";

  // A one-minute deadline, with the timer shut down once the outcome arrives, so the test does not
  // sit out the minute.
  auto denied = f.suspend_and_decide(60000ms, 0ms, DecisionVerdict::Deny, false);
  ASSERT_TRUE(denied.received);
  EXPECT_EQ(denied.received->verdict, HotlVerdict::deny("")) << "an empty reason";
}

TEST(DecisionRegistry, WithoutADecisionTheTimerExpiresRowAndCall) {
  RegistryFixture f;
  // Deadline at 50ms and decision at 150ms: the timer has already expired both row and waiter, so
  // the late decision finds nobody.
  auto late = f.suspend_and_decide(50ms, 150ms);
  EXPECT_FALSE(late.resumed) << "the deadline passed: no row changes, nobody wakes";
  ASSERT_TRUE(late.received);
  EXPECT_EQ(late.received->verdict, HotlVerdict::timeout());
  EXPECT_FALSE(late.received->decided_by);
  EXPECT_EQ(late.status, "expired");

  // A failing store write is logged; the call still times out and the row
  // stays pending for the next start-up sweep.
  f.repo->fail_resolve = true;
  LogCapture logs;
  // No decision at all: only the deadline timer ends this wait, and its store write is the one
  // that fails.
  auto unwritten = f.suspend_and_decide(30ms, std::nullopt);
  ASSERT_TRUE(unwritten.received);
  EXPECT_EQ(unwritten.received->verdict, HotlVerdict::timeout());
  EXPECT_EQ(unwritten.status, "pending");
  auto lines = logs.matching("hotl: failed to terminalise expired escalation row");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN kestrune_api::hotl::decision_registry"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("resolve refused"), std::string::npos) << lines[0];
}

TEST(DecisionRegistry, ADecisionRacingTheExpiryDeliversExactlyOneOutcome) {
  RegistryFixture f;
  int decided = 0, timed_out = 0;
  for (int round = 0; round < 20; ++round) {
    // Decision and deadline both fall at 40ms, so either may win a round. Each round must still
    // deliver one outcome, and a won decision must leave a resolved row.
    auto o = f.suspend_and_decide(40ms, 40ms);
    ASSERT_TRUE(o.received) << "round " << round;
    if (o.resumed) {
      EXPECT_EQ(o.received->verdict, HotlVerdict::allow());
      EXPECT_EQ(o.status, "resolved");
      ++decided;
    } else {
      EXPECT_EQ(o.received->verdict, HotlVerdict::timeout()) << "round " << round;
      ++timed_out;
    }
  }
  EXPECT_EQ(decided + timed_out, 20);
}

TEST(DecisionRegistry, RegistrationThatCannotBePersistedParksNothing) {
  RegistryFixture f;
  // With the pending table gone, create_escalation fails. Registration must then throw a
  // Storage-kind error and park nothing.
  f.store.exec("DROP TABLE hotl_pending");
  auto rows = rows_expiring_in(1000ms);
  auto body = [&]() -> asio::awaitable<void> {
    auto registry = DecisionRegistry::create(co_await asio::this_coro::executor, f.repo);
    try {
      auto escalation = rows.escalation;
      auto pending = rows.pending;
      co_await registry->register_decision_waiter(std::move(escalation), std::move(pending),
                                                  std::chrono::steady_clock::now());
      ADD_FAILURE() << "registered";
    } catch (const DecisionRegistryError& e) {
      EXPECT_EQ(e.kind(), DecisionRegistryError::Kind::Storage);
      EXPECT_TRUE(std::string(e.what()).starts_with("database error: ")) << e.what();
    }
    EXPECT_EQ(registry->parked(), 0u);
  };
  run_async(body());
  // No escalation row was left either, even though only the pending table was missing.
  EXPECT_EQ(f.store.count("SELECT COUNT(*) FROM hotl_escalations"), 0) << "both rows or neither";
}

TEST(DecisionRegistry, ASecondRegistrationClosesTheFirstReceiver) {
  RegistryFixture f;
  // With create skipped, the same escalation id can be registered twice. The second registration
  // replaces the first waiter and closes its receiver.
  f.repo->skip_create = true;
  // The deadline is far away: only the explicit time-out below ends a wait.
  auto rows = rows_expiring_in(std::chrono::hours(1));
  auto body = [&]() -> asio::awaitable<void> {
    auto registry = DecisionRegistry::create(co_await asio::this_coro::executor, f.repo);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    auto e1 = rows.escalation, e2 = rows.escalation;
    auto p1 = rows.pending, p2 = rows.pending;
    auto first = co_await registry->register_decision_waiter(std::move(e1), std::move(p1), deadline);
    auto second = co_await registry->register_decision_waiter(std::move(e2), std::move(p2), deadline);
    EXPECT_FALSE(co_await first.receiver.recv()) << "closed without a value";
    // Delivers a time-out to the current waiter and removes it, so a second call finds nothing and
    // returns false.
    EXPECT_TRUE(registry->time_out_decision_waiter(rows.escalation.id));
    auto got = co_await second.receiver.recv();
    EXPECT_TRUE(got && got->verdict == HotlVerdict::timeout());
    EXPECT_FALSE(registry->time_out_decision_waiter(rows.escalation.id)) << "already taken";
    // Cancels the hour-long timer so that run_async can return.
    registry->shutdown();
  };
  run_async(body());
}

// One replay over an open, an overdue and a decided request.
struct ReplayRun {
  // Held through a pointer so the whole run, store included, can be returned in std::optional from
  // the attempt and queried afterwards.
  std::unique_ptr<RegistryFixture> f = std::make_unique<RegistryFixture>();
  Rows open, overdue, decided;
  // Filled by replay_pending_decisions through the pointer passed to it.
  ReplayStats stats;
  size_t parked = 0;
  std::vector<std::string> lines;
};

TEST(DecisionRegistry, ReplayReattachesOpenRowsAndSweepsOverdueOnes) {
  // The open request is reattached with 300 ms left, so its timer runs
  // within this test; a loaded machine that replays only after that has
  // nothing to reattach, and the replay is done again with more time left.
  auto replayed = test_timing::in_growing_window(300ms, [](std::chrono::milliseconds left) -> std::optional<ReplayRun> {
    ReplayRun r;
    RegistryFixture& f = *r.f;
    // The rows are written with the plain repository, bypassing the wrapper's flags.
    storage::SqliteHotlEscalationRepository real(f.store.pool());
    const auto start = std::chrono::steady_clock::now();
    r.open = rows_expiring_in(left);
    // Both of these expired a minute ago. The decided one is then marked resolved, so replay must
    // leave it alone.
    r.overdue = rows_expiring_in(-60000ms);
    r.decided = rows_expiring_in(-60000ms);
    for (auto* rows : {&r.open, &r.overdue, &r.decided}) {
      run_async(real.create_escalation(rows->escalation, rows->pending));
    }
    f.store.exec("UPDATE hotl_pending SET status = 'resolved' WHERE escalation_id = " +
                 blob_literal(r.decided.escalation.id));
    bool in_time = false;
    auto body = [&]() -> asio::awaitable<void> {
      auto registry = co_await DecisionRegistry::replay_pending_decisions(co_await asio::this_coro::executor, f.repo,
                                                                          &r.stats);
      // If the replay finished after `left`, the open row was already overdue and would be expired
      // instead of reattached, so the attempt is discarded.
      in_time = test_timing::still_inside(start, left);
      // Nobody of this process waits: a decision changes the row, wakes no one.
      r.parked = registry->parked();
    };
    LogCapture logs;
    run_async(body());
    r.lines = logs.matching("hotl: replayed pending decision waiters from the SQLite store");
    if (!in_time) return std::nullopt;
    return r;
  });
  ASSERT_TRUE(replayed) << "the replay came after even the longest deadline";
  RegistryFixture& f = *replayed->f;
  const Rows& open = replayed->open;
  const Rows& overdue = replayed->overdue;
  const Rows& decided = replayed->decided;
  EXPECT_EQ(replayed->parked, 1u);
  // One row of each kind: the open row reattached, the overdue row expired and the decided row
  // untouched. The single log line reports count, reattached and expired.
  EXPECT_EQ(replayed->stats, (ReplayStats{1, 1, 1}));
  const auto& lines = replayed->lines;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("count=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("reattached=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("expired=1"), std::string::npos) << lines[0];
  // run_async returned once the reattached timer had fired.
  EXPECT_EQ(f.status(open.escalation.id), "expired");
  EXPECT_EQ(f.status(overdue.escalation.id), "expired");
  // The sweep sets decided_at to the row's own expires_at, not to the time the sweep ran.
  EXPECT_EQ(f.store.count("SELECT decided_at = expires_at FROM hotl_pending WHERE escalation_id = " +
                          blob_literal(overdue.escalation.id)),
            1);
  EXPECT_EQ(f.status(decided.escalation.id), "resolved");

  // Nothing pending: zeros.
  RegistryFixture empty;
  EXPECT_EQ(run_async([&]() -> asio::awaitable<ReplayStats> {
              ReplayStats s;
              co_await DecisionRegistry::replay_pending_decisions(co_await asio::this_coro::executor, empty.repo, &s);
              co_return s;
            }()),
            (ReplayStats{0, 0, 0}));
}

TEST(DecisionRegistry, AfterAReplayADecisionResolvesTheRowButResumesNobody) {
  RegistryFixture f;
  storage::SqliteHotlEscalationRepository real(f.store.pool());
  // Ten minutes left, so replay reattaches this row rather than expiring it.
  auto open = rows_expiring_in(600000ms);
  run_async(real.create_escalation(open.escalation, open.pending));
  auto body = [&]() -> asio::awaitable<bool> {
    auto registry = co_await DecisionRegistry::replay_pending_decisions(co_await asio::this_coro::executor, f.repo);
    // A reattached row has no waiter in this process: the decision is written, but it resumes
    // nobody.
    bool resumed = co_await registry->resolve_decision(open.escalation.id, DecisionVerdict::Allow, "bob");
    registry->shutdown();
    co_return resumed;
  };
  EXPECT_FALSE(run_async(body()));
  EXPECT_EQ(f.status(open.escalation.id), "resolved");
}

TEST(DecisionRegistry, ReplayFailsOnlyWhenTheListingFails) {
  RegistryFixture f;
  // With only the sweep failing, replay logs exactly one warning and still returns a registry.
  f.repo->fail_sweep = true;
  LogCapture logs;
  auto replay = [&]() -> asio::awaitable<void> {
    auto r = co_await DecisionRegistry::replay_pending_decisions(co_await asio::this_coro::executor, f.repo);
    r->shutdown();
  };
  run_async(replay());
  EXPECT_EQ(logs.matching("WARN kestrune_api::hotl::decision_registry").size(), 1u);

  f.repo->fail_list = true;
  // Yields the DecisionRegistryError thrown by the replay, or nothing if the replay completed.
  auto err = testing::failure_of<DecisionRegistryError>(replay());
  ASSERT_TRUE(err);
  EXPECT_EQ(std::string(err->what()), "invalid argument: listing refused") << "the storage error's own text";
}

}  // namespace decision_registry_test
}  // namespace kestrune::hotl
