// A mutex for coroutines: a waiting task is suspended, not its thread.
//
//   async::Mutex mu;                       // share it (it lives in a shared_ptr)
//   async::MutexGuard held = co_await mu.lock();
//   ...                                    // may co_await while held
//   // released when `held` goes (or held.unlock())
//
// Waiters are served in the order they asked (first come, first served). A
// wait honours Asio per-operation cancellation: it then throws
// system_error(operation_aborted) and gives up its place without ever
// holding the lock, so a cancelled waiter never blocks the ones behind it.
// The guard may be released on any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "async/awaitable.h"

namespace kestrune::async {

namespace detail {
struct MutexState;
}  // namespace detail

class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  bool owns_lock() const noexcept { return state_ != nullptr; }
  void unlock() noexcept;

 private:
  friend class Mutex;
  explicit MutexGuard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::MutexState> state_;
};

class Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  // Waits for the lock, then holds it through the returned guard.
  asio::awaitable<MutexGuard> lock();
  // Takes the lock only when it is free and nobody waits for it.
  MutexGuard try_lock();

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace kestrune::async
