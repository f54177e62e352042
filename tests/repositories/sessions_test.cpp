/*
 * Tests SqliteSessionRepository against a migrated store of its own, with SqliteMessageRepository
 * on the same pool to create and list the messages that forks copy. Each helper runs a repository
 * awaitable to completion with run_async, and failure_of turns a StorageError into a value that
 * can be compared. Raw SQL through store.text and store.exec reads the stored timestamp text and
 * writes rows the repositories would refuse. The second fixture installs WriteLockProbe before its
 * store opens, then holds the write lock from a RawConnection to check that update and fork wait
 * for it instead of failing.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"
#include "storage/repositories/timestamps.h"
#include "store_and_lock_probe.h"
#include "types/ids.h"

namespace sessions_test {

using namespace kestrune;
using namespace kestrune::storage;
using storage::testing::failure_of;
using storage::testing::MigratedStore;
using storage::testing::RawConnection;
using storage::testing::run_async;
using storage::testing::WriteLockProbe;

namespace {

// The time of day is fixed at 09:30 and only the second and nanoseconds vary; the optional from
// from_civil is dereferenced unchecked, so `second` must be a valid second.
types::Timestamp at(unsigned second, uint32_t nanos = 0) {
  return *types::Timestamp::from_civil(2025, 3, 1, 9, 30, second, nanos);
}

// Every record is owned by "owner" and created at at(0); the optional fields the tests do not set
// stay empty.
SessionRecord session(std::string id, types::Timestamp updated = at(0)) {
  SessionRecord r;
  r.id = std::move(id);
  r.user_id = "owner";
  r.title = "Notes";
  r.model = "gpt-test";
  r.created_at = at(0);
  r.updated_at = updated;
  return r;
}

class SessionsTest : public ::testing::Test {
 protected:
  void insert(SessionRecord r) { run_async(sessions.insert_session(std::move(r))); }
  std::optional<SessionRecord> get(const std::string& id) { return run_async(sessions.get_session(id)); }

  // Five messages one second apart, user and assistant in turn.
  std::vector<MessageRecord> five_messages(const std::string& session_id) {
    // Each message i (0 to 4) is stamped at(i + 1, i * 1000): for example, i = 2 gives second 3
    // plus 2000 ns. The stamps rise strictly, so the returned order matches the listing order.
    std::vector<MessageRecord> out;
    for (unsigned i = 0; i < 5; ++i) {
      // Even i gives User and odd i gives Assistant.
      MessageRecord m{types::new_message_id(), session_id, i % 2 ? types::Role::Assistant : types::Role::User,
                      {types::TextBlock{"m" + std::to_string(i)}}, at(i + 1, i * 1000)};
      run_async(messages.insert_message(m));
      out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<MessageRecord> listed(const std::string& session_id) {
    // A limit of 1000 is more than any test here creates, so every message of the session comes
    // back.
    return run_async(messages.list_messages(session_id, 1000, 0));
  }

  // Members are built in declaration order, so the store and its pool exist before the
  // repositories take the pool.
  MigratedStore store;
  SqliteSessionRepository sessions{store.pool()};
  SqliteMessageRepository messages{store.pool()};
};

}  // namespace

TEST_F(SessionsTest, InsertedRecordReadsBackWithItsInstantsAndNullColumns) {
  auto full = session("sess_a", at(5, 123456000));
  full.parent_session_id = std::nullopt;
  full.forked_from_message_id = "msg_x";
  full.working_dir = "/srv/work";
  insert(full);
  auto bare = session("sess_b");
  bare.title = std::nullopt;
  insert(bare);

  EXPECT_EQ(get("sess_a"), full);
  EXPECT_EQ(get("sess_b"), bare);
  EXPECT_EQ(get("sess_missing"), std::nullopt);
  // Inserted instants are stored as microsecond text with a "+00:00" offset.
  EXPECT_EQ(store.text("SELECT updated_at FROM sessions WHERE id = 'sess_a'"), "2025-03-01T09:30:05.123456+00:00");

  // Reusing an id fails with DuplicateKey even though every other field is different.
  auto dup = failure_of(sessions.insert_session(session("sess_a")));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->kind(), StorageError::Kind::DuplicateKey);
}

TEST_F(SessionsTest, ListPagesNewestFirstWithArchivedSessionsAndNoOtherUsers) {
  for (unsigned i = 0; i < 5; ++i) insert(session("sess_" + std::to_string(i), at(10 + i)));
  run_async(sessions.archive_session("sess_3"));  // now the newest, whole seconds with "Z"
  auto other = session("sess_other", at(59));
  other.user_id = "someone-else";
  insert(other);

  // Gathers only the ids of the sessions that list_sessions returns for "owner".
  auto ids = [&](int64_t limit, int64_t offset) {
    std::vector<std::string> out;
    for (auto& s : run_async(sessions.list_sessions("owner", limit, offset))) out.push_back(s.id);
    return out;
  };
  // A limit of -1 returns every row. sess_other is newest of all but belongs to another user, so
  // it never appears.
  EXPECT_EQ(ids(-1, 0), (std::vector<std::string>{"sess_3", "sess_4", "sess_2", "sess_1", "sess_0"}));
  // An offset of 2 skips sess_3 and sess_4.
  EXPECT_EQ(ids(2, 2), (std::vector<std::string>{"sess_2", "sess_1"}));
  EXPECT_EQ(ids(0, 0), std::vector<std::string>{});
  // An offset at or past the end gives an empty page, not an error.
  EXPECT_EQ(ids(10, 5), std::vector<std::string>{});
  EXPECT_EQ(run_async(sessions.list_sessions("owner", 1, 0)).at(0).status, SessionStatus::Archived);
}

TEST_F(SessionsTest, TouchAndArchiveNeedTheRowDeleteDoesNot) {
  insert(session("sess_a", at(0, 500000000)));
  // Walks both operations through member-function pointers, so each gets the same NotFound check.
  for (auto op : {&SqliteSessionRepository::touch_session, &SqliteSessionRepository::archive_session}) {
    auto err = failure_of((sessions.*op)("sess_missing"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), StorageError::Kind::NotFound);
  }
  EXPECT_FALSE(failure_of(sessions.delete_session("sess_missing")));

  run_async(sessions.touch_session("sess_a"));
  auto text = store.text("SELECT updated_at FROM sessions WHERE id = 'sess_a'");
  // The length 20 fits "YYYY-MM-DDTHH:MM:SSZ": whole seconds with no fraction.
  EXPECT_EQ(text.size(), 20u) << text;
  EXPECT_EQ(text.back(), 'Z');
  // The inserted stamp had 500000000 ns. After touch the fraction is gone, so the new stamp is
  // truncated to whole seconds.
  EXPECT_EQ(get("sess_a")->updated_at.subsec_nanos(), 0u);

  run_async(sessions.archive_session("sess_a"));
  run_async(sessions.archive_session("sess_a"));  // archiving again is no error
  EXPECT_EQ(get("sess_a")->status, SessionStatus::Archived);
}

TEST_F(SessionsTest, UnknownStoredStatusFailsReadsWithInvalidArgument) {
  insert(session("sess_a"));
  // The stored status is written directly so that it is one the reader does not recognise.
  store.exec("UPDATE sessions SET status = 'Active' WHERE id = 'sess_a'");
  for (auto err : {failure_of(sessions.get_session("sess_a")), failure_of(sessions.list_sessions("owner", 10, 0))}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), StorageError::Kind::InvalidArgument);
    EXPECT_STREQ(err->what(), "invalid argument: unknown session status: Active");
  }
  // Updating does not look at the status.
  EXPECT_FALSE(failure_of(sessions.update_session("sess_a", "t", std::nullopt)));
}

TEST_F(SessionsTest, ForkCopiesMessagesUpToTheForkPointWithNewIds) {
  insert(session("sess_parent"));
  auto parent = five_messages("sess_parent");
  std::set<std::string> parent_ids;
  for (auto& m : parent) parent_ids.insert(m.id);

  // Each pass forks a fresh session at a different message; the fork point itself is included, so
  // cut 2 gives 3 copies.
  for (size_t cut : {0u, 2u, 4u}) {
    SCOPED_TRACE(cut);
    auto fork = session(types::new_session_id());
    fork.parent_session_id = "sess_parent";
    fork.forked_from_message_id = parent[cut].id;
    run_async(sessions.fork_session("sess_parent", parent[cut].id, fork));
    EXPECT_EQ(get(fork.id), fork);

    auto copies = listed(fork.id);
    ASSERT_EQ(copies.size(), cut + 1);
    for (size_t i = 0; i < copies.size(); ++i) {
      EXPECT_EQ(copies[i].session_id, fork.id);
      EXPECT_EQ(copies[i].role, parent[i].role);
      EXPECT_EQ(copies[i].content, parent[i].content);
      EXPECT_EQ(copies[i].created_at, parent[i].created_at);
      // A copy must not reuse any parent id; it gets a new "msg_" id 36 characters long.
      EXPECT_FALSE(parent_ids.count(copies[i].id)) << copies[i].id;
      EXPECT_EQ(copies[i].id.size(), 36u);
      EXPECT_EQ(copies[i].id.rfind("msg_", 0), 0u);
    }
  }
  // Three forks later, the parent's own messages are unchanged.
  EXPECT_EQ(listed("sess_parent"), parent);
}

TEST_F(SessionsTest, ForkRefusesAMessageOfAnotherSessionAndADuplicateIdWritingNothing) {
  insert(session("sess_parent"));
  insert(session("sess_other"));
  auto parent = five_messages("sess_parent");
  auto other = five_messages("sess_other");

  auto fork = session("sess_fork");
  // Passing a message of sess_other with parent sess_parent is treated as not found, and no fork
  // row is left behind.
  auto err = failure_of(sessions.fork_session("sess_parent", other[1].id, fork));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), StorageError::Kind::NotFound);
  EXPECT_EQ(get("sess_fork"), std::nullopt);

  // Forking into an existing session id fails, and sess_other gets no copied messages.
  err = failure_of(sessions.fork_session("sess_parent", parent[1].id, session("sess_other")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), StorageError::Kind::DuplicateKey);
  EXPECT_EQ(listed("sess_other"), other);
}

TEST_F(SessionsTest, ForkTakesEveryMessageOfTheForkPointsSecondText) {
  insert(session("sess_parent"));
  // Stored after the fork point but with the same instant text.
  std::vector<MessageRecord> same;
  for (int i = 0; i < 3; ++i) {
    // All three share the stamp at(7), so insertion order cannot decide which of them is before
    // the fork point.
    same.push_back({types::new_message_id(), "sess_parent", types::Role::User, {types::TextBlock{"x"}}, at(7)});
    run_async(messages.insert_message(same.back()));
  }
  // `later` is one nanosecond after the others. It is expected to be left out, so only messages
  // sharing the fork point's stamp are taken.
  MessageRecord later{types::new_message_id(), "sess_parent", types::Role::User, {}, at(7, 1)};
  run_async(messages.insert_message(later));

  run_async(sessions.fork_session("sess_parent", same[0].id, session("sess_fork")));
  EXPECT_EQ(listed("sess_fork").size(), 3u);
}

// A row written with SQL's own stamp ("...Z") sorts after the "+00:00" text
// of its instant; the fork bound is the row's own text, so it is copied.
TEST_F(SessionsTest, ForkAtARowStampedBySqlCopiesThatRow) {
  insert(session("sess_parent"));
  auto parent = five_messages("sess_parent");
  // created_at is omitted, so the column default supplies the stamp for this row.
  store.exec("INSERT INTO messages (id, session_id, role, content) VALUES ('msg_sql', 'sess_parent', 'user', '[]')");

  run_async(sessions.fork_session("sess_parent", "msg_sql", session("sess_fork")));
  // Copies the five earlier messages plus msg_sql itself.
  EXPECT_EQ(listed("sess_fork").size(), 6u);
}

TEST_F(SessionsTest, DeletingTheParentKeepsTheForkAndItsCopies) {
  insert(session("sess_parent"));
  auto parent = five_messages("sess_parent");
  auto fork = session("sess_fork");
  fork.parent_session_id = "sess_parent";
  // Forking at parent[4] copies all five parent messages.
  run_async(sessions.fork_session("sess_parent", parent[4].id, fork));

  run_async(sessions.delete_session("sess_parent"));
  EXPECT_EQ(get("sess_parent"), std::nullopt);
  // Deleting the parent removes its messages, but the fork only loses its parent link.
  EXPECT_EQ(store.count("SELECT count(*) FROM messages WHERE session_id = 'sess_parent'"), 0);
  EXPECT_EQ(get("sess_fork")->parent_session_id, std::nullopt);
  EXPECT_EQ(listed("sess_fork").size(), 5u);
}

TEST_F(SessionsTest, UpdateReplacesOnlyWhatIsGiven) {
  auto r = session("sess_a");
  r.working_dir = "/srv/a";
  insert(r);

  // Even with nothing to replace, the update moves updated_at.
  run_async(sessions.update_session("sess_a", std::nullopt, std::nullopt));
  auto got = *get("sess_a");
  EXPECT_EQ(got.title, "Notes");
  EXPECT_EQ(got.working_dir, "/srv/a");
  EXPECT_NE(got.updated_at, r.updated_at);

  // An empty string is stored as a value rather than treated as no change.
  run_async(sessions.update_session("sess_a", "", "/srv/b"));
  got = *get("sess_a");
  EXPECT_EQ(got.title, "");
  EXPECT_EQ(got.working_dir, "/srv/b");

  auto err = failure_of(sessions.update_session("sess_missing", "t", std::nullopt));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), StorageError::Kind::NotFound);
}

// Read-then-write operations wait for another writer of the file and then
// see its change, instead of failing with "database is locked".
class SessionsWithOtherWriterTest : public ::testing::Test {
 protected:
  WriteLockProbe& probe = WriteLockProbe::install();  // before the store opens
  MigratedStore store;
  SqliteSessionRepository sessions{store.pool()};
  SqliteMessageRepository messages{store.pool()};

  // Runs `op` while a raw connection holds the write lock and makes
  // `change`; lets go once `op` has been refused the lock.
  template <typename T>
  void run_against_writer(boost::asio::awaitable<T> op, const std::string& change) {
    RawConnection writer(store.path());
    // BEGIN IMMEDIATE takes the write lock at once, and `change` stays uncommitted while the lock
    // is held.
    writer.exec("BEGIN IMMEDIATE");
    writer.exec(change);
    // Clears earlier refusals, so only a refusal of `op` can satisfy the wait below.
    probe.reset();
    // `op` runs on another thread because this thread must stay free to commit. It is captured by
    // reference, which holds because result.get() is called before returning.
    auto result = std::async(std::launch::async, [&] { return failure_of(std::move(op)); });
    // Waits up to the probe's default limit for op's connection to be refused the lock.
    bool refused = probe.wait_for_refused(1);
    writer.exec("COMMIT");
    auto err = result.get();
    EXPECT_TRUE(refused);
    // The streamed message is only evaluated when the check fails, and then `err` holds a value.
    EXPECT_FALSE(err) << err->what();
  }
};

TEST_F(SessionsWithOtherWriterTest, UpdateWaitsForTheOtherWriter) {
  auto r = session("sess_a");
  run_async(sessions.insert_session(r));
  run_against_writer(sessions.update_session("sess_a", "mine", std::nullopt),
                     "UPDATE sessions SET working_dir = '/theirs' WHERE id = 'sess_a'");
  auto got = *run_async(sessions.get_session("sess_a"));
  // Both the update's title and the other writer's working_dir survive, so the update applied
  // after that commit.
  EXPECT_EQ(got.title, "mine");
  EXPECT_EQ(got.working_dir, "/theirs");
}

TEST_F(SessionsWithOtherWriterTest, ForkWaitsForTheOtherWriter) {
  run_async(sessions.insert_session(session("sess_parent")));
  MessageRecord m{"msg_b", "sess_parent", types::Role::User, {types::TextBlock{"b"}}, at(2)};
  run_async(messages.insert_message(m));
  // msg_a is stamped a second before msg_b. The two copies expected below show that the fork saw
  // the other writer's row once it committed.
  run_against_writer(sessions.fork_session("sess_parent", "msg_b", session("sess_fork")),
                     "INSERT INTO messages (id, session_id, role, content, created_at) VALUES "
                     "('msg_a', 'sess_parent', 'user', '[]', '2025-03-01T09:30:01+00:00')");
  EXPECT_EQ(run_async(messages.list_messages("sess_fork", 10, 0)).size(), 2u);
}

}  // namespace sessions_test
