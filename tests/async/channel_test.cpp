/*
 * Tests the bounded channel in four ways: many coroutine senders across worker threads, plain
 * threads bridged through blocking send and receive, and single-threaded stepping on a polled
 * io_context. The stepping makes parked senders and receivers observable, and covers the full
 * buffer, closure from either end, cancellation and abort. Closure is driven by resetting or
 * destroying the last Sender or the Receiver. recv then yields nullopt once the buffer is empty,
 * and send yields false. A capacity of zero is refused.
 */
#include "async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "async/cancellation.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

namespace kestrune::async {
namespace {

using Item = std::pair<int, int>;  // (sender, sequence)

// Tags each item with the sender's number and a sequence, so the receiver can check per-sender
// order. A false from send means the receiver closed, which this test treats as an error.
asio::awaitable<void> send_run(Sender<Item> tx, int who, int count) {
  for (int i = 0; i < count; ++i) {
    Item item{who, i};
    if (!co_await tx.send(item)) throw std::runtime_error("receiver gone early");
  }
}

TEST(Channel, ManySendersOnManyThreadsDeliverEverythingInPerSenderOrderThenClose) {
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  auto received = rt.run([](Executor ex) -> asio::awaitable<std::vector<Item>> {
    // Capacity 3 is far below the 2000 items, so senders repeatedly park on a full buffer.
    auto [tx, rx] = make_channel<Item>(3);
    std::vector<JoinHandle<void>> senders;
    for (int s = 0; s < kSenders; ++s) senders.push_back(spawn_task(ex, send_run(tx, s, kEach)));
    // Without this reset the receive loop would never see nullopt, because a live sender keeps the
    // channel open.
    tx.reset();  // only the tasks' copies keep the channel open now
    std::vector<Item> got;
    while (auto item = co_await rx.recv()) got.push_back(*item);
    // Joining rethrows any "receiver gone early" thrown inside send_run.
    for (auto& h : senders) co_await h.join();
    co_return got;
  }(rt.executor()));

  ASSERT_EQ(received.size(), static_cast<size_t>(kSenders * kEach));
  // A missing sender starts at 0 through map default insertion. Each item must then be exactly the
  // next sequence for its sender.
  std::map<int, int> next;
  for (auto [who, seq] : received) {
    EXPECT_EQ(seq, next[who]) << "sender " << who;
    next[who] = seq + 1;
  }
}

TEST(Channel, PlainThreadsBridgeWithBlockingSendAndReceive) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  // Capacity 2 forces the producer thread to block on most of its 300 sends.
  auto [tx, rx] = make_channel<int>(2);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(tx.blocking_send(i));
  });
  // rx is passed by reference. This holds because rt.run blocks until the coroutine finishes.
  auto sum = rt.run([](Receiver<int>& rx) -> asio::awaitable<long> {
    long total = 0;
    while (auto v = co_await rx.recv()) total += *v;
    co_return total;
  }(rx));
  producer.join();
  // 0 + 1 + … + 299 = 44850.
  EXPECT_EQ(sum, 300L * 299 / 2);

  // The other direction: a coroutine feeds a plain thread, which stops reading
  // early; the producer's blocked send then reports the receiver gone.
  auto [tx2, rx2] = make_channel<int>(1);
  std::vector<int> got;
  std::thread consumer([rx2 = std::move(rx2), &got]() mutable {
    // Each blocking_recv is expected to yield a value, so the dereference assumes the channel is
    // still open for these three.
    for (int i = 0; i < 3; ++i) got.push_back(*rx2.blocking_recv());
  });
  auto sent = rt.run([](Sender<int> tx) -> asio::awaitable<int> {
    int n = 0;
    while (co_await tx.send(n)) ++n;
    co_return n;
  }(std::move(tx2)));
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(sent, 3);
}

// Stepping a single-threaded io_context with poll() makes "is parked" an
// observable, deterministic state.
class ChannelSteps : public ::testing::Test {
 protected:
  // Never run by another thread; handlers only execute inside settle's poll calls.
  asio::io_context ioc;
  // Runs every handler that is ready. poll() stops the context whenever it
  // runs out of work and may return early with handlers queued behind the
  // reactor's turn, hence the restarts and the second idle round.
  void settle() {
    // Stops only after two polls in a row run nothing. Any poll that does run something resets the
    // count.
    for (int idle = 0; idle < 2;) {
      ioc.restart();
      idle = ioc.poll() == 0 ? idle + 1 : 0;
    }
  }

  // The outcome of a finished task: its value, or its exception rethrown.
  template <typename T>
  T outcome(JoinHandle<T>& h) {
    std::exception_ptr error;
    std::optional<T> value;
    // The coroutine receives pointers to the locals, which stay valid because settle runs it to
    // completion or parking before this function returns.
    asio::co_spawn(ioc, [](JoinHandle<T>& h, std::exception_ptr* e, std::optional<T>* v) -> asio::awaitable<void> {
      try {
        v->emplace(co_await h.join());
      } catch (...) {
        *e = std::current_exception();
      }
    }(h, &error, &value), asio::detached);
    settle();
    if (error) std::rethrow_exception(error);
    // A join still parked after settle left value empty, so the task had not finished.
    if (!value) throw std::logic_error("task has not finished");
    return std::move(*value);
  }
};

TEST_F(ChannelSteps, FullChannelHoldsTheSenderUntilTheReceiverTakesAnItem) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  // With the two buffered items the channel is at capacity 2.
  EXPECT_EQ(tx.try_send(3), TrySend::Full);

  auto blocked = spawn_task(ioc.get_executor(), tx.send(3));
  settle();
  EXPECT_FALSE(blocked.is_finished());

  EXPECT_EQ(rx.try_recv(), 1);
  settle();
  // The freed slot lets the parked send complete, and it reports true.
  ASSERT_TRUE(outcome(blocked));
  EXPECT_EQ(rx.try_recv(), 2);
  // The item from the parked send is queued after the earlier ones.
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(ChannelSteps, DroppingTheReceiverFailsPendingAndLaterSends) {
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_EQ(tx.try_send("kept"), TrySend::Sent);
  auto blocked = spawn_task(ioc.get_executor(), tx.send("waiting"));
  settle();
  ASSERT_FALSE(blocked.is_finished());

  { auto gone = std::move(rx); }
  settle();
  ASSERT_TRUE(blocked.is_finished());
  // The parked send resolves to false.
  EXPECT_FALSE(outcome(blocked));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send("late"), TrySend::Closed);
}

TEST_F(ChannelSteps, DroppingTheLastSenderWakesAWaitingReceiverAfterTheBufferDrains) {
  auto [tx, rx] = make_channel<int>(4);
  auto tx2 = tx;
  std::vector<std::optional<int>> got;
  auto reader = spawn_task(ioc.get_executor(), [](Receiver<int>& rx, auto* got) -> asio::awaitable<void> {
    // Reads three times; after closure each read is expected to return nullopt.
    for (int i = 0; i < 3; ++i) got->push_back(co_await rx.recv());
  }(rx, &got));
  settle();
  EXPECT_TRUE(got.empty());

  ASSERT_EQ(tx.try_send(7), TrySend::Sent);
  tx.reset();
  settle();
  // The last remaining sender keeps the reader parked on its second read.
  ASSERT_EQ(got.size(), 1u);  // one sender is still there
  EXPECT_FALSE(reader.is_finished());

  tx2.reset();
  settle();
  ASSERT_TRUE(reader.is_finished());
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt, std::nullopt}));
}

TEST_F(ChannelSteps, CancelledReceiveLeavesTheChannelUsable) {
  auto [tx, rx] = make_channel<int>(1);
  CancellationToken token;
  bool ended = false;
  // Starts as a non-empty sentinel, so reading an outer nullopt shows until_cancelled reported
  // cancellation, not a closed channel (inner nullopt).
  std::optional<std::optional<int>> got{std::in_place, 99};  // until_cancelled(recv) result
  auto reader = spawn_task(ioc.get_executor(), [](Receiver<int>& rx, CancellationToken t, bool* ended,
                                                 std::optional<std::optional<int>>* got) -> asio::awaitable<void> {
    *got = co_await until_cancelled(t, rx.recv());
    *ended = true;
  }(rx, token, &ended, &got));
  settle();
  EXPECT_FALSE(reader.is_finished());

  token.cancel();
  settle();
  ASSERT_TRUE(reader.is_finished());
  ASSERT_TRUE(ended);
  EXPECT_EQ(got, std::nullopt);  // cancelled, not "closed"

  // The abandoned wait must not swallow the next item.
  ASSERT_EQ(tx.try_send(5), TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST_F(ChannelSteps, AbortingATaskBlockedInSendThrowsOperationAbortedAndEnqueuesNothing) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  auto blocked = spawn_task(ioc.get_executor(), tx.send(2));
  settle();
  // The blocked send sits behind the buffered 1, since capacity is 1.
  blocked.abort();
  settle();
  ASSERT_TRUE(blocked.is_finished());
  try {
    outcome(blocked);
    ADD_FAILURE() << "an aborted send completed";
  } catch (...) {
    EXPECT_TRUE(is_cancellation(std::current_exception()));
  }
  EXPECT_EQ(rx.try_recv(), 1);
  // Only the first item is present, so the aborted send's 2 was never enqueued.
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(ChannelMake, ZeroCapacityIsRefused) { EXPECT_THROW(make_channel<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace kestrune::async
