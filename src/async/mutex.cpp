#include "async/mutex.h"

#include <exception>
#include <set>

#include "async/parking.h"

namespace kestrune::async {

namespace detail {

// Tickets are handed out in order; `serving` is the ticket whose holder may
// take the lock next. Each ticket parks on its own queue (the ticket number
// folded into an int), so a release wakes exactly the next waiter.
struct MutexState : Parking {
  // All guarded by mutex().
  uint64_t next_ticket = 0;
  uint64_t serving = 0;
  bool locked = false;
  std::set<uint64_t> abandoned;  // tickets of cancelled waiters not yet served

  static int queue_of(uint64_t ticket) { return static_cast<int>(ticket & 0x3fffffff); }

  bool ready_locked(int queue) const override { return !locked && queue_of(serving) == queue; }

  // REQUIRES: mutex() held and the lock free. Moves `serving` past abandoned
  // tickets and wakes the waiter now at the front.
  void hand_on_locked() {
    while (!abandoned.empty() && *abandoned.begin() == serving) {
      abandoned.erase(abandoned.begin());
      ++serving;
    }
    if (serving != next_ticket) wake_all_locked(queue_of(serving));
  }
};

}  // namespace detail

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void MutexGuard::unlock() noexcept {
  auto st = std::move(state_);
  if (!st) return;
  std::lock_guard lk(st->mutex());
  st->locked = false;
  ++st->serving;
  st->hand_on_locked();
}

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}
Mutex::~Mutex() = default;

asio::awaitable<MutexGuard> Mutex::lock() {
  auto st = state_;
  uint64_t ticket = 0;
  {
    std::lock_guard lk(st->mutex());
    ticket = st->next_ticket++;
    if (!st->locked && st->serving == ticket) {
      st->locked = true;
      co_return MutexGuard(st);
    }
  }
  std::exception_ptr failure;
  for (;;) {
    try {
      co_await st->park(detail::MutexState::queue_of(ticket));
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lk(st->mutex());
    if (failure) {
      if (st->serving == ticket && !st->locked) {
        ++st->serving;
        st->hand_on_locked();
      } else {
        st->abandoned.insert(ticket);
      }
      break;
    }
    if (!st->locked && st->serving == ticket) {
      st->locked = true;
      co_return MutexGuard(st);
    }
  }
  std::rethrow_exception(failure);
}

MutexGuard Mutex::try_lock() {
  std::lock_guard lk(state_->mutex());
  if (state_->locked || state_->serving != state_->next_ticket) return {};
  ++state_->next_ticket;
  state_->locked = true;
  return MutexGuard(state_);
}

}  // namespace kestrune::async
