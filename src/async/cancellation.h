// Cooperative cancellation shared between the code that stops work and the
// work itself.
//
// A CancellationToken is a cheap, copyable handle on one shared flag. Every
// copy sees cancel() from any thread. child() makes a token that is cancelled
// with its parent but can also be cancelled alone. Work observes a token by
// polling is_cancelled(), by awaiting wait() (usually raced against the work
// with `||`, see async/race.h), or by registering a callback with on_cancel().
//
// All members are thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "async/awaitable.h"

namespace kestrune::async {

class CancellationToken;

// Keeps a callback registered with CancellationToken::on_cancel(). Destroying
// or reset()-ing it unregisters the callback: afterwards the callback will not
// be started (one already running on another thread may still be finishing).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  void reset() noexcept;

 private:
  friend class CancellationToken;
  struct State;
  CancelRegistration(std::weak_ptr<State> state, unsigned long id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<State> state_;
  unsigned long id_ = 0;
};

class CancellationToken {
 public:
  // A fresh, uncancelled token.
  CancellationToken();

  // Cancels this token and every child made from it. Idempotent. Callbacks
  // registered with on_cancel() run on the calling thread, outside any lock.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // A token cancelled when this one is (at once if this one already is) and
  // cancellable on its own without touching this one.
  CancellationToken child() const;

  // Completes once the token is cancelled. Itself cancellable, so that
  // `co_await (work() || token.wait())` ends the losing side.
  asio::awaitable<void> wait() const;

  // Runs `fn` once when the token is cancelled; if it already is, runs it now
  // on the calling thread. `fn` must not throw.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // Tokens are equal when they share one flag.
  bool operator==(const CancellationToken& other) const noexcept { return state_ == other.state_; }

 private:
  using State = CancelRegistration::State;
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::async
