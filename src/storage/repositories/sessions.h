// Chat sessions: one row of `sessions` per conversation, and forks that
// copy a parent's messages up to a chosen one.
//
// Sharing. A repository is a shared handle: every operation borrows one
// pooled connection for its own transaction and gives it back, so any number
// of tasks may call it at once. It holds nothing but its StorePool.
//
// Errors. Every operation throws StorageError: NotFound where it must act on
// an existing row, DuplicateKey for an id already stored, InvalidArgument
// for a stored status this build does not know, Database for the rest
// (busy beyond the busy time-out, an unreadable timestamp, ...).
//
// Timestamps. Instants the program supplies are stored by encode_timestamp
// ("+00:00", fewest fraction digits); the touching operations let SQL stamp
// `updated_at` in whole seconds with "Z". Lists order by the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "types/time.h"

namespace kestrune::storage {

enum class SessionStatus { Active, Archived };

// "active", "archived".
std::string_view to_string(SessionStatus s);
// Exact, case-sensitive; nullopt for any other text.
std::optional<SessionStatus> parse_session_status(std::string_view text);

struct SessionRecord {
  std::string id;       // "sess_" + 32 hex digits; any text is stored as given
  std::string user_id;  // free-form label of who is chatting, not an account
  std::optional<std::string> title;
  std::string model;
  SessionStatus status = SessionStatus::Active;
  types::Timestamp created_at;
  types::Timestamp updated_at;
  std::optional<std::string> parent_session_id;       // a fork's parent
  std::optional<std::string> forked_from_message_id;  // the parent's message it was cut after
  std::optional<std::string> working_dir;             // absent or empty: the global default
  bool operator==(const SessionRecord&) const = default;
};

class SessionRepository {
 public:
  virtual ~SessionRepository() = default;

  // DuplicateKey when the id is taken.
  virtual boost::asio::awaitable<void> insert_session(SessionRecord record) = 0;
  // nullopt when no row has the id.
  virtual boost::asio::awaitable<std::optional<SessionRecord>> get_session(std::string id) = 0;
  // The user's sessions, archived ones included, newest `updated_at` first
  // (equal texts in no defined order). Limit and offset go to SQLite as
  // they are: a negative limit means no limit.
  virtual boost::asio::awaitable<std::vector<SessionRecord>> list_sessions(std::string user_id, int64_t limit,
                                                                          int64_t offset) = 0;
  // Sets `updated_at` to now. NotFound when no row has the id.
  virtual boost::asio::awaitable<void> touch_session(std::string id) = 0;
  // Archives (again) and sets `updated_at`. NotFound when no row has the id.
  virtual boost::asio::awaitable<void> archive_session(std::string id) = 0;
  // Deletes the row; its messages and IM links go with it, its forks keep
  // their copies with a NULL parent. A missing id is no error.
  virtual boost::asio::awaitable<void> delete_session(std::string id) = 0;
  // Stores `fork` as given and copies, with fresh "msg_" ids, every message
  // of the parent whose `created_at` text is not after the fork message's.
  // NotFound (and nothing written) when the message is not the parent's.
  virtual boost::asio::awaitable<void> fork_session(std::string parent_id, std::string fork_message_id,
                                                    SessionRecord fork) = 0;
  // Replaces the title and the working directory where given (an absent
  // argument keeps the stored value) and sets `updated_at`. NotFound when
  // no row has the id.
  virtual boost::asio::awaitable<void> update_session(std::string id, std::optional<std::string> title,
                                                      std::optional<std::string> working_dir) = 0;
};

class SqliteSessionRepository final : public SessionRepository {
 public:
  explicit SqliteSessionRepository(StorePool pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<void> insert_session(SessionRecord record) override;
  boost::asio::awaitable<std::optional<SessionRecord>> get_session(std::string id) override;
  boost::asio::awaitable<std::vector<SessionRecord>> list_sessions(std::string user_id, int64_t limit,
                                                                  int64_t offset) override;
  boost::asio::awaitable<void> touch_session(std::string id) override;
  boost::asio::awaitable<void> archive_session(std::string id) override;
  boost::asio::awaitable<void> delete_session(std::string id) override;
  boost::asio::awaitable<void> fork_session(std::string parent_id, std::string fork_message_id,
                                            SessionRecord fork) override;
  boost::asio::awaitable<void> update_session(std::string id, std::optional<std::string> title,
                                              std::optional<std::string> working_dir) override;

 private:
  StorePool pool_;
};

}  // namespace kestrune::storage
