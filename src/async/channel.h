// A bounded multi-sender, single-receiver channel.
//
//   auto [tx, rx] = make_channel<Event>(64);
//   co_await tx.send(ev);            // waits while full; false once the receiver is gone
//   while (auto ev = co_await rx.recv()) { ... }   // nullopt: every sender gone, buffer drained
//
// Sender is copyable; the channel closes for the receiver when the last
// Sender is destroyed (or reset). Destroying the Receiver (or close()) makes
// every pending and later send report false and discards what is buffered.
// Both waiting operations honour cancellation (they then throw
// boost::system::system_error(operation_aborted); a cancelled send has not
// enqueued its value). Items are received in the order their sends completed.
//
// Sender and Receiver objects may live on any thread; one object is not to be
// used by two threads at once (copy a Sender instead).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "async/parking.h"

namespace kestrune::async {

enum class TrySend {
  Sent,
  Full,    // the buffer is at capacity; the value was not sent
  Closed,  // the receiver is gone; the value was not sent
};

template <typename T>
struct Channel;
template <typename T>
Channel<T> make_channel(std::size_t capacity);

namespace detail {

template <typename T>
struct ChannelState : Parking {
  static constexpr int kReceiverQueue = 0;  // waits for an item or for the last sender
  static constexpr int kSenderQueue = 1;    // waits for room or for the receiver to go

  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  // All guarded by mutex().
  const std::size_t capacity;
  std::deque<T> buffer;
  std::size_t senders = 1;
  bool receiver_open = true;

  bool ready_locked(int queue) const override {
    if (queue == kReceiverQueue) return !buffer.empty() || senders == 0;
    return !receiver_open || buffer.size() < capacity;
  }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;  // detached: every send reports false
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lk(state_->mutex());
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Sends `value`, waiting while the buffer is full. Returns false (dropping
  // the value) when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    auto st = state_;
    if (!st) co_return false;
    for (;;) {
      {
        std::lock_guard lk(st->mutex());
        if (!st->receiver_open) co_return false;
        if (st->buffer.size() < st->capacity) {
          st->buffer.push_back(std::move(value));
          st->wake_all_locked(State::kReceiverQueue);
          co_return true;
        }
      }
      co_await st->park(State::kSenderQueue);
    }
  }

  // As send(), blocking the calling thread instead of suspending. For plain
  // threads (blocking-pool jobs, library callbacks); never on a runtime worker.
  bool blocking_send(T value) {
    if (!state_) return false;
    std::unique_lock lk(state_->mutex());
    state_->wait_blocking(lk, State::kSenderQueue);
    if (!state_->receiver_open) return false;
    state_->buffer.push_back(std::move(value));
    state_->wake_all_locked(State::kReceiverQueue);
    return true;
  }

  // Sends without waiting.
  TrySend try_send(T value) {
    if (!state_) return TrySend::Closed;
    std::lock_guard lk(state_->mutex());
    if (!state_->receiver_open) return TrySend::Closed;
    if (state_->buffer.size() >= state_->capacity) return TrySend::Full;
    state_->buffer.push_back(std::move(value));
    state_->wake_all_locked(State::kReceiverQueue);
    return TrySend::Sent;
  }

  // True once the receiver is gone (sends can no longer succeed).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mutex());
    return !state_->receiver_open;
  }

  // Releases this sender; the channel closes when it was the last one.
  void reset() noexcept {
    if (!state_) return;
    {
      std::lock_guard lk(state_->mutex());
      if (--state_->senders == 0) state_->wake_all_locked(State::kReceiverQueue);
    }
    state_.reset();
  }

 private:
  using State = detail::ChannelState<T>;
  friend Channel<T> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;  // detached: recv returns nullopt at once
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; waits while the buffer is empty and a sender remains.
  // nullopt once every sender is gone and the buffer is drained.
  asio::awaitable<std::optional<T>> recv() {
    auto st = state_;
    if (!st) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lk(st->mutex());
        if (!st->buffer.empty()) {
          std::optional<T> out(std::move(st->buffer.front()));
          st->buffer.pop_front();
          st->wake_all_locked(State::kSenderQueue);
          co_return out;
        }
        if (st->senders == 0) co_return std::nullopt;
      }
      co_await st->park(State::kReceiverQueue);
    }
  }

  // As recv(), blocking the calling thread instead of suspending. For plain
  // threads only; never on a runtime worker.
  std::optional<T> blocking_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lk(state_->mutex());
    state_->wait_blocking(lk, State::kReceiverQueue);
    if (state_->buffer.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->buffer.front()));
    state_->buffer.pop_front();
    state_->wake_all_locked(State::kSenderQueue);
    return out;
  }

  // The next item if one is buffered.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lk(state_->mutex());
    if (state_->buffer.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->buffer.front()));
    state_->buffer.pop_front();
    state_->wake_all_locked(State::kSenderQueue);
    return out;
  }

  // Closes the channel from the receiving end: pending and later sends report
  // false; buffered items are discarded.
  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lk(state_->mutex());
      state_->receiver_open = false;
      dropped.swap(state_->buffer);
      state_->wake_all_locked(State::kSenderQueue);
    }
    state_.reset();
  }

 private:
  using State = detail::ChannelState<T>;
  friend Channel<T> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

template <typename T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A channel holding up to `capacity` (at least 1) undelivered items.
template <typename T>
Channel<T> make_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return Channel<T>{Sender<T>(st), Receiver<T>(st)};
}

}  // namespace kestrune::async
