/*
 * Tests the async runtime pieces: Runtime::run, spawn_task with its JoinHandle (join, abort,
 * is_finished), and run_blocking's thread placement. It also covers the one-shot channel,
 * CancellationToken waiting, child tokens and callbacks, and until_cancelled. Values and
 * exceptions travel from a task to its awaiter through join or run, and cancellation surfaces as
 * an exception that is_cancellation recognises. A shutdown test checks, through shared_ptr use
 * counts, that coroutines still parked are destroyed along with their io_context or Runtime.
 */
#include "async/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/cancellation.h"
#include "async/channel.h"
#include "async/oneshot.h"
#include "async/race.h"
#include "async/runtime.h"

namespace kestrune::async {
namespace {

struct Boom : std::runtime_error {
  explicit Boom(int c) : std::runtime_error("boom"), code(c) {}
  int code;
};

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<int> explode(int code) {
  throw Boom(code);
  // The unreachable co_return makes explode a coroutine, so Boom is raised inside its frame and
  // reaches whoever awaits it.
  co_return 0;
}

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{{.worker_threads = 4, .blocking_threads = 2}};
};

TEST_F(RuntimeTest, RunReturnsTheValueOrRethrowsTheException) {
  EXPECT_EQ(rt.run(answer()), 42);
  try {
    rt.run(explode(3));
    FAIL() << "no exception";
  } catch (const Boom& b) {
    EXPECT_EQ(b.code, 3);
  }
}

TEST_F(RuntimeTest, JoinYieldsTheValueAndRethrowsTheTasksOwnException) {
  auto ex = rt.executor();
  auto result = rt.run([](Executor ex) -> asio::awaitable<std::string> {
    auto ok = spawn_task(ex, answer());
    auto bad = spawn_task(ex, explode(9));
    std::string out = std::to_string(co_await ok.join());
    try {
      co_await bad.join();
    } catch (const Boom& b) {
      out += " boom " + std::to_string(b.code);
    }
    // A second join of the same handle throws logic_error, because the first join already took the
    // result.
    try {
      co_await bad.join();
    } catch (const std::logic_error&) {
      out += " taken";
    }
    co_return out;
  }(ex));
  EXPECT_EQ(result, "42 boom 9 taken");
}

TEST_F(RuntimeTest, AbortCancelsATaskWaitingOnAnotherThreadsToken) {
  CancellationToken never;
  // The token is never cancelled, so only abort can end this task.
  auto parked = spawn_task(rt.executor(), never.wait());
  parked.abort();
  auto error = rt.run([](JoinHandle<void> h) -> asio::awaitable<std::exception_ptr> {
    try {
      co_await h.join();
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  }(std::move(parked)));
  EXPECT_TRUE(is_cancellation(error));
  // Aborting the task cancels its wait, not the token it was waiting on.
  EXPECT_FALSE(never.is_cancelled());
}

TEST_F(RuntimeTest, AbortAfterCompletionKeepsTheValue) {
  auto h = spawn_task(rt.executor(), answer());
  auto v = rt.run([](JoinHandle<int>& h) -> asio::awaitable<int> {
    auto yield = [] { std::this_thread::yield(); };
    while (!h.is_finished()) co_await run_blocking(yield);
    // Aborting an already finished task leaves its result in place for join.
    h.abort();
    co_return co_await h.join();
  }(h));
  EXPECT_EQ(v, 42);
}

TEST_F(RuntimeTest, RunBlockingRunsOffTheWorkersAndResumesOnTheCallersStrand) {
  auto strand = asio::make_strand(rt.executor());
  std::promise<std::string> verdict;
  asio::co_spawn(
      strand,
      [](asio::strand<Executor> strand, asio::io_context& ioc) -> asio::awaitable<std::string> {
        bool on_worker = true;
        auto probe = [&] {
          // True only on a thread running the runtime's io_context. The expected "on-pool" shows
          // probe ran elsewhere.
          on_worker = ioc.get_executor().running_in_this_thread();
          return 7;
        };
        int v = co_await run_blocking(probe);
        std::string out = std::to_string(v);
        out += on_worker ? " on-worker" : " on-pool";
        // After the blocking call, the coroutine is expected to resume on the strand it started
        // on.
        out += strand.running_in_this_thread() ? " back-on-strand" : " elsewhere";
        try {
          auto fail = []() -> void { throw Boom(1); };
          co_await run_blocking(fail);
        } catch (const Boom&) {
          out += " rethrown";
        }
        co_return out;
      }(strand, rt.io_context()),
      [&verdict](std::exception_ptr e, std::string s) {
        if (e) {
          verdict.set_exception(e);
        } else {
          verdict.set_value(std::move(s));
        }
      });
  EXPECT_EQ(verdict.get_future().get(), "7 on-pool back-on-strand rethrown");
}

TEST_F(RuntimeTest, OneShotDeliversAcrossThreadsAndReportsADroppedSender) {
  auto got = rt.run([](Executor ex) -> asio::awaitable<std::string> {
    auto [tx, rx] = make_oneshot<std::string>();
    auto producer = spawn_task(ex, [](OneShotSender<std::string> tx) -> asio::awaitable<bool> {
      // send returns whether the receiver was still there to take the value.
      co_return tx.send("hello");
    }(std::move(tx)));
    auto value = co_await rx.recv();
    co_await producer.join();

    auto [tx2, rx2] = make_oneshot<std::string>();
    // The coroutine ends without sending, so the sender is dropped and rx2.recv yields nullopt.
    auto dropper = spawn_task(ex, [](OneShotSender<std::string> tx) -> asio::awaitable<void> { co_return; }(
                                      std::move(tx2)));
    auto nothing = co_await rx2.recv();
    co_return value.value_or("<none>") + (nothing ? " value" : " dropped");
  }(rt.executor()));
  EXPECT_EQ(got, "hello dropped");

  auto [tx, rx] = make_oneshot<int>();
  // Dropping the receiver closes the one-shot, so send reports false.
  rx.reset();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST_F(RuntimeTest, TokenWaitersOnManyTasksAllWakeOnOneCancel) {
  CancellationToken token;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 8; ++i) waiters.push_back(spawn_task(rt.executor(), token.wait()));
  // Cancels from a plain thread while the eight waiters are parked on runtime workers; every join
  // must still complete.
  std::thread canceller([token] { token.cancel(); });
  rt.run([](std::vector<JoinHandle<void>>& ws) -> asio::awaitable<void> {
    for (auto& w : ws) co_await w.join();
  }(waiters));
  canceller.join();
  EXPECT_TRUE(token.is_cancelled());
}

TEST_F(RuntimeTest, UntilCancelledEndsAtOnceWhenTheWorkFails) {
  // awaitable_operators' `||` would keep waiting for the token here.
  CancellationToken token;
  EXPECT_THROW(rt.run(until_cancelled(token, explode(1))), Boom);
  // When the work finishes first, its value comes back wrapped in an optional.
  EXPECT_EQ(rt.run(until_cancelled(token, answer())), std::optional<int>(42));
  token.cancel();
  // With the token already cancelled, the result is nullopt even though answer would succeed.
  EXPECT_EQ(rt.run(until_cancelled(token, answer())), std::nullopt);
}

// keep is unused except to pin a copy of the shared_ptr in the frame, so use_count counts live
// frames.
asio::awaitable<void> park_on_token(CancellationToken t, std::shared_ptr<int> keep) { co_await t.wait(); }
asio::awaitable<void> park_on_channel(Receiver<std::string>& rx, std::shared_ptr<int> keep) { co_await rx.recv(); }

TEST(Shutdown, CoroutinesStillParkedAreDestroyedWithTheirContext) {
  CancellationToken never;
  auto [tx, rx] = make_channel<std::string>(1);
  auto held = std::make_shared<int>(0);  // each parked frame holds a copy
  {
    asio::io_context ioc;
    auto a = spawn_task(ioc.get_executor(), park_on_token(never, held));
    auto b = spawn_task(ioc.get_executor(), park_on_channel(rx, held));
    // Runs both tasks until they park; nothing will wake them.
    ioc.poll();
    EXPECT_FALSE(a.is_finished());
    EXPECT_FALSE(b.is_finished());
    // The local plus one copy in each parked frame.
    EXPECT_EQ(held.use_count(), 3);
  }
  // Destroying the io_context destroyed both parked frames without resuming them.
  EXPECT_EQ(held.use_count(), 1) << "the frames went with the context";
  {
    Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto a = spawn_task(rt.executor(), park_on_token(never, held));
    auto b = spawn_task(rt.executor(), park_on_channel(rx, held));
  }
  // Tearing down a Runtime likewise frees frames still parked inside it.
  EXPECT_EQ(held.use_count(), 1);
  // The primitives outlive the contexts and still work.
  never.cancel();
  EXPECT_EQ(tx.try_send("x"), TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), "x");
}

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWayRound) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  // Cancelling a child leaves its parent untouched.
  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  auto sibling = parent.child();
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made from an already cancelled parent starts cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
  EXPECT_FALSE(CancellationToken().is_cancelled());
  // A copy compares equal to its source, while two children of one parent do not.
  EXPECT_EQ(child, CancellationToken(child));
  EXPECT_FALSE(child == sibling);
}

TEST(CancellationToken, CallbacksRunOnceUnlessUnregistered) {
  CancellationToken token;
  int fired = 0, dropped = 0;
  auto keep = token.on_cancel([&] { ++fired; });
  auto gone = token.on_cancel([&] { ++dropped; });
  // Resetting the registration handle unregisters the callback, so it never runs.
  gone.reset();
  token.cancel();
  token.cancel();
  // The second cancel runs nothing again.
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto now = token.on_cancel([&] { ++late; });
  // Registering on a cancelled token runs the callback immediately.
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace kestrune::async
