/*
 * Implements the two history stores. ConversationHistory keeps one message vector per conversation
 * id in a map under a mutex. It copies a vector out on snapshot and trims the oldest messages on
 * extend. SqliteImHistoryStore resolves the conversation key to a session id through the identity
 * repository on every call. It then reads or appends that session's messages through the message
 * repository, with history_call turning each repository failure into an ImHistoryError.
 */
#include "im_gateway/history.h"

#include <algorithm>
#include <exception>
#include <type_traits>

#include "types/content_block.h"
#include "types/ids.h"
#include "types/time.h"

namespace kestrune::im_gateway {

ConversationHistory::ConversationHistory(uint64_t limit)
    : limit_(static_cast<size_t>(std::max<uint64_t>(limit, 1))) {}

async::Task<std::vector<types::Message>> ConversationHistory::snapshot_im_history(const ImConversationKey& key) {
  std::vector<types::Message> copy;
  {
    std::lock_guard lk(mu_);
    auto it = conversations_.find(key.conversation_id);
    // The copy is taken under the lock and returned after the lock is released, so callers never
    // hold the lock or share the stored vector.
    if (it != conversations_.end()) copy = it->second;
  }
  co_return copy;
}

async::Task<void> ConversationHistory::extend_im_history(const ImConversationKey& key,
                                                         std::vector<types::Message> messages) {
  std::lock_guard lk(mu_);
  auto& list = conversations_[key.conversation_id];
  for (auto& m : messages) list.push_back(std::move(m));
  if (list.size() > limit_) {
    // cut counts the oldest messages to remove. With limit 2 and [user, assistant call, user,
    // assistant call, tool, assistant], cut starts at 4. The tool at index 4 moves it to 5, and
    // only the last assistant message stays, so a trimmed list can be shorter than limit.
    auto cut = static_cast<std::ptrdiff_t>(list.size() - limit_);
    // A tool message whose assistant call was cut off leads nowhere: drop it too.
    while (static_cast<size_t>(cut) < list.size() && list[static_cast<size_t>(cut)].role == types::Role::Tool) ++cut;
    list.erase(list.begin(), list.begin() + cut);
  }
  co_return;
}

SqliteImHistoryStore::SqliteImHistoryStore(std::string model,
                                           std::shared_ptr<storage::ImIdentityRepository> identities,
                                           std::shared_ptr<storage::SessionRepository> sessions,
                                           std::shared_ptr<storage::MessageRepository> messages, int64_t limit)
    : model_(std::move(model)),
      identities_(std::move(identities)),
      sessions_(std::move(sessions)),
      messages_(std::move(messages)),
      limit_(std::max<int64_t>(limit, 1)) {}

namespace {

// Runs one repository call; its failure becomes an ImHistoryError with the
// failure's display text.
template <typename T>
async::Task<T> history_call(async::Task<T> call) {
  std::string failure;
  try {
    // A void task is awaited with no value to pass on; any other task's result is passed through
    // unchanged.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(call);
      co_return;
    } else {
      co_return co_await std::move(call);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Thrown after the handler, with the caught text copied, so only the failure's message survives,
  // not its exception type.
  throw ImHistoryError(failure);
}

std::string text_of(const std::vector<types::ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    // Blocks other than text are dropped, and the text blocks are joined with no separator.
    if (const auto* t = std::get_if<types::TextBlock>(&b)) out += t->text;
  }
  return out;
}

}  // namespace

async::Task<std::string> SqliteImHistoryStore::session_of(const ImConversationKey& key) {
  storage::ImUserKey user{key.provider, key.tenant_external_id, key.user_external_id};
  std::optional<std::string> no_name;
  // The user is resolved first because the conversation is linked to that user's id. Both calls
  // run on every snapshot and every extend.
  std::string user_id = co_await history_call(identities_->resolve_im_user(std::move(user), std::move(no_name)));
  storage::ImConversationKey conversation{key.provider, key.tenant_external_id, key.conversation_id};
  std::optional<std::string> model = model_;
  std::string session_id = co_await history_call(
      identities_->resolve_im_conversation(std::move(conversation), std::move(user_id), std::move(model)));
  co_return session_id;
}

async::Task<std::vector<types::Message>> SqliteImHistoryStore::snapshot_im_history(const ImConversationKey& key) {
  std::string session_id = co_await session_of(key);
  int64_t n = co_await history_call(messages_->count_messages(session_id));
  // With 25 stored messages and limit 20, the offset is 5 and rows 5 to 24 are read; with fewer
  // than limit stored, the offset is 0.
  int64_t offset = n > limit_ ? n - limit_ : 0;
  std::vector<storage::MessageRecord> rows =
      co_await history_call(messages_->list_messages(session_id, limit_, offset));
  std::vector<types::Message> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // Tool rows are dropped after the limit is applied, so a snapshot can hold fewer than limit
    // messages.
    if (row.role == types::Role::Tool) continue;
    // Only the role and the joined text come from the row; the two last members are left empty.
    out.push_back(types::Message{row.role, text_of(row.content), {}, std::nullopt});
  }
  co_return out;
}

async::Task<void> SqliteImHistoryStore::extend_im_history(const ImConversationKey& key,
                                                          std::vector<types::Message> messages) {
  std::string session_id = co_await session_of(key);
  for (auto& m : messages) {
    storage::MessageRecord record{types::new_message_id(), session_id, m.role,
                                  {types::TextBlock{std::move(m.content)}}, types::Timestamp::now()};
    // Messages are inserted one at a time; a failure stops the loop and leaves the messages
    // already inserted in storage.
    co_await history_call(messages_->insert_message(std::move(record)));
  }
  try {
    co_await sessions_->touch_session(session_id);
  } catch (const std::exception&) {
    // The messages are stored; the session's last-active time is cosmetic.
  }
}

}  // namespace kestrune::im_gateway
