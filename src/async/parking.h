// The one suspension mechanism under every primitive in this module.
//
// A primitive keeps its state behind `mutex()` and parks coroutines on numbered
// queues until the state changes. It says when a queue's waiters can go on by
// overriding ready_locked(). The pattern, with the condition re-checked after
// every wake-up:
//
//   for (;;) {
//     { std::lock_guard lk(st->mutex()); if (<ready>) co_return <take>; }
//     co_await st->park(kQueue);  // does not suspend if ready_locked(kQueue) now holds
//   }
//
// and on the changing side, with the lock held: `st->wake_all_locked(kQueue)`.
//
// Wake-ups are posted to each waiter's own associated executor, never run
// inline, so waking under the lock is safe. A parked wait honours Asio
// per-operation cancellation (terminal, partial or total): it then throws
// boost::system::system_error(asio::error::operation_aborted). Cancellation
// signals must be emitted from the waiter's executor (a strand), as Asio
// requires of every operation.
//
// A parked coroutine counts as outstanding work of its io_context. When the
// context shuts down, coroutines still parked are taken back and destroyed
// with it instead of leaking.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "async/awaitable.h"

namespace kestrune::async::detail {

class Parking : public std::enable_shared_from_this<Parking> {
 public:
  Parking() = default;
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;
  virtual ~Parking();

  std::mutex& mutex() const noexcept { return mu_; }

  // REQUIRES: mutex() held. Wakes every coroutine parked on `queue`.
  void wake_all_locked(int queue) noexcept;

  // Suspends on `queue` unless ready_locked(queue) already holds. Returns
  // once woken; the caller re-checks its condition. REQUIRES: the object is
  // owned by a std::shared_ptr and mutex() is not held.
  asio::awaitable<void> park(int queue);

  // Blocks the calling thread until ready_locked(queue) holds. For bridging
  // plain threads (blocking-pool jobs, library callbacks) only: never call it
  // on an io_context worker. REQUIRES: `lk` holds mutex().
  void wait_blocking(std::unique_lock<std::mutex>& lk, int queue);

  // A suspended coroutine; defined in parking.cpp.
  struct Waiter;

 protected:
  // REQUIRES: mutex() held. Whether waiters on `queue` can go on now.
  virtual bool ready_locked(int queue) const = 0;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  std::condition_variable blocked_cv_;
  int blocked_ = 0;  // threads in wait_blocking; guarded by mu_

  // Removes `waiter` if it is still parked here (the context's shutdown).
  std::shared_ptr<Waiter> withdraw(const Waiter* waiter);

  friend struct CancelWaiter;
  friend class ParkingService;
};

}  // namespace kestrune::async::detail
