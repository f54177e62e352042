/*
 * Implements the SQLite message store over a StorePool. Each operation hands pool_.run a job that
 * does its SQL on one borrowed connection inside a Transaction. Writes first encode every message,
 * using types::unstorable_reason to check that its content could be decoded again, so a bad
 * message throws before any connection is used. Reads decode content and timestamps inside the job
 * but keep the role as text, parsing it with types::parse_role only after the rows are back.
 * insert_message is a one-element insert_messages.
 */
#include "storage/repositories/messages.h"

#include <optional>
#include <string_view>
#include <utility>

#include "storage/repositories/timestamps.h"
#include "types/json.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?, ?, ?, ?, ?)";
// Ordering by the created_at text, then by id, keeps messages with equal instants in a stable
// order from page to page; LIMIT and OFFSET are bound from list_messages.
constexpr std::string_view kListMessages =
    "SELECT id, session_id, role, content, created_at FROM messages WHERE session_id = ? "
    "ORDER BY created_at ASC, id ASC LIMIT ? OFFSET ?";
constexpr std::string_view kCountMessages = "SELECT count(*) FROM messages WHERE session_id = ?";
constexpr std::string_view kDeleteSessionMessages = "DELETE FROM messages WHERE session_id = ?";
// Matching session_id as well means an id that belongs to another session deletes nothing and
// gives NotFound.
constexpr std::string_view kDeleteMessage = "DELETE FROM messages WHERE id = ? AND session_id = ?";

// A row as read: the role stays text until the transaction is over.
struct MessageRow {
  MessageRecord record;
  std::string role;
};

MessageRow decode_message_row(const Statement& st) {
  MessageRow row;
  row.record.id = st.get_text(0);
  row.record.session_id = st.get_text(1);
  row.role = st.get_text(2);
  // Checked before decoding, so a BLOB, NULL or number in content is reported as a column decode
  // error rather than being read as text.
  if (st.column_type(3) != ColumnType::Text) {
    throw DbError::column_decode(3, "content", "expected the TEXT of a content block list");
  }
  try {
    row.record.content = types::decode_content_blocks(st.get_text_view(3));
  } catch (const types::JsonError& e) {
    // A JSON failure is rethrown as a column decode error naming column 3 "content", so the whole
    // page fails with the row's decode error.
    throw DbError::column_decode(3, "content", e.what());
  }
  row.record.created_at = read_timestamp(st, 4);
  return row;
}

}  // namespace

namespace {

// A message as bound to the insert statement.
struct EncodedMessage {
  std::string id, session_id, role, content, created_at;
};

EncodedMessage encode_message(MessageRecord message) {
  // A list that cannot be decoded would fail every later page of its
  // session, so it never reaches the store.
  if (auto reason = types::unstorable_reason(message.content); !reason.empty()) {
    throw StorageError::serialization(types::JsonError(std::move(reason), types::JsonError::Category::Data));
  }
  // Content is encoded here, outside the job, so the job only binds ready strings.
  return {std::move(message.id), std::move(message.session_id), std::string(types::to_string(message.role)),
          types::encode_content_blocks(message.content), encode_timestamp(message.created_at)};
}

}  // namespace

asio::awaitable<void> SqliteMessageRepository::insert_message(MessageRecord message) {
  std::vector<MessageRecord> one;
  one.push_back(std::move(message));
  co_await insert_messages(std::move(one));
}

asio::awaitable<void> SqliteMessageRepository::insert_messages(std::vector<MessageRecord> messages) {
  // An empty batch returns without borrowing a connection.
  if (messages.empty()) co_return;
  std::vector<EncodedMessage> rows;
  rows.reserve(messages.size());
  // Every message is encoded before the job runs: with three messages where the third fails
  // unstorable_reason, the throw happens here and none of them is written.
  for (auto& m : messages) rows.push_back(encode_message(std::move(m)));
  auto job = [rows = std::move(rows)](Connection& c) {
    Transaction tx(c);
    for (const auto& r : rows) {
      c.prepare(kInsertMessage).bind_all(r.id, r.session_id, r.role, r.content, r.created_at).execute();
    }
    // The commit comes after the last insert, so a failing row, such as a DuplicateKey, skips the
    // commit for the whole batch.
    tx.commit();
  };
  co_await pool_.run(std::move(job));
}

asio::awaitable<std::vector<MessageRecord>> SqliteMessageRepository::list_messages(std::string session_id,
                                                                                   int64_t limit, int64_t offset) {
  if (limit < 0 || offset < 0) throw StorageError::invalid_argument("limit/offset must be >= 0");
  auto job = [session_id = std::move(session_id), limit, offset](Connection& c) {
    Transaction tx(c);
    std::vector<MessageRow> rows;
    {
      auto st = c.prepare(kListMessages);
      st.bind_all(session_id, limit, offset);
      while (st.step()) rows.push_back(decode_message_row(st));
    }
    tx.commit();
    return rows;
  };
  auto rows = co_await pool_.run(std::move(job));
  std::vector<MessageRecord> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto role = types::parse_role(row.role);
    // Roles are parsed after the rows have left the transaction; one unknown role discards the
    // whole page.
    if (!role) throw StorageError::invalid_argument("unknown message role: " + row.role);
    row.record.role = *role;
    out.push_back(std::move(row.record));
  }
  co_return out;
}

asio::awaitable<int64_t> SqliteMessageRepository::count_messages(std::string session_id) {
  auto job = [session_id = std::move(session_id)](Connection& c) {
    Transaction tx(c);
    int64_t n = 0;
    {
      auto st = c.prepare(kCountMessages);
      st.bind_all(session_id);
      // count(*) yields exactly one row, 0 for a session with no messages or no session at all.
      st.step_one();
      n = st.get_int(0);
    }
    tx.commit();
    return n;
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<uint64_t> SqliteMessageRepository::delete_session_messages(std::string session_id) {
  auto job = [session_id = std::move(session_id)](Connection& c) {
    Transaction tx(c);
    auto n = c.prepare(kDeleteSessionMessages).bind_all(session_id).execute();
    tx.commit();
    return static_cast<uint64_t>(n);
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<void> SqliteMessageRepository::delete_message(std::string session_id, std::string message_id) {
  auto job = [session_id = std::move(session_id), message_id = std::move(message_id)](Connection& c) {
    Transaction tx(c);
    // A zero count means this session has no message with that id; the throw skips tx.commit().
    if (c.prepare(kDeleteMessage).bind_all(message_id, session_id).execute() == 0) throw StorageError::not_found();
    tx.commit();
  };
  co_await pool_.run(std::move(job));
}

}  // namespace kestrune::storage
