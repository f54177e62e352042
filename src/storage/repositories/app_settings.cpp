/*
 * Reads and writes single values of app_settings, each as one job on a pooled connection. Both
 * methods go through run_unclassified, which rethrows any DbError as StorageError::database.
 */
#include "storage/repositories/app_settings.h"

#include <string_view>
#include <utility>

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kGetAppSetting = "SELECT value FROM app_settings WHERE key = ?1";
// An upsert: a new key is inserted, and an existing key keeps its row but gets the new value and a
// fresh updated_at.
constexpr std::string_view kPutAppSetting =
    "INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";

// This store reports every database failure as Database, unclassified.
template <typename F>
auto run_unclassified(const StorePool& pool, F job) -> asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  // Only DbError is converted; any other exception passes through unchanged.
  try {
    co_return co_await pool.run_raw(std::move(job));
  } catch (const DbError& e) {
    throw StorageError::database(e);
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> SqliteAppSettingsRepository::get_app_setting(std::string key) {
  auto job = [key = std::move(key)](Connection& c) -> std::optional<std::string> {
    auto st = c.prepare(kGetAppSetting);
    st.bind_all(key);
    // No row for the key is a result, not an error.
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  };
  co_return co_await run_unclassified(pool_, std::move(job));
}

asio::awaitable<void> SqliteAppSettingsRepository::put_app_setting(std::string key, std::string value) {
  auto job = [key = std::move(key), value = std::move(value)](Connection& c) {
    c.prepare(kPutAppSetting).bind_all(key, value).execute();
  };
  co_await run_unclassified(pool_, std::move(job));
}

}  // namespace kestrune::storage
