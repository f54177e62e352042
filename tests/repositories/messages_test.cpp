/*
 * Drives the message repository over a migrated store whose fixture first creates sessions sess_a
 * and sess_b, since each message must reference an existing session. The tests cover round trips
 * of every content block kind, the order of rows within one second, paging with limit and offset,
 * bad arguments refused before any statement runs, undecodable rows, content that cannot be
 * serialised, constraint errors, deletion, counting, and batches that are stored whole or not at
 * all. Helpers add a text message, collect the ids of a listed page, and plant raw rows whose
 * content is an SQL literal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"
#include "store_and_lock_probe.h"
#include "types/ids.h"

namespace messages_test {

using namespace kestrune;
using namespace kestrune::storage;
using storage::testing::failure_of;
using storage::testing::MigratedStore;
using storage::testing::run_async;

namespace {

types::Timestamp at(unsigned second, uint32_t nanos = 0) {
  return *types::Timestamp::from_civil(2025, 3, 1, 9, 30, second, nanos);
}

class MessagesTest : public ::testing::Test {
 protected:
  // Messages reference sessions by foreign key, so both sessions exist before each test.
  void SetUp() override {
    for (auto id : {"sess_a", "sess_b"}) {
      SessionRecord s;
      s.id = id;
      s.user_id = "owner";
      s.model = "m";
      run_async(sessions.insert_session(s));
    }
  }

  MessageRecord add(std::string id, types::Timestamp created, std::string session = "sess_a") {
    MessageRecord m{std::move(id), std::move(session), types::Role::User, {types::TextBlock{"hi"}}, created};
    run_async(messages.insert_message(m));
    return m;
  }
  std::vector<std::string> ids(const std::string& session, int64_t limit = 100, int64_t offset = 0) {
    std::vector<std::string> out;
    for (auto& m : run_async(messages.list_messages(session, limit, offset))) out.push_back(m.id);
    return out;
  }
  // content_sql is spliced in as SQL, so it may be a quoted text or a blob literal. Planted rows
  // are created at 09:30:00 in sess_a.
  void raw_row(const std::string& id, const std::string& role, const std::string& content_sql) {
    store.exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('" + id + "', 'sess_a', '" +
               role + "', " + content_sql + ", '2025-03-01T09:30:00+00:00')");
  }

  MigratedStore store;
  SqliteSessionRepository sessions{store.pool()};
  SqliteMessageRepository messages{store.pool()};
};

using Ids = std::vector<std::string>;

}  // namespace

TEST_F(MessagesTest, EveryBlockKindAndInstantReadsBackAsStored) {
  MessageRecord m{"msg_1", "sess_a", types::Role::Assistant, {}, at(0, 250000000)};
  m.content.push_back(types::TextBlock{"Hello \"you\"\n"});
  m.content.push_back(types::ToolCallBlock{"c1", "read_file", types::Json{{"path", "notes"}, {"limit", 3}}});
  m.content.push_back(types::ToolResultBlock{"c1", "done", true});
  // 0.8125 is exactly representable as a float, so the comparison after the round trip is exact.
  m.content.push_back(types::CitationBlock{"notes", {120, 248}, 0.8125f, "Hello", "docs"});
  run_async(messages.insert_message(m));
  // An empty content list is stored as [] and reads back equal.
  MessageRecord empty{"msg_2", "sess_a", types::Role::Tool, {}, at(1)};
  run_async(messages.insert_message(empty));

  auto got = run_async(messages.list_messages("sess_a", 10, 0));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], m);
  EXPECT_EQ(got[1], empty);
  // 250 ms is stored with three fraction digits, and a whole second is stored with none.
  EXPECT_EQ(store.text("SELECT created_at FROM messages WHERE id = 'msg_1'"), "2025-03-01T09:30:00.250+00:00");
  EXPECT_EQ(store.text("SELECT created_at FROM messages WHERE id = 'msg_2'"), "2025-03-01T09:30:01+00:00");
  EXPECT_EQ(store.text("SELECT content FROM messages WHERE id = 'msg_2'"), "[]");
}

// Instants of one second: the whole second first, fractions of any length
// in time order, equal texts by id, and SQL's own "Z" stamp after them all.
TEST_F(MessagesTest, RowsOfOneSecondListInTimeOrderThenById) {
  add("msg_z2", at(0, 500000000));
  // Same instant as msg_z2 but inserted after it, yet it lists first because ties go by id.
  add("msg_z1", at(0, 500000000));
  add("msg_frac9", at(0, 123456789));
  // 120000000 + 1000 ns is .120001, a six-digit fraction.
  add("msg_frac6", at(0, 120000000 + 1000));
  add("msg_frac3", at(0, 5000000));
  add("msg_whole", at(0));
  add("msg_next", at(1));
  store.exec("INSERT INTO messages (id, session_id, role, content, created_at) "
             "VALUES ('msg_sql', 'sess_a', 'user', '[]', '2025-03-01T09:30:00Z')");

  EXPECT_EQ(ids("sess_a"), (Ids{"msg_whole", "msg_frac3", "msg_frac6", "msg_frac9", "msg_z1", "msg_z2", "msg_sql",
                                "msg_next"}));
}

TEST_F(MessagesTest, LimitAndOffsetPageTheList) {
  for (unsigned i = 0; i < 5; ++i) add("msg_" + std::to_string(i), at(i));
  // Offset skips rows in list order. A zero limit, or an offset at or past the five rows, yields
  // nothing, and a page running past the end is cut short: offset 4 with limit 2 gives one row.
  struct Case {
    int64_t limit, offset;
    Ids want;
  } cases[] = {
      {2, 2, {"msg_2", "msg_3"}},
      {0, 0, {}},
      {10, 5, {}},
      {2, 4, {"msg_4"}},
      {100, 0, {"msg_0", "msg_1", "msg_2", "msg_3", "msg_4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids("sess_a", c.limit, c.offset), c.want) << c.limit << "," << c.offset;
  // An unknown session lists as empty rather than failing.
  EXPECT_EQ(ids("sess_missing"), Ids{});
}

TEST_F(MessagesTest, NegativeLimitOrOffsetIsRefusedBeforeTheStore) {
  // A pool whose file is gone would fail any statement; the check comes first.
  SqliteMessageRepository detached{StorePool(store.path() + ".absent/x.db", PoolOptions{})};
  // Each pair has at least one negative value.
  for (auto [limit, offset] : {std::pair<int64_t, int64_t>{-1, 0}, {0, -1}, {-5, -5}}) {
    auto err = failure_of(detached.list_messages("sess_a", limit, offset));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), StorageError::Kind::InvalidArgument);
    EXPECT_STREQ(err->what(), "invalid argument: limit/offset must be >= 0");
  }
}

TEST_F(MessagesTest, AnUnreadableRowFailsEveryPageThatHoldsIt) {
  add("msg_ok", at(5));
  // A capitalised or unknown role is InvalidArgument, while content that is not JSON, an unknown
  // block type, or a blob instead of text is Database.
  struct Case {
    const char* role;
    const char* content_sql;
    StorageError::Kind kind;
    const char* text;
  } cases[] = {
      {"Assistant", "'[]'", StorageError::Kind::InvalidArgument, "invalid argument: unknown message role: Assistant"},
      {"bot", "'[]'", StorageError::Kind::InvalidArgument, "invalid argument: unknown message role: bot"},
      {"user", "'hello'", StorageError::Kind::Database, "content"},
      {"user", "'[{\"type\":\"image\"}]'", StorageError::Kind::Database, "unknown variant `image`"},
      {"user", "x'5b5d'", StorageError::Kind::Database, "content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The planted row at 09:30:00 sorts before msg_ok at 09:30:05, so even a one-row first page
    // holds it.
    raw_row("msg_bad", c.role, c.content_sql);
    for (auto [limit, offset] : {std::pair<int64_t, int64_t>{1, 0}, {10, 0}}) {
      auto err = failure_of(messages.list_messages("sess_a", limit, offset));
      ASSERT_TRUE(err);
      EXPECT_EQ(err->kind(), c.kind);
      EXPECT_NE(std::string(err->what()).find(c.text), std::string::npos) << err->what();
    }
    // Offset 1 skips the bad row, so a page that does not hold it still succeeds.
    EXPECT_EQ(ids("sess_a", 10, 1), Ids{"msg_ok"});  // a page without the row
    store.exec("DELETE FROM messages WHERE id = 'msg_bad'");
  }
}

TEST_F(MessagesTest, ContentThatCouldNotBeReadBackIsRefused) {
  types::Json deep = types::Json::array();
  // Wrapping 200 times gives 201 levels of nested arrays.
  for (int i = 0; i < 200; ++i) deep = types::Json::array({deep});
  // A NaN or infinite score and the deeply nested JSON are each refused as Serialization, even
  // when a valid block comes first.
  std::vector<std::vector<types::ContentBlock>> unstorable = {
      {types::CitationBlock{"u", {0, 1}, std::numeric_limits<float>::quiet_NaN(), "", ""}},
      {types::TextBlock{"fine"}, types::CitationBlock{"u", {0, 1}, INFINITY, "", ""}},
      {types::ToolCallBlock{"c", "t", deep}},
      {types::ToolResultBlock{"c", deep, false}},
  };
  for (auto& content : unstorable) {
    MessageRecord m{types::new_message_id(), "sess_a", types::Role::Tool, content, at(0)};
    auto err = failure_of(messages.insert_message(m));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), StorageError::Kind::Serialization);
  }
  // None of the refused messages were stored.
  EXPECT_EQ(run_async(messages.count_messages("sess_a")), 0);
  EXPECT_EQ(ids("sess_a"), Ids{});
}

TEST_F(MessagesTest, InsertNeedsAnExistingSessionAndAFreshId) {
  add("msg_1", at(0));
  // sess_missing has no session row, so the foreign key fails.
  auto err = failure_of(messages.insert_message({"msg_2", "sess_missing", types::Role::User, {}, at(0)}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), StorageError::Kind::ForeignKey);
  EXPECT_STREQ(err->what(), "foreign key violation: FOREIGN KEY constraint failed");

  // A taken id is a duplicate even in another session, and nothing lands in sess_b.
  err = failure_of(messages.insert_message({"msg_1", "sess_b", types::Role::User, {}, at(0)}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), StorageError::Kind::DuplicateKey);
  EXPECT_STREQ(err->what(), "duplicate key: UNIQUE constraint failed: messages.id");
  EXPECT_EQ(ids("sess_b"), Ids{});
}

TEST_F(MessagesTest, DeletingOneMessageNeedsItsSession) {
  add("msg_1", at(0));
  add("msg_2", at(1));
  // Both session and id must match: a wrong session or a missing id is NotFound.
  for (auto [session, id] : {std::pair<const char*, const char*>{"sess_b", "msg_1"}, {"sess_a", "msg_none"}}) {
    auto err = failure_of(messages.delete_message(session, id));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), StorageError::Kind::NotFound);
    EXPECT_STREQ(err->what(), "not found");
  }
  run_async(messages.delete_message("sess_a", "msg_1"));
  EXPECT_EQ(ids("sess_a"), Ids{"msg_2"});
  // Deleting the same message again is NotFound.
  auto again = failure_of(messages.delete_message("sess_a", "msg_1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), StorageError::Kind::NotFound);
}

TEST_F(MessagesTest, CountAndDeleteAllOfASession) {
  for (unsigned i = 0; i < 3; ++i) add("msg_" + std::to_string(i), at(i));
  add("msg_b", at(0), "sess_b");
  EXPECT_EQ(run_async(messages.count_messages("sess_a")), 3);
  // Returns the number of rows removed, 3 the first time and 0 the second.
  EXPECT_EQ(run_async(messages.delete_session_messages("sess_a")), 3u);
  EXPECT_EQ(run_async(messages.delete_session_messages("sess_a")), 0u);
  EXPECT_EQ(run_async(messages.count_messages("sess_a")), 0);
  EXPECT_EQ(run_async(messages.count_messages("sess_missing")), 0);

  // Deleting the session removes its message through the foreign key.
  run_async(sessions.delete_session("sess_b"));
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE id = 'msg_b'"), 0);
}

// A batch is stored whole or not at all: a later message that fails (a taken
// id, content that could not be read back) leaves none of the batch behind.
TEST_F(MessagesTest, ABatchIsStoredWholeOrNotAtAll) {
  add("msg_taken", at(0), "sess_b");
  // The first two messages are valid and only the third varies, so a failure there must undo the
  // first two.
  auto batch = [](std::string last_id, std::vector<types::ContentBlock> last_content) {
    std::vector<MessageRecord> out;
    out.push_back({"msg_call", "sess_a", types::Role::Assistant,
                   {types::ToolCallBlock{"c1", "read_note", types::Json::object()}}, at(1)});
    out.push_back({"msg_result", "sess_a", types::Role::Tool, {types::ToolResultBlock{"c1", "note", false}}, at(2)});
    out.push_back({std::move(last_id), "sess_a", types::Role::Assistant, std::move(last_content), at(3)});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<MessageRecord> messages;
    StorageError::Kind kind;
  };
  Case cases[] = {
      {"taken id", batch("msg_taken", {types::TextBlock{"done"}}), StorageError::Kind::DuplicateKey},
      {"unreadable content",
       batch("msg_reply", {types::CitationBlock{"u", {0, 1}, std::numeric_limits<float>::quiet_NaN(), "", ""}}),
       StorageError::Kind::Serialization},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = failure_of(messages.insert_messages(std::move(c.messages)));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), c.kind);
    // The failed batch left no message of sess_a behind.
    EXPECT_EQ(ids("sess_a"), Ids{});
  }
  // The same batch with a fresh id and readable content stores all three, listed in creation
  // order.
  run_async(messages.insert_messages(batch("msg_reply", {types::TextBlock{"done"}})));
  EXPECT_EQ(ids("sess_a"), (Ids{"msg_call", "msg_result", "msg_reply"}));
}

}  // namespace messages_test
