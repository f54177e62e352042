// The two history stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "gateway_support.h"
#include "im_gateway/history.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "storage/repositories/im_identities.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"
#include "types/ids.h"

using namespace kestrune;
using namespace kestrune::im_gateway;
using namespace kestrune::im_gateway::testing;

namespace {

// Tenant "t1" and user "u1" are fixed, so keys differ only by provider and conversation. The
// SQLite store resolves its identity from exactly this provider, tenant and user triple.
ImConversationKey key_of(std::string provider, std::string conversation) {
  return ImConversationKey{std::move(provider), "t1", "u1", std::move(conversation)};
}

// User messages "m<from>" through "m<to>", both ends included: numbered(1, 60) gives 60 messages
// and numbered(3, 3) the single message "m3".
std::vector<types::Message> numbered(int from, int to) {
  std::vector<types::Message> out;
  for (int i = from; i <= to; ++i) out.push_back(types::Message::user("m" + std::to_string(i)));
  return out;
}

// Drives the store's coroutine to completion on the test runtime and returns its result
// synchronously; extend below does the same for writes.
std::vector<types::Message> snapshot(ImHistoryStore& store, const ImConversationKey& key) {
  return run_on_runtime(store.snapshot_im_history(key));
}

void extend(ImHistoryStore& store, const ImConversationKey& key, std::vector<types::Message> messages) {
  run_on_runtime(store.extend_im_history(key, std::move(messages)));
}

// A fresh SQLite database in a temp directory made unique by a UUID suffix, removed with all its
// contents on destruction. pool is initialised through open(), which reads dir, so dir must stay
// declared before pool.
struct TempStore {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("im-history-" + types::new_uuid_v4());
  storage::StorePool pool;
  // Migrations run in the constructor, before any repository in a test touches the pool.
  TempStore() : pool(open()) { storage::run_migrations_blocking(pool); }
  ~TempStore() { std::filesystem::remove_all(dir); }
  storage::StorePool open() {
    std::filesystem::create_directories(dir);
    return storage::open_store_blocking("sqlite://" + (dir / "data.db").string(), 4);
  }
};

}  // namespace

TEST(ConversationHistoryTest, KeepsTheNewestMessagesPerConversationId) {
  ConversationHistory history(50);
  // Limit 50 with 60 messages drops the oldest 10, so m11 is the first kept and m60 the last.
  extend(history, key_of("wecom", "c1"), numbered(1, 60));
  auto kept = snapshot(history, key_of("wecom", "c1"));
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().content, "m11");
  EXPECT_EQ(kept.back().content, "m60");
  // The key is the conversation id alone.
  EXPECT_EQ(snapshot(history, key_of("feishu", "c1")).size(), 50u);
  EXPECT_TRUE(snapshot(history, key_of("wecom", "c2")).empty());

  // A limit of 0 still keeps one message, the newest: of m1..m3 only m3 remains.
  ConversationHistory one(0);
  extend(one, key_of("wecom", "c1"), numbered(1, 3));
  EXPECT_EQ(snapshot(one, key_of("wecom", "c1")), numbered(3, 3));
}

TEST(ConversationHistoryTest, TrimmingNeverLeavesAToolMessageFirst) {
  ConversationHistory history(2);
  types::ToolCall call{"call_1", "demo_read_note", "{}"};
  extend(history, key_of("wecom", "c1"),
         {types::Message::user("read it"), types::Message::assistant("", {call}), types::Message::tool("call_1", "note"),
          types::Message::assistant("it says note")});
  // Four messages, limit 2: the call is cut off, so its tool message goes too.
  auto kept = snapshot(history, key_of("wecom", "c1"));
  // Trimming to two would start at the tool message, which is dropped with its cut-off call, so
  // one message is left, not two.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].content, "it says note");
}

TEST(SqliteImHistoryStoreTest, AConversationIsAStoredSession) {
  TempStore store;
  auto sessions = std::make_shared<storage::SqliteSessionRepository>(store.pool);
  auto messages = std::make_shared<storage::SqliteMessageRepository>(store.pool);
  SqliteImHistoryStore history("mock", std::make_shared<storage::SqliteImIdentityRepository>(store.pool), sessions,
                               messages, 50);
  const auto key = key_of("feishu", "oc_1");
  // The first snapshot of an unknown conversation is empty but creates the IM identity and one
  // active session whose model is the name passed to the store.
  EXPECT_TRUE(snapshot(history, key).empty());
  // Resolves the user id for the same feishu/t1/u1 triple the snapshot created, then lists at most
  // 10 of that user's sessions from offset 0.
  auto listed = run_on_runtime(sessions->list_sessions(
      run_on_runtime(storage::SqliteImIdentityRepository(store.pool).resolve_im_user({"feishu", "t1", "u1"}, {})), 10,
      0));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].model, "mock");
  EXPECT_EQ(listed[0].status, storage::SessionStatus::Active);
  const std::string session_id = listed[0].id;

  extend(history, key, numbered(1, 60));
  auto kept = snapshot(history, key);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().content, "m11");
  EXPECT_EQ(kept.back().content, "m60");
  // Every row is stored; only the snapshot is cut to the limit, so the table holds all 60.
  EXPECT_EQ(run_on_runtime(messages->count_messages(session_id)), 60);

  // Text blocks join; tool messages are left out; a call-only reply is empty.
  types::Timestamp later = *types::Timestamp::now().plus(std::chrono::hours(1));
  run_on_runtime(messages->insert_message(storage::MessageRecord{
      types::new_message_id(), session_id, types::Role::Assistant,
      {types::TextBlock{"ab"}, types::ToolCallBlock{"c", "t", types::Json::object()}, types::TextBlock{"cd"}}, later}));
  run_on_runtime(messages->insert_message(storage::MessageRecord{types::new_message_id(), session_id, types::Role::Tool,
                                                                 {types::TextBlock{"result"}},
                                                                 *later.plus(std::chrono::seconds(1))}));
  kept = snapshot(history, key);
  ASSERT_EQ(kept.size(), 49u);  // the last 50 rows, one of them a tool message
  // The assistant row's two text blocks join as "abcd" and its tool-call block adds nothing; it
  // ends the snapshot because the later tool row is left out.
  EXPECT_EQ(kept.back(), types::Message::assistant("abcd"));
}
