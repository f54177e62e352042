// The store's schema: 42 versioned migrations compiled into the program and
// the runner that brings a store up to the latest of them.
//
// Each migration is applied once, in its own transaction, and recorded in
// `schema_migrations` with the SHA-384 of its SQL text. The texts live in
// src/storage/migrations/NNNN_words.sql (version, then the description with
// "_" for blanks) and are embedded byte for byte at build time. A released
// text is never edited, not even a comment: the runner refuses a store
// whose recorded checksum differs. Changes come as a new, higher version.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "storage/error.h"

namespace kestrune::storage {

struct EmbeddedMigration {
  int64_t version;
  std::string_view description;  // short words separated by single blanks
  std::string_view sql;           // the complete text, comments included
  std::array<uint8_t, 48> checksum;  // SHA-384 of `sql`
  // The migration rebuilds a table that other tables reference. Dropping
  // the old table with foreign keys enforced would count every linked row
  // as a violation that no later statement clears, failing the COMMIT; so
  // the runner applies it with enforcement off on its connection and runs
  // a foreign-key check of its own before committing.
  bool rebuilds_referenced_table;
};

// The migrations in ascending version order, 1 to 42 without gaps.
std::span<const EmbeddedMigration> embedded_migrations();

class MigrateError : public types::Error {
 public:
  enum class Kind {
    Execute,           // the runner's own statements failed
    ExecuteMigration,  // a migration's SQL failed (it was rolled back)
    Dirty,             // a recorded row has success = false
    VersionMissing,    // a recorded version this build does not know
    VersionMismatch,   // a recorded checksum differs from the embedded one
  };

  static MigrateError execute(DbError cause);
  static MigrateError execute_migration(int64_t version, DbError cause);
  static MigrateError dirty(int64_t version);
  static MigrateError version_missing(int64_t version);
  static MigrateError version_mismatch(int64_t version);

  Kind kind() const noexcept { return kind_; }
  int64_t version() const noexcept { return version_; }
  types::Diag diagnostic() const override;

 private:
  MigrateError(Kind kind, int64_t version, std::string display, std::exception_ptr cause = nullptr);
  Kind kind_;
  int64_t version_;
};

// Brings the store up to the latest version, on one connection of the pool
// for all its steps. Throws MigrateError; a failure at version k leaves the
// versions below k applied and recorded. On a current store it changes
// nothing. Processes sharing the store may run it at the same time: each
// migration's transaction takes the write lock first (BEGIN IMMEDIATE) and
// applies the migration only if it is still not recorded.
boost::asio::awaitable<void> run_migrations(StorePool pool);
void run_migrations_blocking(const StorePool& pool);

// The same runner over another list (ascending versions): tests, and a
// store built up to an earlier version.
boost::asio::awaitable<void> run_migrations(StorePool pool, std::span<const EmbeddedMigration> migrations);
void run_migrations_blocking(const StorePool& pool, std::span<const EmbeddedMigration> migrations);

// Builds a list entry for a migration text, computing its checksum.
EmbeddedMigration make_migration(int64_t version, std::string_view description, std::string_view sql,
                                 bool rebuilds_referenced_table = false);

}  // namespace kestrune::storage
