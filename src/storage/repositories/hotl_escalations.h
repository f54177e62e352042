// HOTL escalations: a tool call suspended for an operator's decision is one
// parent row in `hotl_escalations` and one open request in `hotl_pending`.
//
// Life of a request (the only status changes this store makes):
//   * create_escalation writes both rows in one transaction, or neither.
//   * decide_pending (an operator) closes a "pending" request whose
//     deadline is still ahead: "resolved" for Allow and Deny, "expired" for
//     Timeout, with `decided_by` and `decided_at`.
//   * resolve_pending (the expiry timer) closes a "pending" request whatever
//     its deadline, with `decided_at` only.
//   * expire_overdue_pending (the start-up sweep) closes every "pending"
//     request past its deadline as "expired", `decided_at` = `expires_at`.
//   * "resolved" and "expired" are final. The parent row never changes.
// Both closing operations are one UPDATE guarded by status = 'pending', a
// compare-and-set: of a decision, a second decision and the expiry that
// race, exactly one gets true. A "pending" request whose deadline has
// passed counts as expired everywhere, before the timer has run: the lists
// leave it out, decide_pending refuses it, pending_status reports it
// closed "expired".
//
// Identifiers are UUIDs stored and bound as their 16 raw bytes; a lookup
// with the text form of the same UUID finds nothing.
//
// Deadlines. `expires_at`, `created_at` and the "now" a query compares with
// are bound by encode_timestamp, so SQL compares texts of one form and the
// text order is time order: a request expiring at 09:30:00 is open at
// 09:29:59.999 and closed at 09:30:00 and after. A deadline equal to "now"
// has passed. `decided_at` is written by SQL in whole seconds with "Z".
//
// Sharing. A repository is a shared handle holding its StorePool and a
// clock; every operation borrows one pooled connection for its statement or
// transaction, so any number of tasks may call it at once.
//
// Errors (StorageError): DuplicateKey for a repeated id; ForeignKey for a
// parent that does not exist; Database for the rest (a status outside the
// CHECK list, busy, a row that fails to decode: an id that is not 16 bytes,
// `args_redacted` that is not JSON, an unreadable instant). A row that fails
// to decode fails the whole list or status call. A missing request is a
// result, never an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "storage/repositories/uuid_blob.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::storage {

// The outcome of an escalation. The store keeps only the status it maps to.
enum class HotlVerdict { Allow, Deny, Timeout };

// "resolved" for Allow and Deny, "expired" for Timeout.
std::string_view closed_status_of(HotlVerdict v);

// One `hotl_escalations` row.
struct HotlEscalation {
  Uuid id{};
  Uuid session_id{};
  std::string top_level_scope;     // the scope that escalated, e.g. "tool_call.write_file"
  std::string status = "pending";  // "pending", "resolved" or "expired"
  types::Timestamp created_at;
  std::optional<Uuid> parent_id;  // an enclosing escalation
  bool operator==(const HotlEscalation&) const = default;
};

// One `hotl_pending` row: the suspended call.
struct HotlPendingRecord {
  Uuid id{};
  Uuid escalation_id{};
  std::string scope;
  std::string tool;
  types::Json args_redacted;  // stored as compact JSON text
  std::string status = "pending";
  types::Timestamp expires_at;  // the operator's deadline
  types::Timestamp created_at;
  std::optional<types::Timestamp> decided_at;  // set when closed
  std::optional<std::string> decided_by;       // set by decide_pending only
  bool operator==(const HotlPendingRecord&) const = default;
};

// An open request with its parent's session.
struct PendingEscalationView {
  Uuid escalation_id{};
  Uuid session_id{};
  std::string scope;
  std::string tool;
  types::Json args_redacted;
  types::Timestamp expires_at;
  types::Timestamp created_at;
  bool operator==(const PendingEscalationView&) const = default;
};

// What pending_status found.
struct PendingState {
  enum class Kind {
    Missing,  // no request carries the escalation id
    Pending,  // open; `at` is its deadline
    Closed,   // decided or expired; `status` says which, `at` when
  };
  Kind kind = Kind::Missing;
  // Closed: the stored status, or "expired" for a "pending" request past
  // its deadline. Empty otherwise.
  std::string status;
  // Pending: `expires_at`. Closed: `decided_at` when set, else
  // `expires_at` (always `expires_at` for a request past its deadline).
  std::optional<types::Timestamp> at;

  static PendingState missing() { return {}; }
  static PendingState pending(types::Timestamp expires_at) { return {Kind::Pending, {}, expires_at}; }
  static PendingState closed(std::string status, types::Timestamp at) { return {Kind::Closed, std::move(status), at}; }
  bool operator==(const PendingState&) const = default;
};

class HotlEscalationRepository {
 public:
  virtual ~HotlEscalationRepository() = default;

  // Writes the escalation and its request in one transaction and returns
  // the escalation's id. The request's own `escalation_id` is ignored: the
  // stored row always points at `escalation.id`.
  virtual boost::asio::awaitable<Uuid> create_escalation(HotlEscalation escalation, HotlPendingRecord pending) = 0;
  // "pending" requests whose deadline is after `now`, oldest first.
  virtual boost::asio::awaitable<std::vector<HotlPendingRecord>> list_open_pending(types::Timestamp now) = 0;
  // The same requests joined with their parent's session, oldest first.
  virtual boost::asio::awaitable<std::vector<PendingEscalationView>> list_pending_escalations(types::Timestamp now) = 0;
  // An operator's decision: true when it closed the request, false when the
  // request is missing, already closed, or past its deadline.
  virtual boost::asio::awaitable<bool> decide_pending(Uuid escalation_id, HotlVerdict verdict,
                                                      std::optional<std::string> decided_by) = 0;
  virtual boost::asio::awaitable<PendingState> pending_status(Uuid escalation_id) = 0;
  // The expiry timer's close, whatever the deadline: true when it closed
  // the request, false when it was missing or already closed.
  virtual boost::asio::awaitable<bool> resolve_pending(Uuid escalation_id, HotlVerdict verdict) = 0;
  // The start-up sweep: closes every "pending" request whose deadline is at
  // or before `now` as "expired", with `decided_at` = its `expires_at` (when
  // it stopped waiting), in one UPDATE. Returns how many it closed.
  virtual boost::asio::awaitable<uint64_t> expire_overdue_pending(types::Timestamp now) = 0;
};

class SqliteHotlEscalationRepository final : public HotlEscalationRepository {
 public:
  using Clock = std::function<types::Timestamp()>;

  // `clock` gives the current time for decide_pending and pending_status.
  explicit SqliteHotlEscalationRepository(StorePool pool, Clock clock = &types::Timestamp::now)
      : pool_(std::move(pool)), clock_(std::move(clock)) {}

  boost::asio::awaitable<Uuid> create_escalation(HotlEscalation escalation, HotlPendingRecord pending) override;
  boost::asio::awaitable<std::vector<HotlPendingRecord>> list_open_pending(types::Timestamp now) override;
  boost::asio::awaitable<std::vector<PendingEscalationView>> list_pending_escalations(types::Timestamp now) override;
  boost::asio::awaitable<bool> decide_pending(Uuid escalation_id, HotlVerdict verdict,
                                              std::optional<std::string> decided_by) override;
  boost::asio::awaitable<PendingState> pending_status(Uuid escalation_id) override;
  boost::asio::awaitable<bool> resolve_pending(Uuid escalation_id, HotlVerdict verdict) override;
  boost::asio::awaitable<uint64_t> expire_overdue_pending(types::Timestamp now) override;

 private:
  StorePool pool_;
  Clock clock_;
};

}  // namespace kestrune::storage
