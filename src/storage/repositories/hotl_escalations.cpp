/*
 * Implements the escalation repository over two tables. Each method builds a job lambda that owns
 * its arguments, runs it on a pooled connection through pool_.run, and returns the job's result.
 * Rows are decoded by read_pending and read_escalation_view, whose column indexes follow the
 * select lists of the two list queries. Instants bound to SQL go through encode_timestamp, so that
 * text comparison follows time order. pending_status instead compares decoded instants with the
 * injected clock.
 */
#include "storage/repositories/hotl_escalations.h"

#include <utility>

#include "storage/repositories/timestamps.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

// Named SQL texts: statements are cached per connection by their text.
constexpr std::string_view kInsertEscalation =
    "INSERT INTO hotl_escalations (id, session_id, top_level_scope, status, created_at, parent_id) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// The request's escalation_id is filled from the escalation's id, bound in the second slot.
constexpr std::string_view kInsertPending =
    "INSERT INTO hotl_pending (id, escalation_id, scope, tool, args_redacted, status, expires_at, created_at, "
    "decided_at, decided_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kListOpenPending =
    "SELECT id, escalation_id, scope, tool, args_redacted, status, expires_at, created_at, decided_at, decided_by "
    "FROM hotl_pending WHERE status = 'pending' AND expires_at > ? ORDER BY created_at ASC";
constexpr std::string_view kListEscalations =
    "SELECT p.escalation_id AS escalation_id, e.session_id AS session_id, p.scope AS scope, p.tool AS tool, "
    "p.args_redacted AS args_redacted, p.expires_at AS expires_at, p.created_at AS created_at "
    "FROM hotl_pending p JOIN hotl_escalations e ON e.id = p.escalation_id "
    "WHERE p.status = 'pending' AND p.expires_at > ? ORDER BY p.created_at ASC";
// Parameters in order: the new status, decided_by, the escalation id, now. Both the status and the
// deadline conditions sit in the WHERE clause, so a late or repeated decision changes no row.
constexpr std::string_view kDecidePending =
    "UPDATE hotl_pending SET status = ?, decided_by = ?, decided_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
    "WHERE escalation_id = ? AND status = 'pending' AND expires_at > ?";
constexpr std::string_view kPendingStatus =
    "SELECT status, expires_at, decided_at FROM hotl_pending WHERE escalation_id = ?";
// Like kDecidePending but without the deadline condition and without setting decided_by, so
// decided_by keeps whatever the row held.
constexpr std::string_view kResolvePending =
    "UPDATE hotl_pending SET status = ?, decided_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
    "WHERE escalation_id = ? AND status = 'pending'";
// Copies each row's own expires_at into decided_at, so a request swept long after its deadline
// records when it stopped waiting.
constexpr std::string_view kExpireOverduePending =
    "UPDATE hotl_pending SET status = 'expired', decided_at = expires_at WHERE status = 'pending' AND expires_at <= ?";

// A TEXT column holding one JSON value.
types::Json read_json_text(const Statement& st, int col) {
  auto text = st.get_text_view(col);
  try {
    return types::parse_json(text);
  } catch (const types::JsonError& e) {
    // A malformed value becomes a column-decode error that names the column, and it fails the
    // whole call that was reading the row.
    throw DbError::column_decode(col, st.column_name(col), std::string("not JSON: ") + e.what());
  }
}

// The indexes follow kListOpenPending's select list; changing one means changing the other.
HotlPendingRecord read_pending(const Statement& st) {
  HotlPendingRecord r;
  r.id = read_uuid(st, 0);
  r.escalation_id = read_uuid(st, 1);
  r.scope = st.get_text(2);
  r.tool = st.get_text(3);
  r.args_redacted = read_json_text(st, 4);
  r.status = st.get_text(5);
  r.expires_at = read_timestamp(st, 6);
  r.created_at = read_timestamp(st, 7);
  r.decided_at = read_optional_timestamp(st, 8);
  r.decided_by = st.get<std::optional<std::string>>(9);
  return r;
}

// The indexes follow kListEscalations' select list.
PendingEscalationView read_escalation_view(const Statement& st) {
  PendingEscalationView v;
  v.escalation_id = read_uuid(st, 0);
  v.session_id = read_uuid(st, 1);
  v.scope = st.get_text(2);
  v.tool = st.get_text(3);
  v.args_redacted = read_json_text(st, 4);
  v.expires_at = read_timestamp(st, 5);
  v.created_at = read_timestamp(st, 6);
  return v;
}

// Shared by both lists: each query takes the encoded now as its only parameter, and every row is
// decoded with read.
template <typename Row, typename Read>
std::vector<Row> read_all_pending(Connection& c, std::string_view sql, const std::string& now, Read read) {
  std::vector<Row> out;
  auto st = c.prepare(sql);
  st.bind_all(now);
  while (st.step()) out.push_back(read(st));
  return out;
}

}  // namespace

// Allow and Deny both give "resolved", so the verdict itself is not kept.
std::string_view closed_status_of(HotlVerdict v) { return v == HotlVerdict::Timeout ? "expired" : "resolved"; }

asio::awaitable<Uuid> SqliteHotlEscalationRepository::create_escalation(HotlEscalation escalation,
                                                                        HotlPendingRecord pending) {
  auto job = [e = std::move(escalation), p = std::move(pending)](Connection& c) {
    // Both rows or neither.
    Transaction tx(c, TxMode::Immediate);
    // The parent row is inserted first. The request is then bound with e.id, never with
    // p.escalation_id.
    c.prepare(kInsertEscalation)
        .bind_all(e.id, e.session_id, e.top_level_scope, e.status, encode_timestamp(e.created_at), e.parent_id)
        .execute();
    // Encoded only when the request already carries a decision time; otherwise it stays empty.
    std::optional<std::string> decided_at;
    if (p.decided_at) decided_at = encode_timestamp(*p.decided_at);
    c.prepare(kInsertPending)
        .bind_all(p.id, e.id, p.scope, p.tool, types::to_json_text(p.args_redacted), p.status,
                  encode_timestamp(p.expires_at), encode_timestamp(p.created_at), decided_at, p.decided_by)
        .execute();
    // Reached only when both inserts have succeeded; an exception from either one leaves the
    // transaction uncommitted.
    tx.commit();
    return e.id;
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<std::vector<HotlPendingRecord>> SqliteHotlEscalationRepository::list_open_pending(
    types::Timestamp now) {
  auto job = [now = encode_timestamp(now)](Connection& c) {
    return read_all_pending<HotlPendingRecord>(c, kListOpenPending, now, read_pending);
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<std::vector<PendingEscalationView>> SqliteHotlEscalationRepository::list_pending_escalations(
    types::Timestamp now) {
  auto job = [now = encode_timestamp(now)](Connection& c) {
    return read_all_pending<PendingEscalationView>(c, kListEscalations, now, read_escalation_view);
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<bool> SqliteHotlEscalationRepository::decide_pending(Uuid escalation_id, HotlVerdict verdict,
                                                                     std::optional<std::string> decided_by) {
  auto job = [escalation_id, verdict, decided_by = std::move(decided_by), clock = clock_](Connection& c) {
    // The clock is read once the connection is ours: time spent waiting for
    // it must not stretch the deadline.
    auto now = encode_timestamp(clock());
    // execute returns the number of changed rows. With two racing decisions, the first changes one
    // row and gets true; the second matches no row and gets false.
    return c.prepare(kDecidePending).bind_all(closed_status_of(verdict), decided_by, escalation_id, now).execute() > 0;
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<PendingState> SqliteHotlEscalationRepository::pending_status(Uuid escalation_id) {
  auto job = [escalation_id, clock = clock_](Connection& c) {
    auto st = c.prepare(kPendingStatus);
    st.bind_all(escalation_id);
    // No row for the escalation id gives Missing.
    if (!st.step()) return PendingState::missing();
    auto status = st.get_text(0);
    auto expires_at = read_timestamp(st, 1);
    auto decided_at = read_optional_timestamp(st, 2);
    if (status == "pending") {
      // Instants, not texts: this agrees with the SQL tests, whose two sides
      // share one form, and also holds for a deadline written in another.
      if (expires_at > clock()) return PendingState::pending(expires_at);
      // Example: a request still "pending" with expires_at 09:30:00, read at 09:31:00, is reported
      // closed "expired" at 09:30:00.
      return PendingState::closed("expired", expires_at);
    }
    // Already closed: the time is decided_at, or expires_at when the closed row has no decision
    // time.
    return PendingState::closed(std::move(status), decided_at.value_or(expires_at));
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<bool> SqliteHotlEscalationRepository::resolve_pending(Uuid escalation_id, HotlVerdict verdict) {
  // No clock is read here: the expiry timer closes the request whatever its deadline.
  auto job = [escalation_id, verdict](Connection& c) {
    return c.prepare(kResolvePending).bind_all(closed_status_of(verdict), escalation_id).execute() > 0;
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<uint64_t> SqliteHotlEscalationRepository::expire_overdue_pending(types::Timestamp now) {
  auto job = [now = encode_timestamp(now)](Connection& c) {
    // The number of rows the single UPDATE changed.
    return static_cast<uint64_t>(c.prepare(kExpireOverduePending).bind_all(now).execute());
  };
  co_return co_await pool_.run(std::move(job));
}

}  // namespace kestrune::storage
