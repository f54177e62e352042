// The past messages of each IM conversation, handed to every reply turn.
//
// SqliteImHistoryStore (the default) keeps a conversation as an ordinary
// stored session (so it is listed among the owner's sessions);
// ConversationHistory keeps messages in process memory only. Serve builds
// one store and shares it among the webhook routes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/awaitable.h"
#include "storage/repositories/im_identities.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"
#include "types/error.h"
#include "types/message.h"

namespace kestrune::im_gateway {

struct ImConversationKey {
  std::string provider;
  std::string tenant_external_id;
  std::string user_external_id;
  std::string conversation_id;
};

// A failure of a history store; the text is the failing call's own.
class ImHistoryError : public types::Error {
 public:
  explicit ImHistoryError(std::string text) : types::Error(std::move(text)) {}
};

class ImHistoryStore {
 public:
  virtual ~ImHistoryStore() = default;
  // The conversation's recent messages, oldest first. Throws ImHistoryError.
  virtual async::Task<std::vector<types::Message>> snapshot_im_history(const ImConversationKey& key) = 0;
  // Appends after the existing messages. Throws ImHistoryError.
  virtual async::Task<void> extend_im_history(const ImConversationKey& key, std::vector<types::Message> messages) = 0;
};

// In memory, keyed by conversation_id alone, at most `limit` (>= 1) newest
// messages per conversation. After trimming, a list never starts with tool
// messages (their call was cut off, and models refuse such a transcript).
class ConversationHistory final : public ImHistoryStore {
 public:
  explicit ConversationHistory(uint64_t limit);

  async::Task<std::vector<types::Message>> snapshot_im_history(const ImConversationKey& key) override;
  async::Task<void> extend_im_history(const ImConversationKey& key, std::vector<types::Message> messages) override;

 private:
  size_t limit_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<types::Message>> conversations_;
};

// The conversation as a stored session: the first use of a conversation
// creates its user, identity link, session (model `model`) and link. A
// snapshot is the last `limit` (>= 1) stored messages, tool messages left
// out, each as the concatenation of its text blocks; appends store one text
// block per message. Nothing is ever deleted.
class SqliteImHistoryStore final : public ImHistoryStore {
 public:
  SqliteImHistoryStore(std::string model, std::shared_ptr<storage::ImIdentityRepository> identities,
                       std::shared_ptr<storage::SessionRepository> sessions,
                       std::shared_ptr<storage::MessageRepository> messages, int64_t limit);

  async::Task<std::vector<types::Message>> snapshot_im_history(const ImConversationKey& key) override;
  async::Task<void> extend_im_history(const ImConversationKey& key, std::vector<types::Message> messages) override;

 private:
  async::Task<std::string> session_of(const ImConversationKey& key);

  std::string model_;
  std::shared_ptr<storage::ImIdentityRepository> identities_;
  std::shared_ptr<storage::SessionRepository> sessions_;
  std::shared_ptr<storage::MessageRepository> messages_;
  int64_t limit_;
};

}  // namespace kestrune::im_gateway
