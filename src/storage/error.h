// Errors of the store.
//
// Two layers:
//   * DbError is the database layer's own error: what SQLite reported (with
//     its extended result code), a query that had to yield a row and did
//     not, a pool that could not hand out a connection, a column that could
//     not be read as the asked-for type. Connection, Statement and
//     Transaction throw it.
//   * StorageError is the error of every repository. map_database_error is
//     the one rule that sorts a DbError into it; StorePool::run applies that
//     rule to whatever a job throws, so repositories classify alike.
//
// Both are plain values: cheap to build, safe to move between threads, and
// they travel through coroutines as exceptions.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "types/error.h"

namespace kestrune::storage {

class DbError : public types::Error {
 public:
  enum class Kind {
    Sqlite,        // SQLite returned an error: code() and message()
    RowNotFound,   // a query that must return one row returned none
    PoolTimedOut,  // no connection became free within the acquire time-out
    PoolClosed,    // the pool is shutting down
    ColumnDecode,  // a column could not be read as the asked-for type
    Io,            // the operating system refused (opening the store file)
    Misuse,        // the API was used against its contract
  };

  // SQLite's extended result code (absent when the report carries none,
  // e.g. an error built from a message alone).
  static DbError sqlite(std::optional<int> extended_code, std::string message);
  static DbError row_not_found();
  static DbError pool_timed_out();
  static DbError pool_closed();
  static DbError column_decode(int column, std::string column_name, std::string reason);
  static DbError io(std::string message);
  static DbError misuse(std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::optional<int>& code() const noexcept { return code_; }
  // The detail without the display's framing: SQLite's message for Sqlite.
  const std::string& message() const noexcept { return message_; }

  types::Diag diagnostic() const override;

 private:
  DbError(Kind kind, std::optional<int> code, std::string message, std::string display, int column = -1);
  Kind kind_;
  std::optional<int> code_;
  std::string message_;
  int column_;
};

class StorageError : public types::Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind {
    NotFound,
    DuplicateKey,
    ForeignKey,
    Database,
    Serialization,
    InvalidArgument,
    Encryption,
    Unsupported,
  };

  static StorageError not_found();
  static StorageError duplicate_key(std::string message);
  static StorageError foreign_key(std::string message);
  // Holds the database error whole; it is the cause.
  static StorageError database(DbError error);
  // Holds the JSON reader's or writer's error whole; it is the cause, and
  // its what() is the payload of the display text.
  static StorageError serialization(std::exception_ptr json_error);
  template <typename E>
  static StorageError serialization(const E& json_error) {
    return serialization(std::make_exception_ptr(json_error));
  }
  static StorageError invalid_argument(std::string message);
  static StorageError encryption(std::string message);
  static StorageError unsupported(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The text payload of DuplicateKey, ForeignKey, InvalidArgument,
  // Encryption and Unsupported; the wrapped error's text for Database and
  // Serialization; empty for NotFound.
  const std::string& message() const noexcept { return message_; }

  types::Diag diagnostic() const override;

 private:
  StorageError(Kind kind, std::string message, std::string display, std::exception_ptr cause = nullptr);
  Kind kind_;
  std::string message_;
};

// Display name of a kind ("NotFound", "DuplicateKey", ...).
const char* to_string(StorageError::Kind kind);

// Sorts a database-layer error into a StorageError:
//   * RowNotFound                                   -> NotFound
//   * SQLite code 787                               -> ForeignKey(message)
//   * SQLite code 2067 or 1555                      -> DuplicateKey(message)
//   * other SQLite reports whose message contains "UNIQUE constraint failed"
//     -> DuplicateKey, else "FOREIGN KEY constraint failed" -> ForeignKey
//   * everything else (busy, CHECK, NOT NULL, pool time-out, decoding, ...)
//     -> Database holding the error whole.
// Never fails.
StorageError map_database_error(DbError error);

// Applies map_database_error to an exception in flight: a DbError comes back
// as the StorageError it maps to; any other exception is returned unchanged.
std::exception_ptr map_database_exception(std::exception_ptr e);

}  // namespace kestrune::storage
