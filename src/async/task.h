// Spawning coroutines and joining them.
//
//   JoinHandle<int> h = spawn_task(rt.executor(), compute());
//   int v = co_await h.join();   // or rethrows what compute() threw
//   h.abort();                   // requests cancellation of compute()
//
// Every spawned task runs on a strand of its own over the given executor, so
// its body, including both sides of any `||`, never runs on two threads at
// once. Dropping a JoinHandle detaches the task: it runs on to completion.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/parking.h"

namespace kestrune::async {

namespace detail {

struct TaskCore : Parking {
  static constexpr int kJoinQueue = 0;
  TaskCore();
  ~TaskCore() override;

  // Guarded by mutex().
  bool done = false;
  bool taken = false;
  std::exception_ptr error;

  bool ready_locked(int) const override { return done; }

  // The task's strand and the signal abort() emits on it (task.cpp).
  struct Control;
  std::unique_ptr<Control> control;
};

template <typename T>
struct TaskState : TaskCore {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> value;  // guarded by mutex()
};

// Starts `body` on a new strand over `ex`; `core` is completed when it ends.
void spawn_core(const Executor& ex, std::shared_ptr<TaskCore> core, asio::awaitable<void> body);
void abort_core(const std::shared_ptr<TaskCore>& core);

template <typename T>
asio::awaitable<void> run_into(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    std::lock_guard lk(st->mutex());
    st->value.emplace();
  } else {
    T v = co_await std::move(body);
    std::lock_guard lk(st->mutex());
    st->value.emplace(std::move(v));
  }
}

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;

  bool valid() const noexcept { return state_ != nullptr; }

  // Waits for the task and yields its value, or rethrows the exception that
  // ended it (an aborted task usually ends with
  // boost::system::system_error(operation_aborted)). Cancelling the join
  // itself leaves the task running. A task's outcome can be taken once: a
  // second join throws std::logic_error.
  asio::awaitable<T> join() {
    auto st = state_;
    if (!st) throw std::logic_error("join on an empty JoinHandle");
    for (;;) {
      {
        std::lock_guard lk(st->mutex());
        if (st->done) {
          if (st->taken) throw std::logic_error("task outcome already taken");
          st->taken = true;
          if (st->error) std::rethrow_exception(st->error);
          if constexpr (std::is_void_v<T>) {
            co_return;
          } else {
            co_return std::move(*st->value);
          }
        }
      }
      co_await st->park(detail::TaskCore::kJoinQueue);
    }
  }

  // Requests cancellation of the task: its current and later waits fail with
  // operation_aborted. No effect once it has finished. Thread-safe.
  void abort() const {
    if (state_) detail::abort_core(state_);
  }

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mutex());
    return state_->done;
  }

 private:
  template <typename U>
  friend JoinHandle<U> spawn_task(const Executor& ex, asio::awaitable<U> body);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs `body` as an independent task on a new strand over `ex`.
template <typename T>
JoinHandle<T> spawn_task(const Executor& ex, asio::awaitable<T> body) {
  auto st = std::make_shared<detail::TaskState<T>>();
  detail::spawn_core(ex, st, detail::run_into<T>(st, std::move(body)));
  return JoinHandle<T>(std::move(st));
}

}  // namespace kestrune::async
