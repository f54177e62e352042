/*
 * Implements the registry from its header. Each escalation is persisted through the store, its
 * one-shot sender is parked in a mutex-guarded map keyed by escalation id, and a detached timer
 * coroutine is spawned for its deadline. The operator path (resolve_decision) and the timer path
 * (expire_escalation_after, then time_out_decision_waiter) both finish through take(), which
 * removes the sender under the lock, so only the first of them can send. The store is awaited
 * before the map is touched, so no lock spans a co_await.
 */
#include "hotl/decision_registry.h"

#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.h"
#include "async/task.h"
#include "log/log.h"
#include "types/ids.h"
#include "types/time.h"

namespace kestrune::hotl {

namespace asio = boost::asio;
using storage::HotlVerdict;

namespace {

constexpr std::string_view kRegistryLogTarget = "kestrune_api::hotl::decision_registry";

// The timestamp is taken here, when the outcome is built for the waiting call, separately from
// whatever time the store records on the row.
agent::ResolvedDecision outcome(std::optional<std::string> decided_by, agent::HotlVerdict verdict) {
  return agent::ResolvedDecision{std::move(decided_by), std::move(verdict), types::Timestamp::now()};
}

// Closes the requests whose deadline is at or before `now`; a failure is
// logged and counts as none closed.
asio::awaitable<uint64_t> sweep_overdue(storage::HotlEscalationRepository& store, types::Timestamp now) {
  try {
    co_return co_await store.expire_overdue_pending(now);
  } catch (const storage::StorageError& e) {
    log::warn(kRegistryLogTarget, "hotl: boot sweep of overdue pending escalations failed — leaving them pending",
              {{"error", e.display()}});
  }
  // Reached only after a StorageError was logged; zero keeps the failed sweep out of the replay's
  // expired count.
  co_return 0;
}

}  // namespace

DecisionRegistryError::DecisionRegistryError(Kind kind, std::string display, std::exception_ptr cause,
                                             types::Diag diag)
    : types::Error(std::move(display), std::move(cause)), kind_(kind), diag_(std::move(diag)) {}

DecisionRegistryError DecisionRegistryError::storage(const storage::StorageError& e) {
  return DecisionRegistryError(Kind::Storage, e.display(), std::make_exception_ptr(e),
                               types::Diag::tuple("Storage", {e.diagnostic()}));
}

DecisionRegistryError DecisionRegistryError::not_found() {
  return DecisionRegistryError(Kind::NotFound, "escalation_id not found or already terminalised", nullptr,
                               types::Diag::tuple("NotFound"));
}

types::Diag DecisionRegistryError::diagnostic() const { return diag_; }

size_t DecisionRegistry::UuidHash::operator()(const Uuid& id) const noexcept {
  // Version-4 ids are random: any eight of their bytes hash well.
  uint64_t v;
  // Reads bytes 8 to 15 of the id; memcpy rather than a pointer cast avoids alignment and aliasing
  // problems.
  std::memcpy(&v, id.data() + 8, sizeof v);
  return static_cast<size_t>(v);
}

std::shared_ptr<DecisionRegistry> DecisionRegistry::create(async::Executor ex,
                                                           std::shared_ptr<storage::HotlEscalationRepository> store) {
  // Plain new instead of make_shared, because the constructor is private.
  return std::shared_ptr<DecisionRegistry>(new DecisionRegistry(std::move(ex), std::move(store)));
}

asio::awaitable<std::shared_ptr<DecisionRegistry>> DecisionRegistry::replay_pending_decisions(
    async::Executor ex, std::shared_ptr<storage::HotlEscalationRepository> store, ReplayStats* stats_out) {
  // One instant serves as the boundary for both the sweep and the listing of open rows.
  auto now = types::Timestamp::now();
  ReplayStats stats;
  // Requests whose deadline passed while no server ran would otherwise stay
  // "pending" for ever; they are closed at their own deadline.
  stats.expired = co_await sweep_overdue(*store, now);

  std::vector<storage::HotlPendingRecord> rows;
  try {
    // Unlike the sweep, a listing failure aborts the replay, and no registry is returned.
    rows = co_await store->list_open_pending(now);
  } catch (const storage::StorageError& e) {
    throw DecisionRegistryError::storage(e);
  }
  stats.count = rows.size();

  auto registry = create(std::move(ex), store);
  uint64_t late = 0;
  for (const auto& row : rows) {
    // The clock is re-read for each row because the listing and earlier iterations take time. A
    // row that expired at 10:00:05 but is reached at 10:00:06 counts as late and gets no timer.
    auto t = types::Timestamp::now();
    if (row.expires_at <= t) {
      ++late;
      continue;
    }
    // Turns the remaining wall-clock time into a steady-clock deadline: a row expiring 30 s after
    // t gets steady now + 30 s, so wall-clock adjustments do not move the timer.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(row.expires_at.since(t));
    // Nobody of this process waits for an escalation of an earlier run.
    auto [sender, receiver] = async::make_oneshot<agent::ResolvedDecision>();
    // With the receiver gone, a later send finds nobody. resolve_decision then still changes the
    // row but returns false.
    receiver.reset();
    registry->park(row.escalation_id, std::move(sender));
    ++stats.reattached;
    registry->arm_timer(row.escalation_id, deadline);
  }
  if (late > 0) {
    // Their deadline passed during the replay: the same sweep closes them.
    stats.expired += late;
    // This sweep's own count is discarded because the late rows were already added. They stay
    // counted even if the sweep fails.
    co_await sweep_overdue(*store, types::Timestamp::now());
  }
  log::info(kRegistryLogTarget, "hotl: replayed pending decision waiters from the SQLite store",
            {{"count", stats.count}, {"reattached", stats.reattached}, {"expired", stats.expired}});
  // A null stats_out just skips the copy.
  if (stats_out) *stats_out = stats;
  co_return registry;
}

asio::awaitable<DecisionWaiter> DecisionRegistry::register_decision_waiter(storage::HotlEscalation escalation,
                                                                           storage::HotlPendingRecord pending,
                                                                           DecisionDeadline deadline) {
  Uuid id = escalation.id;
  try {
    co_await store_->create_escalation(std::move(escalation), std::move(pending));
  } catch (const storage::StorageError& e) {
    throw DecisionRegistryError::storage(e);
  }
  auto [sender, receiver] = async::make_oneshot<agent::ResolvedDecision>();
  // Parking before arming means that a timer firing at once still finds the sender to time out.
  park(id, std::move(sender));
  arm_timer(id, deadline);
  co_return DecisionWaiter{id, std::move(receiver), deadline};
}

asio::awaitable<bool> DecisionRegistry::resolve_decision(Uuid escalation_id, DecisionVerdict verdict,
                                                         std::string decided_by) {
  auto stored = verdict == DecisionVerdict::Allow ? HotlVerdict::Allow : HotlVerdict::Deny;
  // False when the store left the row unchanged, meaning it was already decided or expired. The
  // sender then stays parked for the timer.
  bool changed = co_await store_->decide_pending(escalation_id, stored, decided_by);
  if (!changed) co_return false;
  auto sender = take(escalation_id);
  // Nothing parked: the timer already took it, or this process never parked one for the id.
  if (!sender) co_return false;
  // A deny from an operator carries an empty reason.
  auto v = verdict == DecisionVerdict::Allow ? agent::HotlVerdict::allow() : agent::HotlVerdict::deny("");
  // False when the receiver is gone, such as a replayed escalation whose receiver was reset.
  co_return sender->send(outcome(std::move(decided_by), std::move(v)));
}

bool DecisionRegistry::time_out_decision_waiter(const Uuid& escalation_id) {
  auto sender = take(escalation_id);
  if (!sender) return false;
  // The send result is ignored: true means a sender was taken, not that anyone received the
  // outcome.
  sender->send(outcome(std::nullopt, agent::HotlVerdict::timeout()));
  return true;
}

// Cancels the token shared by every timer task. Each task then returns before touching the store
// or the map.
void DecisionRegistry::shutdown() { shutdown_.cancel(); }

size_t DecisionRegistry::parked() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

void DecisionRegistry::park(const Uuid& id, Sender sender) {
  Sender replaced;
  {
    std::lock_guard lk(mu_);
    // operator[] inserts an empty Sender if none exists. `replaced` is declared outside the block,
    // so the old sender is destroyed after the lock is released.
    auto& slot = waiters_[id];
    replaced = std::move(slot);
    slot = std::move(sender);
  }
  // `replaced` closes its receiver as it goes, outside the lock.
}

std::optional<DecisionRegistry::Sender> DecisionRegistry::take(const Uuid& id) {
  std::lock_guard lk(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return std::nullopt;
  // Moved out before erase, because erase destroys the map's element.
  std::optional<Sender> out(std::move(it->second));
  waiters_.erase(it);
  return out;
}

// shared_from_this needs the registry to be owned by a shared_ptr, which create() ensures.
void DecisionRegistry::arm_timer(const Uuid& id, DecisionDeadline deadline) {
  // Detached: the task holds the registry until it ends.
  async::spawn_task(ex_, expire_escalation_after(shared_from_this(), id, deadline));
}

asio::awaitable<void> DecisionRegistry::expire_escalation_after(std::shared_ptr<DecisionRegistry> self, Uuid id,
                                                                DecisionDeadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto wait = timer.async_wait(asio::use_awaitable);
  // False when shutdown() cancelled the wait. The task then ends without expiring anything.
  bool reached = co_await async::until_cancelled(self->shutdown_, std::move(wait));
  if (!reached) co_return;
  try {
    // If an operator decided first, the header says this changes nothing.
    co_await self->store_->resolve_pending(id, HotlVerdict::Timeout);
  } catch (const storage::StorageError& e) {
    log::warn(kRegistryLogTarget,
              "hotl: failed to terminalise expired escalation row — leaving it pending for the next boot-replay sweep",
              {{"escalation_id", types::uuid_to_string(id)}, {"error", e.display()}});
  }
  // Runs even when the store write failed, so the waiting call is not left hanging. The row stays
  // pending for the next replay's sweep.
  self->time_out_decision_waiter(id);
}

}  // namespace kestrune::hotl
