// Installed skill packs: one row per pack slug in `installed_skill_packs`.
//
// The record's `config` is a JSON value of any type, kept as compact JSON
// text; its object members are shared with pack activation (`enabled`,
// `pack_dir`, `agents`), which reads and rewrites rows by slug on its own.
//
// Sharing. A shared handle holding only its StorePool; each operation is one
// statement on a pooled connection. Two installs of one slug are decided by
// the table's uniqueness constraint.
//
// Errors. Every operation throws InstalledPackError: AlreadyInstalled (a
// uniqueness constraint failed), NotFound (uninstall found no row) or
// Backend carrying the SQL layer's message. A list fails whole when any row
// does not decode.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::storage {

struct InstalledSkillPack {
  std::string id;
  std::string pack_slug;
  std::string version;
  types::Json config;
  types::Timestamp installed_at;
};

class InstalledPackError : public types::Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind { AlreadyInstalled, NotFound, Backend };

  static InstalledPackError already_installed();
  static InstalledPackError not_found();
  // "backend error: <text>"
  static InstalledPackError backend(std::string text);

  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  InstalledPackError(Kind kind, std::string display);
  Kind kind_;
};

class InstalledSkillPackStore {
 public:
  virtual ~InstalledSkillPackStore() = default;

  // Every row, ascending by the text of `installed_at`.
  virtual boost::asio::awaitable<std::vector<InstalledSkillPack>> list() = 0;
  // Inserts the row as given (nothing is read first) and hands it back.
  virtual boost::asio::awaitable<InstalledSkillPack> install(InstalledSkillPack pack) = 0;
  virtual boost::asio::awaitable<void> uninstall(std::string id) = 0;
};

class SqliteInstalledSkillPackStore final : public InstalledSkillPackStore {
 public:
  explicit SqliteInstalledSkillPackStore(StorePool pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<std::vector<InstalledSkillPack>> list() override;
  boost::asio::awaitable<InstalledSkillPack> install(InstalledSkillPack pack) override;
  boost::asio::awaitable<void> uninstall(std::string id) override;

 private:
  StorePool pool_;
};

}  // namespace kestrune::storage
