// At most one turn per session: the map of sessions with a turn in flight,
// each with its turn's cancellation token, and the guard that owns an entry.
//
// A turn claims its slot with try_begin_turn before it stores anything and
// holds the TurnSlot until its bookkeeping is done; whoever holds the guard
// last releases the entry by dropping it. The map's token and the guard's are
// one token: cancelling the map's entry (the cancel route) cancels the turn.
//
// Thread-safe. The mutex is held only for one lookup, insert or removal,
// never across a wait.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/cancellation.h"

namespace kestrune::api {

class TurnSlot;

class InFlightTurns {
 public:
  // True while a turn of the session holds its slot.
  bool is_in_flight(std::string_view session_id) const;
  // Cancels the session's running turn; false when none is in flight. The
  // entry stays until the turn releases its slot.
  bool cancel(std::string_view session_id) const;
  size_t size() const;

 private:
  friend std::optional<TurnSlot> try_begin_turn(const std::shared_ptr<InFlightTurns>& turns, std::string session_id);
  friend class TurnSlot;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, async::CancellationToken> entries_;  // guarded by mutex_
};

// Owns one entry of InFlightTurns; dropping it removes the entry (dropping
// does not cancel the token). Move-only.
class TurnSlot {
 public:
  TurnSlot(TurnSlot&& other) noexcept;
  TurnSlot& operator=(TurnSlot&& other) noexcept;
  TurnSlot(const TurnSlot&) = delete;
  TurnSlot& operator=(const TurnSlot&) = delete;
  ~TurnSlot();

  const std::string& session_id() const noexcept { return session_id_; }
  // The turn's token; the agent run gets a copy.
  const async::CancellationToken& token() const noexcept { return token_; }

 private:
  friend std::optional<TurnSlot> try_begin_turn(const std::shared_ptr<InFlightTurns>& turns, std::string session_id);
  TurnSlot(std::string session_id, std::shared_ptr<InFlightTurns> turns, async::CancellationToken token);
  void release() noexcept;

  std::string session_id_;
  std::shared_ptr<InFlightTurns> turns_;  // null once moved from
  async::CancellationToken token_;
};

// The session's slot with a fresh token, or nothing when the session already
// has a turn in flight (the running turn is not touched).
std::optional<TurnSlot> try_begin_turn(const std::shared_ptr<InFlightTurns>& turns, std::string session_id);

}  // namespace kestrune::api
