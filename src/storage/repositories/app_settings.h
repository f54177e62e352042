// Owner preferences that change at run time: text values under text keys in
// `app_settings`. The store gives neither any meaning; the one key in use is
// "branding" (a JSON object written by the branding routes).
//
// Sharing. A shared handle holding only its StorePool; each operation runs
// one statement on a pooled connection. Writers of one key: the last wins.
// Nothing is locked between a read and a later write, so a caller that
// reads, changes and writes back a value can lose a concurrent change.
//
// Errors. Every failure is StorageError Database wrapping the database
// error as it is; a missing key is not an error.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"

namespace kestrune::storage {

class AppSettingsRepository {
 public:
  virtual ~AppSettingsRepository() = default;

  // The value stored under the key (compared exactly, case included), or
  // nullopt.
  virtual boost::asio::awaitable<std::optional<std::string>> get_app_setting(std::string key) = 0;
  // Inserts the key, or replaces its value; either way `updated_at` is now.
  virtual boost::asio::awaitable<void> put_app_setting(std::string key, std::string value) = 0;
};

class SqliteAppSettingsRepository final : public AppSettingsRepository {
 public:
  explicit SqliteAppSettingsRepository(StorePool pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<std::optional<std::string>> get_app_setting(std::string key) override;
  boost::asio::awaitable<void> put_app_setting(std::string key, std::string value) override;

 private:
  StorePool pool_;
};

}  // namespace kestrune::storage
