/*
 * Tests the SQLite webhook token store on a freshly migrated store, driving each coroutine through
 * the fixture's runtime. Tokens are created as 32 hex digits. The row keeps their SHA-256 digest
 * and a 12-character prefix, which the sqlite3 and sha256sum tools confirm from outside. Listing,
 * revocation by prefix, token or digest, verification with its use stamp, and the start-up rewrite
 * of clear rows are each checked against the rows left behind. A failed use stamp is captured
 * through the log's capture hook.
 */
#include "scheduler/webhook_tokens.h"


#include <gtest/gtest.h>

#include "log/log.h"
#include "store_fixture.h"

namespace kestrune::scheduler {
namespace {

using namespace testing;

// 32 lower-case hex digits, the 13th "4", the 17th one of 8, 9, a, b.
bool token_shaped(const std::string& t) {
  // The length, digit and position rules match a version-4 UUID written without dashes: zero-based
  // index 12 holds the version digit and index 16 the variant digit.
  if (t.size() != 32) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return t[12] == '4' && std::string_view("89ab").find(t[16]) != std::string_view::npos;
}

// "YYYY-MM-DDTHH:MM:SSZ"
bool whole_second_z(const std::string& s) {
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // A 'd' slot takes any digit with no range check; every other position must match the shape's
    // character exactly.
    if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

// The store is declared first, so it is built before `tokens` takes its pool; each test gets a
// new, empty store.
struct TokenStoreTest : ::testing::Test {
  MigratedStore store;
  SqliteWebhookTokenStore tokens{store.pool()};

  WebhookTokenRecord create(std::string route) { return run(tokens.create(std::move(route))); }
  bool verify(std::string token, std::string route) { return run(tokens.verify(std::move(token), std::move(route))); }
  template <typename T>
  std::optional<WebhookTokenError> failure(asio::awaitable<T> work) {
    try {
      (void)run(std::move(work));
    } catch (const WebhookTokenError& e) {
      return e;
    }
    return std::nullopt;
  }
  int64_t rows() { return store.count("SELECT count(*) FROM scheduler_webhook_tokens"); }
};

TEST_F(TokenStoreTest, CreatedTokensAreStoredAsDigestAndPrefix) {
  // Taken before the call, so a `created_at` set during creation is never earlier.
  auto before = types::Timestamp::now();
  auto rec = create("deploy");
  EXPECT_TRUE(token_shaped(rec.token)) << rec.token;
  EXPECT_EQ(rec.route_id, "deploy");
  EXPECT_EQ(rec.last_used_at, std::nullopt);
  EXPECT_GE(rec.created_at, before);
  // Checked with outside tools: sqlite3 reads the row, sha256sum hashes the token.
  auto digest = shell("printf %s " + rec.token + " | sha256sum | cut -d' ' -f1");
  // The stored column equals the digest sha256sum computes, so the token itself is never written.
  EXPECT_EQ(sqlite3_tool(store, "SELECT token FROM scheduler_webhook_tokens"), digest);
  EXPECT_EQ(sqlite3_tool(store, "SELECT token_prefix FROM scheduler_webhook_tokens"), rec.token.substr(0, 12));
  EXPECT_EQ(sqlite3_tool(store, "SELECT last_used_at IS NULL FROM scheduler_webhook_tokens"), "1");
  EXPECT_EQ(hash_webhook_token(rec.token), digest);
  // A second token on the same route is accepted and differs from the first.
  EXPECT_NE(create("deploy").token, rec.token);
}

TEST_F(TokenStoreTest, CreationFailuresWriteNothing) {
  // The empty route is refused before any random bytes are drawn or any row is written.
  auto empty = failure(tokens.create(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind(), WebhookTokenError::Kind::InvalidArgument);
  EXPECT_EQ(empty->display(), "invalid argument: route_id required");

  // An injected random source that fails. The error comes back as Backend, prefixed "random
  // source: ", and only the start of the text is compared.
  SqliteWebhookTokenStore broken(store.pool(), [](std::span<uint8_t>) {
    throw std::system_error(ENOSYS, std::generic_category(), "getrandom");
  });
  auto no_random = failure(broken.create("deploy"));
  ASSERT_TRUE(no_random);
  EXPECT_EQ(no_random->kind(), WebhookTokenError::Kind::Backend);
  EXPECT_EQ(no_random->display().rfind("backend: random source: getrandom", 0), 0u) << no_random->display();
  EXPECT_EQ(rows(), 0);
}

TEST_F(TokenStoreTest, ListingClampsItsLimitAndShowsPrefixesNewestFirst) {
  // Generates 1001 rows. Each row's prefix is i padded to 12 digits, and its time is built from i;
  // for i = 1001 that gives 00:16:41, the newest of them.
  store.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO scheduler_webhook_tokens (token, route_id, created_at, token_prefix) "
      "SELECT printf('%064d', i), 'r', printf('2024-01-01T00:%02d:%02d+00:00', i / 60 % 60, i % 60), "
      "printf('%012d', i) FROM n");
  // A row left in clear by an older version: no prefix column yet.
  store.exec("INSERT INTO scheduler_webhook_tokens (token, route_id, created_at) "
             "VALUES ('cleartextvalue-xyz', 'old', '2030-01-01T00:00:00Z')");
  struct Case {
    int64_t limit;
    size_t rows;
  };
  // The limit is clamped to 1..1000: 0 and -5 list one row, and 5000 lists 1000 of the 1002 rows.
  for (auto c : {Case{0, 1}, Case{-5, 1}, Case{3, 3}, Case{5000, 1000}}) {
    EXPECT_EQ(run(tokens.list(c.limit)).size(), c.rows) << c.limit;
  }
  auto top = run(tokens.list(2));
  // The row without a prefix is listed with the first 12 characters of its stored value, and its
  // 2030 time sorts it first.
  EXPECT_EQ(top[0], (WebhookTokenRecord{"cleartextval", "old", at(2030, 1, 1), std::nullopt}));
  EXPECT_EQ(top[1].token, "000000001001");  // newest created_at of the generated rows
}

TEST_F(TokenStoreTest, RevokeByPrefixTokenOrStoredValue) {
  auto a = create("deploy");
  auto b = create("deploy");
  // Two rows sharing a display prefix go together.
  store.exec("UPDATE scheduler_webhook_tokens SET token_prefix = 'shared'");
  // A prefix revokes every row that carries it, so both rows go.
  run(tokens.revoke("shared"));
  EXPECT_EQ(rows(), 0);

  auto c = create("deploy");
  run(tokens.revoke(c.token));
  EXPECT_EQ(rows(), 0);

  auto d = create("deploy");
  run(tokens.revoke(hash_webhook_token(d.token)));
  EXPECT_EQ(rows(), 0);

  // A revoke that matches nothing is NotFound, and its text echoes the argument.
  auto miss = failure(tokens.revoke("no-such-token"));
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->kind(), WebhookTokenError::Kind::NotFound);
  EXPECT_EQ(miss->display(), "not found: no-such-token");
  (void)a;
  (void)b;
}

TEST_F(TokenStoreTest, VerifyMatchesDigestAndRouteAndStampsUse) {
  auto rec = create("deploy");
  // A wrong route fails and leaves `last_used_at` unset.
  EXPECT_FALSE(verify(rec.token, "other"));
  EXPECT_EQ(store.count("SELECT last_used_at IS NULL FROM scheduler_webhook_tokens"), 1);
  EXPECT_FALSE(verify(rec.token.substr(0, 12), "deploy"));
  // `verify` hashes its input, so passing the stored digest compares a digest of a digest and
  // fails.
  EXPECT_FALSE(verify(hash_webhook_token(rec.token), "deploy"));  // the stored digest is no token
  EXPECT_TRUE(verify(rec.token, "deploy"));
  auto used = store.text("SELECT last_used_at FROM scheduler_webhook_tokens");
  // The stamp is written as whole-second UTC ending in Z.
  EXPECT_TRUE(whole_second_z(used)) << used;
  EXPECT_EQ(run(tokens.list(1)).front().last_used_at.has_value(), true);

  run(tokens.revoke(rec.token));
  EXPECT_FALSE(verify(rec.token, "deploy"));
}

TEST_F(TokenStoreTest, ClearTokensVerifyOnlyAfterTheStartUpRewrite) {
  const std::string clear = "0123456789abcdef0123456789abcdef";
  // A raw insert stands for a row still in clear: no digest and no prefix.
  store.exec("INSERT INTO scheduler_webhook_tokens (token, route_id) VALUES ('" + clear + "', 'deploy')");
  auto kept = create("deploy");
  EXPECT_FALSE(verify(clear, "deploy"));

  // Only the clear row is rewritten, so the count is 1; the row created through the store is
  // already a digest.
  EXPECT_EQ(run(hash_clear_webhook_tokens(store.pool())), 1u);
  EXPECT_EQ(store.text("SELECT token_prefix FROM scheduler_webhook_tokens WHERE route_id = 'deploy' "
                       "AND token = '" + hash_webhook_token(clear) + "'"),
            "0123456789ab");
  EXPECT_TRUE(verify(clear, "deploy"));
  EXPECT_TRUE(verify(kept.token, "deploy"));
  EXPECT_EQ(run(hash_clear_webhook_tokens(store.pool())), 0u);  // idempotent
  // After the rewrite every stored token has the 64-character length of a hex SHA-256 digest.
  EXPECT_EQ(store.count("SELECT count(*) FROM scheduler_webhook_tokens WHERE length(token) <> 64"), 0);
}

struct Captured {
  std::vector<std::string> lines;
  // The log's capture hook hands back the opaque pointer given at registration, which is cast back
  // to the collector.
  static void add(void* self, std::string_view line) { static_cast<Captured*>(self)->lines.emplace_back(line); }
};

TEST_F(TokenStoreTest, AFailedUseStampIsOnlyAWarning) {
  auto rec = create("deploy");
  // The trigger aborts any update of `last_used_at`, so only the use stamp fails and the token
  // still matches.
  store.exec("CREATE TRIGGER refuse_stamp BEFORE UPDATE OF last_used_at ON scheduler_webhook_tokens "
             "BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");
  Captured captured;
  log::set_filter("warn");
  log::set_capture(&Captured::add, &captured);
  bool ok = verify(rec.token, "deploy");
  // Capture is removed before the assertions, so a failed ASSERT cannot leave the log pointing at
  // this stack object.
  log::set_capture(nullptr, nullptr);
  EXPECT_TRUE(ok);
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_NE(captured.lines[0].find("kestrune_core::scheduler_bridge"), std::string::npos) << captured.lines[0];
  EXPECT_NE(captured.lines[0].find("scheduler_webhook_tokens last_used_at update failed"), std::string::npos);
  EXPECT_NE(captured.lines[0].find("stamp refused"), std::string::npos);
}

TEST(WebhookTokenText, PrefixCountsCharactersNotBytes) {
  EXPECT_EQ(webhook_token_prefix("abcde"), "abcde");
  EXPECT_EQ(webhook_token_prefix(""), "");
  EXPECT_EQ(webhook_token_prefix("0123456789abcdef"), "0123456789ab");
  // Fifteen two-byte characters cut to twelve characters (24 bytes), not to twelve bytes.
  EXPECT_EQ(webhook_token_prefix("ééééééééééééééé"), "éééééééééééé");
  EXPECT_EQ(hash_webhook_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kestrune::scheduler
