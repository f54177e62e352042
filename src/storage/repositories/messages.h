// Chat messages: the rows of `messages`, each holding one message's content
// blocks as the JSON array of types::encode_content_blocks.
//
// Sharing. A repository is a shared handle: every operation borrows one
// pooled connection for its own transaction and gives it back, so any number
// of tasks may call it at once. It holds nothing but its StorePool.
//
// Ordering. A session's messages list by the `created_at` text, then by id.
// Every writer stores instants with encode_timestamp, whose text order is
// time order; session forks compare the same texts.
//
// Errors. Every operation throws StorageError (see each operation).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "types/content_block.h"
#include "types/kinds.h"
#include "types/time.h"

namespace kestrune::storage {

struct MessageRecord {
  std::string id;          // "msg_" + 32 hex digits (types::new_message_id)
  std::string session_id;  // must name a stored session
  types::Role role = types::Role::User;
  std::vector<types::ContentBlock> content;
  types::Timestamp created_at;
  bool operator==(const MessageRecord&) const = default;
};

class MessageRepository {
 public:
  virtual ~MessageRepository() = default;

  // Stores the message as given. ForeignKey when the session does not
  // exist, DuplicateKey when the id is taken, Serialization (nothing
  // written) when the content could never be read back: a non-finite
  // citation score, or a JSON value nested too deeply.
  virtual boost::asio::awaitable<void> insert_message(MessageRecord message) = 0;
  // Stores the messages in order, all or none where the store allows it (a
  // turn's tool call is never kept without its result); the errors of
  // insert_message. This default inserts one by one and stops at the first
  // failure.
  virtual boost::asio::awaitable<void> insert_messages(std::vector<MessageRecord> messages) {
    for (auto& m : messages) co_await insert_message(std::move(m));
  }
  // A page of the session's messages, oldest first (equal instants by id).
  // InvalidArgument "limit/offset must be >= 0" for a negative argument,
  // before the store is touched. A row that cannot be read fails the whole
  // page: Database for its content or instant, InvalidArgument
  // "unknown message role: ..." for its role.
  virtual boost::asio::awaitable<std::vector<MessageRecord>> list_messages(std::string session_id, int64_t limit,
                                                                          int64_t offset) = 0;
  // 0 for a session without messages or one that does not exist.
  virtual boost::asio::awaitable<int64_t> count_messages(std::string session_id) = 0;
  // The number of rows deleted.
  virtual boost::asio::awaitable<uint64_t> delete_session_messages(std::string session_id) = 0;
  // NotFound when the session has no message with that id.
  virtual boost::asio::awaitable<void> delete_message(std::string session_id, std::string message_id) = 0;
};

class SqliteMessageRepository final : public MessageRepository {
 public:
  explicit SqliteMessageRepository(StorePool pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<void> insert_message(MessageRecord message) override;
  // One transaction: nothing is stored when any message fails.
  boost::asio::awaitable<void> insert_messages(std::vector<MessageRecord> messages) override;
  boost::asio::awaitable<std::vector<MessageRecord>> list_messages(std::string session_id, int64_t limit,
                                                                  int64_t offset) override;
  boost::asio::awaitable<int64_t> count_messages(std::string session_id) override;
  boost::asio::awaitable<uint64_t> delete_session_messages(std::string session_id) override;
  boost::asio::awaitable<void> delete_message(std::string session_id, std::string message_id) override;

 private:
  StorePool pool_;
};

}  // namespace kestrune::storage
