/*
 * Checks the SQLite settings repository against a migrated store: values read back by their exact
 * key, a second put replaces the first, and every failure surfaces as a Database error. The
 * fixture's get and put block on the repository's async calls through run_async, while the store's
 * exec, count and text helpers read and alter the table directly between those calls.
 */
#include <gtest/gtest.h>

#include "storage/repositories/app_settings.h"
#include "store_and_lock_probe.h"

namespace app_settings_test {

using namespace kestrune::storage;
using kestrune::storage::testing::failure_of;
using kestrune::storage::testing::MigratedStore;
using kestrune::storage::testing::run_async;

namespace {

class AppSettingsTest : public ::testing::Test {
 protected:
  std::optional<std::string> get(const std::string& key) { return run_async(settings.get_app_setting(key)); }
  void put(const std::string& key, const std::string& value) { run_async(settings.put_app_setting(key, value)); }

  MigratedStore store;
  SqliteAppSettingsRepository settings{store.pool()};
};

}  // namespace

// An empty string is a stored value, distinct from the nullopt of an absent key. The final count
// shows that the second put replaced the first row rather than adding one.
TEST_F(AppSettingsTest, KeysAreExactAndTheLastWriteWins) {
  EXPECT_EQ(get("branding"), std::nullopt);
  put("branding", R"({"assistant_name":"Kes"})");
  put("branding", R"({"assistant_name":"Rune"})");
  put("empty", "");

  EXPECT_EQ(get("branding"), R"({"assistant_name":"Rune"})");
  EXPECT_EQ(get("Branding"), std::nullopt);
  EXPECT_EQ(get("empty"), "");
  EXPECT_EQ(store.count("SELECT count(*) FROM app_settings WHERE key = 'branding'"), 1);
}

TEST_F(AppSettingsTest, RewritingTheSameValueRefreshesItsTime) {
  put("branding", "{}");
  // Backdating the stamp by hand keeps the check from depending on clock resolution: the rewrite
  // must store a later time even though the value itself is unchanged.
  store.exec("UPDATE app_settings SET updated_at = '2000-01-01T00:00:00Z'");
  put("branding", "{}");
  auto stamp = store.text("SELECT updated_at FROM app_settings WHERE key = 'branding'");
  EXPECT_GT(stamp, "2000-01-01T00:00:00Z");
  EXPECT_EQ(stamp.back(), 'Z');
}

// This store does not sort database failures: a unique violation is
// Database here, where the other repositories say DuplicateKey.
TEST_F(AppSettingsTest, EveryDatabaseFailureIsDatabase) {
  // The trigger raises the very message a unique violation gives, and the repository still reports
  // Database and passes that message through.
  store.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON app_settings "
      "BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: app_settings.key'); END");
  auto err = failure_of(settings.put_app_setting("branding", "{}"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), StorageError::Kind::Database);
  EXPECT_NE(std::string(err->what()).find("UNIQUE constraint failed"), std::string::npos) << err->what();

  // Once the table is dropped, even a read fails, and that failure is Database too.
  store.exec("DROP TABLE app_settings");
  err = failure_of(settings.get_app_setting("branding"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), StorageError::Kind::Database);
}

}  // namespace app_settings_test
