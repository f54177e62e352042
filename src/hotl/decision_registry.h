// The decision registry: wakes a suspended tool call with the operator's
// verdict, or tells it that nobody decided in time.
//
// Per escalation it persists the escalation and its pending row, parks the
// sending end of a one-shot channel under the escalation id and arms one
// timer task for the deadline. An operator's decision (resolve_decision)
// or the timer takes the sender out of the map; the map's remove is atomic,
// so a waiting call receives at most one outcome, never both.
//
// At start-up replay_pending_decisions rebuilds the registry from the store:
// requests still pending get a sender whose receiver is already closed (no
// call of this process waits for them) and a timer that marks them expired
// at their stored deadline. The sweep also closes requests whose deadline
// passed while no server ran ("expired", decided_at = their expires_at).
//
// Threads. Every member may be called from any task at once; no lock is
// held across an await (the store is called before the map is touched).
// Each timer task holds a handle on the registry, which therefore lives as
// long as any timer is pending; shutdown() ends the timers early (serve's
// shutdown and tests).
//
// Logs go to kestrune_api::hotl::decision_registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "agent/hotl_gate.h"
#include "async/awaitable.h"
#include "async/cancellation.h"
#include "async/oneshot.h"
#include "hotl/decision_store.h"
#include "storage/repositories/hotl_escalations.h"
#include "types/error.h"

namespace kestrune::hotl {

using DecisionDeadline = std::chrono::steady_clock::time_point;

// What register_decision_waiter hands the suspending gate.
struct DecisionWaiter {
  Uuid escalation_id{};
  agent::DecisionWaiter receiver;
  DecisionDeadline deadline;
};

// Storage: the store's error, displayed as its own text (the error is the
// cause). NotFound: "escalation_id not found or already terminalised".
class DecisionRegistryError : public types::Error {
 public:
  enum class Kind { Storage, NotFound };
  static DecisionRegistryError storage(const storage::StorageError& e);
  static DecisionRegistryError not_found();
  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  DecisionRegistryError(Kind kind, std::string display, std::exception_ptr cause, types::Diag diag);
  Kind kind_;
  types::Diag diag_;
};

struct ReplayStats {
  uint64_t count = 0;       // open requests listed
  uint64_t reattached = 0;  // given a timer
  uint64_t expired = 0;     // closed as expired by the sweep, or found expired in the loop
  bool operator==(const ReplayStats&) const = default;
};

class DecisionRegistry : public std::enable_shared_from_this<DecisionRegistry> {
 public:
  // An empty registry; timers run on `ex`.
  static std::shared_ptr<DecisionRegistry> create(async::Executor ex,
                                                  std::shared_ptr<storage::HotlEscalationRepository> store);

  // The start-up replay (see above). A failure to list the open requests is
  // a DecisionRegistryError (Storage); a failing sweep is logged (WARN) and
  // passed over. Logs "hotl: replayed pending decision waiters from the
  // SQLite store" with count, reattached and expired.
  static boost::asio::awaitable<std::shared_ptr<DecisionRegistry>> replay_pending_decisions(
      async::Executor ex, std::shared_ptr<storage::HotlEscalationRepository> store, ReplayStats* stats = nullptr);

  // Persists both rows (nothing is registered when that fails:
  // DecisionRegistryError Storage), parks a sender under the escalation id
  // (replacing, and so closing, an earlier one), arms the timer, and
  // returns the receiving end.
  boost::asio::awaitable<DecisionWaiter> register_decision_waiter(storage::HotlEscalation escalation,
                                                                  storage::HotlPendingRecord pending,
                                                                  DecisionDeadline deadline);

  // An operator's verdict: moves the pending row to "resolved" (only while
  // it is pending and unexpired), then hands the outcome to the parked call.
  // True only when a waiting call received it; false when the row did not
  // change, no call of this process is parked, or the call stopped
  // waiting. Store failures are StorageError (the call keeps waiting). The
  // timer is left to fire; it then changes nothing.
  boost::asio::awaitable<bool> resolve_decision(Uuid escalation_id, DecisionVerdict verdict, std::string decided_by);

  // Takes the parked sender out and sends it Timeout; false when none was
  // parked (decided, replaced, or already timed out).
  bool time_out_decision_waiter(const Uuid& escalation_id);

  // Ends every timer without expiring anything. Idempotent.
  void shutdown();

  const std::shared_ptr<storage::HotlEscalationRepository>& store() const { return store_; }
  // Senders parked right now (diagnostics and tests).
  size_t parked() const;

 private:
  DecisionRegistry(async::Executor ex, std::shared_ptr<storage::HotlEscalationRepository> store)
      : ex_(std::move(ex)), store_(std::move(store)) {}

  struct UuidHash {
    size_t operator()(const Uuid& id) const noexcept;
  };
  using Sender = async::OneShotSender<agent::ResolvedDecision>;

  void park(const Uuid& id, Sender sender);
  std::optional<Sender> take(const Uuid& id);
  void arm_timer(const Uuid& id, DecisionDeadline deadline);
  static boost::asio::awaitable<void> expire_escalation_after(std::shared_ptr<DecisionRegistry> self, Uuid id,
                                                              DecisionDeadline deadline);

  async::Executor ex_;
  std::shared_ptr<storage::HotlEscalationRepository> store_;
  async::CancellationToken shutdown_;
  mutable std::mutex mu_;
  std::unordered_map<Uuid, Sender, UuidHash> waiters_;  // guarded by mu_
};

}  // namespace kestrune::hotl
