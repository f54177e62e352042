/*
 * Implements the SQLite session store: each operation runs one job on a pooled connection inside a
 * transaction, reads columns by position in kSessionColumns order, and turns the status text into
 * a SessionStatus only after the job returns. fork_session copies a parent's messages up to a fork
 * point into a new session; update_session merges absent arguments with the stored row. Touch,
 * archive and update stamp updated_at with the database clock in whole seconds, not with the
 * caller's time.
 */
#include "storage/repositories/sessions.h"

#include <utility>

#include "storage/repositories/timestamps.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

// The order matters: read_session_row reads these columns by position, 0 to 9.
constexpr std::string_view kSessionColumns =
    "id, user_id, title, model, status, created_at, updated_at, parent_session_id, forked_from_message_id, "
    "working_dir";

// Named SQL texts: statements are cached per connection by their text.
const std::string kInsertSession =
    "INSERT INTO sessions (id, user_id, title, model, status, created_at, updated_at, parent_session_id, "
    "forked_from_message_id, working_dir) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const std::string kGetSession = "SELECT " + std::string(kSessionColumns) + " FROM sessions WHERE id = ?";
// Most recently updated first; limit and offset are bound as given.
const std::string kListSessions = "SELECT " + std::string(kSessionColumns) +
                          " FROM sessions WHERE user_id = ? ORDER BY updated_at DESC LIMIT ? OFFSET ?";
constexpr std::string_view kTouchSession =
    "UPDATE sessions SET updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ?";
constexpr std::string_view kArchiveSession =
    "UPDATE sessions SET status = 'archived', updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ?";
constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE id = ?";
// Matching on session_id as well means a message id from another session gives NotFound.
constexpr std::string_view kForkPoint = "SELECT created_at FROM messages WHERE id = ? AND session_id = ?";
// Each copy gets a fresh random id and keeps its created_at, so the fork sorts as the parent did;
// the bound is inclusive, so every message stamped at the fork instant is copied.
constexpr std::string_view kCopyMessages =
    "INSERT INTO messages (id, session_id, role, content, created_at) "
    "SELECT 'msg_' || lower(hex(randomblob(16))), ?, role, content, created_at FROM messages "
    "WHERE session_id = ? AND created_at <= ? ORDER BY created_at ASC, id ASC";
constexpr std::string_view kUpdateSession =
    "UPDATE sessions SET title = ?, working_dir = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
    "WHERE id = ?";

// A row as read: the status stays text until the transaction is over.
struct SessionRow {
  SessionRecord record;
  std::string status;
};

// Positions follow kSessionColumns; changing one requires changing the other.
SessionRow read_session_row(const Statement& st) {
  SessionRow row;
  auto& r = row.record;
  r.id = st.get_text(0);
  r.user_id = st.get_text(1);
  r.title = st.get<std::optional<std::string>>(2);
  r.model = st.get_text(3);
  row.status = st.get_text(4);
  r.created_at = read_timestamp(st, 5);
  r.updated_at = read_timestamp(st, 6);
  r.parent_session_id = st.get<std::optional<std::string>>(7);
  r.forked_from_message_id = st.get<std::optional<std::string>>(8);
  r.working_dir = st.get<std::optional<std::string>>(9);
  return row;
}

SessionRecord session_from_row(SessionRow row) {
  auto status = parse_session_status(row.status);
  // An unknown status throws InvalidArgument after the connection has been returned.
  if (!status) throw StorageError::invalid_argument("unknown session status: " + row.status);
  row.record.status = *status;
  return std::move(row.record);
}

void insert_session_row(Connection& c, const SessionRecord& r) {
  c.prepare(kInsertSession)
      .bind_all(r.id, r.user_id, r.title, r.model, to_string(r.status), encode_timestamp(r.created_at),
                encode_timestamp(r.updated_at), r.parent_session_id, r.forked_from_message_id, r.working_dir)
      .execute();
}

// One statement that must change a row, in its own transaction.
void update_existing_session(Connection& c, std::string_view sql, const std::string& id) {
  Transaction tx(c);
  // Zero rows changed means no such session; the throw skips the commit. Shared by touch_session
  // and archive_session.
  if (c.prepare(sql).bind_all(id).execute() == 0) throw StorageError::not_found();
  tx.commit();
}

}  // namespace

std::string_view to_string(SessionStatus s) {
  return s == SessionStatus::Active ? "active" : "archived";
}

std::optional<SessionStatus> parse_session_status(std::string_view text) {
  if (text == "active") return SessionStatus::Active;
  if (text == "archived") return SessionStatus::Archived;
  return std::nullopt;
}

asio::awaitable<void> SqliteSessionRepository::insert_session(SessionRecord record) {
  auto job = [record = std::move(record)](Connection& c) {
    Transaction tx(c);
    insert_session_row(c, record);
    tx.commit();
  };
  co_await pool_.run(std::move(job));
}

asio::awaitable<std::optional<SessionRecord>> SqliteSessionRepository::get_session(std::string id) {
  auto job = [id = std::move(id)](Connection& c) -> std::optional<SessionRow> {
    Transaction tx(c);
    std::optional<SessionRow> row;
    {
      auto st = c.prepare(kGetSession);
      st.bind_all(id);
      if (st.step()) row = read_session_row(st);
    }
    tx.commit();
    return row;
  };
  auto row = co_await pool_.run(std::move(job));
  if (!row) co_return std::nullopt;
  co_return session_from_row(std::move(*row));
}

asio::awaitable<std::vector<SessionRecord>> SqliteSessionRepository::list_sessions(std::string user_id,
                                                                                   int64_t limit, int64_t offset) {
  auto job = [user_id = std::move(user_id), limit, offset](Connection& c) {
    Transaction tx(c);
    std::vector<SessionRow> rows;
    {
      auto st = c.prepare(kListSessions);
      st.bind_all(user_id, limit, offset);
      while (st.step()) rows.push_back(read_session_row(st));
    }
    tx.commit();
    return rows;
  };
  auto rows = co_await pool_.run(std::move(job));
  std::vector<SessionRecord> out;
  out.reserve(rows.size());
  // One unknown status fails the whole listing.
  for (auto& row : rows) out.push_back(session_from_row(std::move(row)));
  co_return out;
}

asio::awaitable<void> SqliteSessionRepository::touch_session(std::string id) {
  auto job = [id = std::move(id)](Connection& c) { update_existing_session(c, kTouchSession, id); };
  co_await pool_.run(std::move(job));
}

asio::awaitable<void> SqliteSessionRepository::archive_session(std::string id) {
  auto job = [id = std::move(id)](Connection& c) { update_existing_session(c, kArchiveSession, id); };
  co_await pool_.run(std::move(job));
}

asio::awaitable<void> SqliteSessionRepository::delete_session(std::string id) {
  auto job = [id = std::move(id)](Connection& c) {
    Transaction tx(c);
    // The changed-row count is not checked, so a missing id is no error.
    c.prepare(kDeleteSession).bind_all(id).execute();
    tx.commit();
  };
  co_await pool_.run(std::move(job));
}

asio::awaitable<void> SqliteSessionRepository::fork_session(std::string parent_id, std::string fork_message_id,
                                                            SessionRecord fork) {
  auto job = [parent_id = std::move(parent_id), fork_message_id = std::move(fork_message_id),
              fork = std::move(fork)](Connection& c) {
    // Read, then write: take the write lock first. A deferred transaction
    // that has read cannot wait for a writer under WAL; it fails at once
    // with "database is locked".
    Transaction tx(c, TxMode::Immediate);
    std::string cut_off;
    {
      auto st = c.prepare(kForkPoint);
      st.bind_all(fork_message_id, parent_id);
      // Both a missing message and a message of another session end here, before the fork row is
      // written.
      if (!st.step()) throw StorageError::not_found();
      auto at = read_timestamp(st, 0);
      // The bound is the fork message's own text, so the fork message is
      // always copied; a re-encoded instant may sort below it (a "Z" or a
      // longer fraction written by another writer). Other storage classes
      // compare below every text; theirs is the encoded instant.
      cut_off = st.column_type(0) == ColumnType::Text ? st.get_text(0) : encode_timestamp(at);
    }
    // Written first; its id becomes the session_id of every copied message.
    insert_session_row(c, fork);
    c.prepare(kCopyMessages).bind_all(fork.id, parent_id, cut_off).execute();
    tx.commit();
  };
  co_await pool_.run(std::move(job));
}

asio::awaitable<void> SqliteSessionRepository::update_session(std::string id, std::optional<std::string> title,
                                                              std::optional<std::string> working_dir) {
  auto job = [id = std::move(id), title = std::move(title), working_dir = std::move(working_dir)](Connection& c) {
    // Read, then write: see fork_session.
    Transaction tx(c, TxMode::Immediate);
    SessionRow stored;
    {
      auto st = c.prepare(kGetSession);
      st.bind_all(id);
      if (!st.step()) throw StorageError::not_found();
      stored = read_session_row(st);
    }
    // An absent argument keeps the stored value: given a title and no working_dir, the title
    // changes and the stored directory is written back, so neither field can be set to NULL here.
    const auto& new_title = title ? title : stored.record.title;
    const auto& new_dir = working_dir ? working_dir : stored.record.working_dir;
    // The count is not checked: the read above, in the same transaction, proved the row exists.
    c.prepare(kUpdateSession).bind_all(new_title, new_dir, id).execute();
    tx.commit();
  };
  co_await pool_.run(std::move(job));
}

}  // namespace kestrune::storage
