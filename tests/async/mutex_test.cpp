/*
 * Tests the async Mutex in two settings on a four-worker Runtime. Queued lockers must be granted
 * the lock in arrival order, and one aborted while waiting must drop out without taking a turn.
 * Many tasks hammering one lock must never overlap inside it. The lock is held through a
 * MutexGuard, which releases it when destroyed or on unlock().
 */
#include "async/mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/task.h"

namespace kestrune::async {
namespace {

class MutexTest : public ::testing::Test {
 protected:
  Runtime rt{{.worker_threads = 4, .blocking_threads = 1}};
};

// Takes the lock, records its number, then holds the lock until told.
asio::awaitable<void> take_and_record(std::shared_ptr<Mutex> mu, int id, std::shared_ptr<std::vector<int>> order,
                                      std::shared_ptr<Receiver<int>> release) {
  // The guard lives until the coroutine ends, so the lock is held across the wait for a release
  // token.
  MutexGuard held = co_await mu->lock();
  order->push_back(id);  // guarded by the mutex itself
  // Each waiter consumes one token, so the test controls exactly when each holder lets go.
  co_await release->recv();
}

TEST_F(MutexTest, WaitersAreServedInArrivalOrderAndACancelledOneGivesUpItsPlace) {
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mu = std::make_shared<Mutex>();
    auto order = std::make_shared<std::vector<int>>();
    auto [tx, rx] = make_channel<int>(16);
    auto release = std::make_shared<Receiver<int>>(std::move(rx));

    // The test holds the lock first, so all four waiters must queue.
    MutexGuard first = co_await mu->lock();
    EXPECT_FALSE(mu->try_lock().owns_lock());
    std::vector<JoinHandle<void>> waiters;
    for (int id = 1; id <= 4; ++id) {
      waiters.push_back(spawn_task(ex, take_and_record(mu, id, order, release)));
      // Each waiter must be parked before the next one asks.
      for (int spin = 0; spin < 50; ++spin) co_await asio::post(ex, asio::use_awaitable);
    }
    waiters[1].abort();  // waiter 2 leaves while queued
    // Hands the lock to waiter 1, the first in the queue, with waiter 2 already gone.
    first.unlock();
    // One token per remaining waiter (1, 3, 4). Capacity 16 keeps these sends from blocking.
    for (int i = 0; i < 3; ++i) co_await tx.send(0);
    for (auto i : {0, 2, 3}) co_await waiters[i].join();
    EXPECT_EQ(*order, (std::vector<int>{1, 3, 4}));
    // Every guard has been released, so the lock is free.
    EXPECT_TRUE(mu->try_lock().owns_lock());
  }());
}

TEST_F(MutexTest, ManyTasksNeverOverlap) {
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mu = std::make_shared<Mutex>();
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto overlaps = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 64; ++i) {
      tasks.push_back(spawn_task(ex, [](std::shared_ptr<Mutex> m, std::shared_ptr<std::atomic<int>> in,
                                        std::shared_ptr<std::atomic<int>> bad) -> asio::awaitable<void> {
        for (int round = 0; round < 20; ++round) {
          MutexGuard g = co_await m->lock();
          // fetch_add returns the previous count, so anything but 0 means another task was inside.
          if (in->fetch_add(1) != 0) bad->fetch_add(1);
          auto here = co_await asio::this_coro::executor;
          // Yields while holding the lock, giving other threads a chance to enter if exclusion
          // failed; 64 × 20 = 1280 guarded sections in all.
          co_await asio::post(here, asio::use_awaitable);
          in->fetch_sub(1);
        }
      }(mu, inside, overlaps)));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(overlaps->load(), 0);
  }());
}

}  // namespace
}  // namespace kestrune::async
