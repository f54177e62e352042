/*
 * Each session's claim lives as one map entry holding its turn's cancellation token, and a
 * TurnSlot owns that entry. try_begin_turn inserts the entry, and the slot erases it on
 * destruction or move-assignment. cancel copies the token and cancels it after unlocking.
 */
#include "api/services/turn_slots.h"

namespace kestrune::api {

bool InFlightTurns::is_in_flight(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return entries_.find(std::string(session_id)) != entries_.end();
}

bool InFlightTurns::cancel(std::string_view session_id) const {
  std::optional<async::CancellationToken> token;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(session_id));
    if (it == entries_.end()) return false;
    token = it->second;
  }
  // Cancelled outside the lock: cancellation callbacks run on this thread.
  token->cancel();
  return true;
}

size_t InFlightTurns::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

TurnSlot::TurnSlot(std::string session_id, std::shared_ptr<InFlightTurns> turns, async::CancellationToken token)
    : session_id_(std::move(session_id)), turns_(std::move(turns)), token_(std::move(token)) {}

// Copies the token but moves turns_, which leaves the source's pointer null, so the source's
// destructor releases nothing.
TurnSlot::TurnSlot(TurnSlot&& other) noexcept
    : session_id_(std::move(other.session_id_)), turns_(std::move(other.turns_)), token_(other.token_) {}

TurnSlot& TurnSlot::operator=(TurnSlot&& other) noexcept {
  if (this != &other) {
    // Frees any slot this guard already held before it takes over the other's.
    release();
    session_id_ = std::move(other.session_id_);
    turns_ = std::move(other.turns_);
    token_ = other.token_;
  }
  return *this;
}

TurnSlot::~TurnSlot() { release(); }

void TurnSlot::release() noexcept {
  if (!turns_) return;
  async::CancellationToken dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(turns_->mutex_);
    auto it = turns_->entries_.find(session_id_);
    if (it != turns_->entries_.end()) {
      dropped = std::move(it->second);
      turns_->entries_.erase(it);
    }
  }
  // Clearing turns_ makes a repeated release, or the destructor after a move-assignment, a no-op.
  turns_.reset();
}

std::optional<TurnSlot> try_begin_turn(const std::shared_ptr<InFlightTurns>& turns, std::string session_id) {
  async::CancellationToken token;
  {
    std::lock_guard lock(turns->mutex_);
    // emplace never overwrites, so a second claim for a busy session fails and keeps the running
    // turn's token.
    if (!turns->entries_.emplace(session_id, token).second) return std::nullopt;
  }
  return TurnSlot(std::move(session_id), turns, std::move(token));
}

}  // namespace kestrune::api
