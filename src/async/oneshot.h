// A single value handed from one producer to one consumer.
//
//   auto [tx, rx] = make_oneshot<Verdict>();
//   tx.send(v);                       // at most once; false if the receiver is gone
//   std::optional<Verdict> v = co_await rx.recv();   // nullopt: sender dropped without a value
//
// recv() honours cancellation. Both ends are move-only and may live on any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "async/parking.h"

namespace kestrune::async {

template <typename T>
struct OneShot;
template <typename T>
OneShot<T> make_oneshot();

namespace detail {

template <typename T>
struct OneShotState : Parking {
  static constexpr int kReceiverQueue = 0;
  // All guarded by mutex().
  std::optional<T> value;
  bool sender_open = true;
  bool receiver_open = true;

  bool ready_locked(int) const override { return value.has_value() || !sender_open; }
};

}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { reset(); }

  // Delivers `value` and spends the sender. Returns false (dropping the value)
  // when the receiver is gone or the sender is already spent.
  bool send(T value) {
    auto st = std::move(state_);
    if (!st) return false;
    std::lock_guard lk(st->mutex());
    st->sender_open = false;
    if (!st->receiver_open) return false;
    st->value.emplace(std::move(value));
    st->wake_all_locked(State::kReceiverQueue);
    return true;
  }

  // True when a send can no longer be delivered.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mutex());
    return !state_->receiver_open;
  }

  // Gives up without a value; the receiver learns it.
  void reset() noexcept {
    if (!state_) return;
    {
      std::lock_guard lk(state_->mutex());
      state_->sender_open = false;
      state_->wake_all_locked(State::kReceiverQueue);
    }
    state_.reset();
  }

 private:
  using State = detail::OneShotState<T>;
  friend OneShot<T> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { reset(); }

  // The value once sent; nullopt when the sender went away without one (or
  // the value was already taken).
  asio::awaitable<std::optional<T>> recv() {
    auto st = state_;
    if (!st) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lk(st->mutex());
        if (st->value) {
          std::optional<T> out(std::move(st->value));
          st->value.reset();
          co_return out;
        }
        if (!st->sender_open) co_return std::nullopt;
      }
      co_await st->park(State::kReceiverQueue);
    }
  }

  // The value if it has arrived (taking it).
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lk(state_->mutex());
    std::optional<T> out(std::move(state_->value));
    state_->value.reset();
    return out;
  }

  // Stops listening: a later send reports false.
  void reset() noexcept {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lk(state_->mutex());
      state_->receiver_open = false;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

 private:
  using State = detail::OneShotState<T>;
  friend OneShot<T> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <typename T>
struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <typename T>
OneShot<T> make_oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return OneShot<T>{OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace kestrune::async
