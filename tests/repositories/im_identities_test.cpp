/*
 * Tests how the SQLite IM identity repository maps a three-part user key to a user id, and a
 * conversation key to a session id. It creates each on first sight and returns the same id on
 * every later call. Conversations are checked through the session repository on the same pool.
 * WriteLockProbe lets the concurrency test wait until every caller is queued on the write lock.
 */
#include <gtest/gtest.h>

#include <future>

#include "storage/repositories/im_identities.h"
#include "storage/repositories/sessions.h"
#include "store_and_lock_probe.h"

namespace im_identities_test {

using namespace kestrune::storage;
using kestrune::storage::testing::MigratedStore;
using kestrune::storage::testing::RawConnection;
using kestrune::storage::testing::run_async;
using kestrune::storage::testing::WriteLockProbe;

namespace {

class ImIdentitiesTest : public ::testing::Test {
 protected:
  std::string user(ImUserKey key, std::optional<std::string> name = std::nullopt) {
    return run_async(im.resolve_im_user(std::move(key), std::move(name)));
  }
  std::string conversation(ImConversationKey key, std::string user_id = "usr_x",
                           std::optional<std::string> model = std::nullopt) {
    return run_async(im.resolve_im_conversation(std::move(key), std::move(user_id), std::move(model)));
  }
  int64_t count(const std::string& table) { return store.count("SELECT count(*) FROM " + table); }

  // Members initialise in declaration order, so putting the probe first puts it in place before
  // the store's connections exist.
  WriteLockProbe& probe = WriteLockProbe::install();  // before the store opens
  MigratedStore store;
  SqliteImIdentityRepository im{store.pool()};
  SqliteSessionRepository sessions{store.pool()};
};

}  // namespace

TEST_F(ImIdentitiesTest, ANewPersonGetsAUserRowAndALinkOnce) {
  auto id = user({"feishu", "t1", "u1"});
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.rfind("usr_", 0), 0u);
  EXPECT_EQ(store.text("SELECT email FROM users WHERE id = '" + id + "'"), "u1@t1.feishu.im.invalid");
  EXPECT_EQ(store.text("SELECT display_name FROM users WHERE id = '" + id + "'"), "u1");
  EXPECT_TRUE(store.text("SELECT created_at FROM users WHERE id = '" + id + "'").ends_with("+00:00"));
  EXPECT_EQ(store.count("SELECT count(*) FROM users WHERE last_login_at IS NULL"), 1);

  // A second call with a different name returns the same id and keeps the first name. No role rows
  // are ever made.
  EXPECT_EQ(user({"feishu", "t1", "u1"}, "Another Name"), id);
  EXPECT_EQ(store.text("SELECT display_name FROM users"), "u1");
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("im_identities"), 1);
  EXPECT_EQ(count("user_roles"), 0);

  // An empty name is stored as given, not replaced by the key's third part.
  auto named = user({"feishu", "t1", "u2"}, "");
  EXPECT_EQ(store.text("SELECT display_name FROM users WHERE id = '" + named + "'"), "");
  EXPECT_NE(named, id);
}

TEST_F(ImIdentitiesTest, APersonHoldingTheComposedEmailIsReused) {
  // The lookup goes by the composed e-mail, so an existing user holding that address is linked
  // rather than duplicated. The keys {p, a.b, u} and {b.p, a, u} compose the same address, so they
  // share one user.
  store.exec("INSERT INTO users (id, email, display_name) VALUES ('usr_old', 'u@a.b.p.im.invalid', 'Old')");
  EXPECT_EQ(user({"p", "a.b", "u"}, "New"), "usr_old");
  // Another key composing the same e-mail shares the person.
  EXPECT_EQ(user({"b.p", "a", "u"}), "usr_old");
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("im_identities"), 2);
  EXPECT_EQ(store.text("SELECT display_name FROM users"), "Old");
}

TEST_F(ImIdentitiesTest, ANewConversationGetsASessionAndALinkOnce) {
  // The session id is "sess_" followed by 32 characters. The title joins the first and third key
  // parts, and the model defaults to im-default. The user id is stored as given, even though no
  // such user row exists.
  auto id = conversation({"dingtalk", "t1", "chat9"}, "usr_nobody");
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(id.rfind("sess_", 0), 0u);
  auto s = *run_async(sessions.get_session(id));
  EXPECT_EQ(s.user_id, "usr_nobody");
  EXPECT_EQ(s.title, "dingtalk:chat9");
  EXPECT_EQ(s.model, "im-default");
  EXPECT_EQ(s.status, SessionStatus::Active);
  EXPECT_EQ(s.parent_session_id, std::nullopt);
  EXPECT_EQ(s.forked_from_message_id, std::nullopt);
  EXPECT_EQ(s.working_dir, std::nullopt);
  EXPECT_LE(s.created_at, s.updated_at);

  // A repeat call returns the existing session without applying the new user or model.
  EXPECT_EQ(conversation({"dingtalk", "t1", "chat9"}, "usr_other", "gpt"), id);
  EXPECT_EQ(count("sessions"), 1);

  auto empty_model = conversation({"dingtalk", "t1", "chat10"}, "usr_x", "");
  EXPECT_EQ(run_async(sessions.get_session(empty_model))->model, "");
}

TEST_F(ImIdentitiesTest, ALostSessionIsReplacedByANewOne) {
  auto first = conversation({"wecom", "corp", "c1"});
  // Deleting the session also removes its link row, so the next call creates a fresh session and
  // links that one.
  run_async(sessions.delete_session(first));
  EXPECT_EQ(count("im_conversations"), 0);
  auto second = conversation({"wecom", "corp", "c1"});
  EXPECT_NE(second, first);
  EXPECT_EQ(store.text("SELECT session_id FROM im_conversations"), second);
}

// Both calls find no link, then queue for the write lock (held here by
// another connection until both wait): the race the repository settles.
TEST_F(ImIdentitiesTest, ConcurrentFirstCallsForOneSenderLeaveOneRowAndOneLink) {
  // A separate connection holds the write lock with BEGIN IMMEDIATE and a write. The probe counts
  // the four callers refused the lock, and only after that does the commit let them proceed.
  RawConnection writer(store.path());
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO app_settings (key, value) VALUES ('unrelated', '')");
  probe.reset();
  auto call_user = [&] { return user({"feishu", "t1", "u1"}); };
  auto call_conversation = [&] { return conversation({"feishu", "t1", "chat"}); };
  auto u1 = std::async(std::launch::async, call_user);
  auto u2 = std::async(std::launch::async, call_user);
  auto c1 = std::async(std::launch::async, call_conversation);
  auto c2 = std::async(std::launch::async, call_conversation);
  bool all_waiting = probe.wait_for_refused(4);
  writer.exec("COMMIT");

  EXPECT_TRUE(all_waiting);
  // Both callers of each kind get the same id, and each table holds exactly one row, so the loser
  // of each race reused the winner's row.
  auto user_id = u1.get();
  EXPECT_EQ(u2.get(), user_id);
  auto session_id = c1.get();
  EXPECT_EQ(c2.get(), session_id);
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("im_identities"), 1);
  EXPECT_EQ(count("sessions"), 1);
  EXPECT_EQ(count("im_conversations"), 1);
  EXPECT_EQ(store.text("SELECT id FROM sessions"), session_id);
}

}  // namespace im_identities_test
