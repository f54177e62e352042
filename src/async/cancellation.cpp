/*
 * Implements cancellation tokens over one shared State. The State holds an atomic flag, a
 * mutex-guarded map of callbacks keyed by registration id, and the Parking queue that suspended
 * wait() calls sleep on. cancel() sets the flag once, wakes the waiters and runs the callbacks it
 * removed from the map. A CancelRegistration holds a weak reference and its id so it can remove
 * its callback later.
 */
#include "async/cancellation.h"

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "async/parking.h"

namespace kestrune::async {

namespace {
// This is the only Parking queue index: waiters park on it and cancel() wakes it.
constexpr int kCancelQueue = 0;
}

struct CancelRegistration::State : detail::Parking {
  std::atomic<bool> cancelled{false};
  // Ids start at 1 because 0 marks a registration that holds nothing, so reset() on such a
  // registration finds no entry.
  unsigned long next_id = 1;                                // guarded by mutex()
  std::map<unsigned long, std::function<void()>> callbacks;  // guarded by mutex()
  // A child's link to its parent; unregistered when the child state dies.
  CancelRegistration parent_link;

  bool ready_locked(int) const override { return cancelled.load(std::memory_order_relaxed); }
};

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() noexcept {
  if (auto s = state_.lock()) {
    // Moving the callback out lets it, and whatever it captured, be destroyed after the mutex is
    // released.
    std::function<void()> dropped;  // destroyed outside the lock
    {
      std::lock_guard lk(s->mutex());
      auto it = s->callbacks.find(id_);
      if (it != s->callbacks.end()) {
        dropped = std::move(it->second);
        s->callbacks.erase(it);
      }
    }
  }
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::map<unsigned long, std::function<void()>> callbacks;
  {
    std::lock_guard lk(state_->mutex());
    if (state_->cancelled.load(std::memory_order_relaxed)) return;
    state_->cancelled.store(true, std::memory_order_release);
    // Callbacks are taken out under the lock and run after it, so one may call on_cancel or reset
    // without deadlocking on this mutex; the early return keeps a second cancel() from running
    // any.
    callbacks.swap(state_->callbacks);
    state_->wake_all_locked(kCancelQueue);
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  auto child_state = std::make_shared<State>();
  std::weak_ptr<State> weak_child = child_state;
  // The callback holds only a weak reference, so the parent never keeps the child alive. Storing
  // the registration in the child's state removes the callback from the parent when the child
  // dies.
  child_state->parent_link = on_cancel([weak_child] {
    if (auto c = weak_child.lock()) CancellationToken(std::move(c)).cancel();
  });
  return CancellationToken(std::move(child_state));
}

asio::awaitable<void> CancellationToken::wait() const {
  auto state = state_;  // keeps the flag alive while suspended
  // The flag is rechecked after each wake, so the loop ends only once it reads true.
  while (!state->cancelled.load(std::memory_order_acquire)) {
    co_await state->park(kCancelQueue);
  }
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mutex());
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  // If the token is already cancelled, fn runs here outside the lock, and the empty registration
  // has nothing to remove.
  fn();
  return CancelRegistration();
}

}  // namespace kestrune::async
