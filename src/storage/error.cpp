/*
 * Builds the two store error types from named constructors, each pairing a Kind with the bare
 * detail in message_ and a framed display text handed to types::Error, and renders each as a Diag
 * for debug output. map_database_error reads a DbError's kind, extended code and message to choose
 * the StorageError, and map_database_exception applies that choice to an exception held in an
 * exception_ptr. Constructors that wrap another error keep it whole as the cause, so diagnostic()
 * can render it later.
 */
#include "storage/error.h"

#include <fmt/format.h>

namespace kestrune::storage {

using types::Diag;

namespace {

// SQLite's extended result codes that the classification relies on.
constexpr int kConstraintForeignKey = 787;
constexpr int kConstraintUnique = 2067;
constexpr int kConstraintPrimaryKey = 1555;

// The code appears in the text only when SQLite supplied one: code 2067 with "UNIQUE constraint
// failed: t.k" gives "error returned from SQLite (code 2067): UNIQUE constraint failed: t.k".
std::string sqlite_display(const std::optional<int>& code, const std::string& message) {
  if (code) return fmt::format("error returned from SQLite (code {}): {}", *code, message);
  return fmt::format("error returned from SQLite: {}", message);
}

}  // namespace

// column defaults to -1, so only column_decode stores a real index, and diagnostic() reads column_
// only for ColumnDecode.
DbError::DbError(Kind kind, std::optional<int> code, std::string message, std::string display, int column)
    : types::Error(std::move(display)), kind_(kind), code_(code), message_(std::move(message)), column_(column) {}

DbError DbError::sqlite(std::optional<int> extended_code, std::string message) {
  auto display = sqlite_display(extended_code, message);
  return DbError(Kind::Sqlite, extended_code, std::move(message), std::move(display));
}

DbError DbError::row_not_found() {
  return DbError(Kind::RowNotFound, std::nullopt, {},
                 "no rows returned by a query that expected to return at least one row");
}

DbError DbError::pool_timed_out() {
  return DbError(Kind::PoolTimedOut, std::nullopt, {}, "pool timed out while waiting for a free connection");
}

DbError DbError::pool_closed() {
  return DbError(Kind::PoolClosed, std::nullopt, {}, "attempted to use a connection of a closed pool");
}

// The reason alone becomes message_, while the display adds index and name: column 2 named
// "created" with reason "not an integer" displays "error decoding column 2 (created): not an
// integer".
DbError DbError::column_decode(int column, std::string column_name, std::string reason) {
  auto display = fmt::format("error decoding column {} ({}): {}", column, column_name, reason);
  return DbError(Kind::ColumnDecode, std::nullopt, std::move(reason), std::move(display), column);
}

DbError DbError::io(std::string message) {
  // The system's report as it is: callers put their own context in front.
  std::string display = message;
  return DbError(Kind::Io, std::nullopt, std::move(message), std::move(display));
}

DbError DbError::misuse(std::string message) {
  auto display = fmt::format("database API misuse: {}", message);
  return DbError(Kind::Misuse, std::nullopt, std::move(message), std::move(display));
}

// Kinds without detail render as bare tuples, and Misuse is rendered under the name Protocol. The
// final return covers a kind_ value outside the enumerators.
Diag DbError::diagnostic() const {
  switch (kind_) {
    case Kind::Sqlite:
      // The code shows as Some("2067") or None, so an absent code stays distinct from any number.
      return Diag::record("SqliteError",
                          {{"code", code_ ? Diag::tuple("Some", {Diag::text(std::to_string(*code_))})
                                          : Diag::raw("None")},
                           {"message", Diag::text(message_)}});
    case Kind::RowNotFound: return Diag::tuple("RowNotFound");
    case Kind::PoolTimedOut: return Diag::tuple("PoolTimedOut");
    case Kind::PoolClosed: return Diag::tuple("PoolClosed");
    case Kind::ColumnDecode:
      return Diag::record("ColumnDecode", {{"index", Diag::integer(column_)}, {"source", Diag::text(message_)}});
    case Kind::Io: return Diag::tuple("Io", {Diag::text(message_)});
    case Kind::Misuse: return Diag::tuple("Protocol", {Diag::text(message_)});
  }
  return Diag::tuple("Unknown");
}

StorageError::StorageError(Kind kind, std::string message, std::string display, std::exception_ptr cause)
    : types::Error(std::move(display), std::move(cause)), kind_(kind), message_(std::move(message)) {}

StorageError StorageError::not_found() { return StorageError(Kind::NotFound, {}, "not found"); }

StorageError StorageError::duplicate_key(std::string message) {
  auto display = "duplicate key: " + message;
  return StorageError(Kind::DuplicateKey, std::move(message), std::move(display));
}

StorageError StorageError::foreign_key(std::string message) {
  auto display = "foreign key violation: " + message;
  return StorageError(Kind::ForeignKey, std::move(message), std::move(display));
}

// The DbError's framed display text, not its bare message, becomes message_.
StorageError StorageError::database(DbError error) {
  std::string text = error.display();
  auto display = "database error: " + text;
  return StorageError(Kind::Database, std::move(text), std::move(display), std::make_exception_ptr(std::move(error)));
}

StorageError StorageError::serialization(std::exception_ptr json_error) {
  std::string text;
  // A null pointer is not rethrown and leaves the text empty. A cause that is not a std::exception
  // gives "unknown error".
  try {
    if (json_error) std::rethrow_exception(json_error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  auto display = "serialization error: " + text;
  return StorageError(Kind::Serialization, std::move(text), std::move(display), std::move(json_error));
}

StorageError StorageError::invalid_argument(std::string message) {
  auto display = "invalid argument: " + message;
  return StorageError(Kind::InvalidArgument, std::move(message), std::move(display));
}

StorageError StorageError::encryption(std::string message) {
  auto display = "encryption error: " + message;
  return StorageError(Kind::Encryption, std::move(message), std::move(display));
}

StorageError StorageError::unsupported(std::string message) {
  auto display = "unsupported: " + message;
  return StorageError(Kind::Unsupported, std::move(message), std::move(display));
}

// These names also serve as the tuple names in StorageError::diagnostic.
const char* to_string(StorageError::Kind kind) {
  switch (kind) {
    case StorageError::Kind::NotFound: return "NotFound";
    case StorageError::Kind::DuplicateKey: return "DuplicateKey";
    case StorageError::Kind::ForeignKey: return "ForeignKey";
    case StorageError::Kind::Database: return "Database";
    case StorageError::Kind::Serialization: return "Serialization";
    case StorageError::Kind::InvalidArgument: return "InvalidArgument";
    case StorageError::Kind::Encryption: return "Encryption";
    case StorageError::Kind::Unsupported: return "Unsupported";
  }
  return "Unknown";
}

Diag StorageError::diagnostic() const {
  switch (kind_) {
    case Kind::NotFound: return Diag::tuple("NotFound");
    case Kind::Database:
    // These two show the wrapped cause's debug form, since their message_ holds only its display
    // text.
    case Kind::Serialization: return Diag::tuple(to_string(kind_), {Diag::raw(types::debug_of(cause_))});
    default: return Diag::tuple(to_string(kind_), {Diag::text(message_)});
  }
}

StorageError map_database_error(DbError error) {
  switch (error.kind()) {
    case DbError::Kind::RowNotFound: return StorageError::not_found();
    case DbError::Kind::Sqlite: {
      // code is an optional, so comparing it with an int is false when it is absent. An error
      // built from a message alone therefore falls through to the text checks.
      const auto& code = error.code();
      if (code == kConstraintForeignKey) return StorageError::foreign_key(error.message());
      if (code == kConstraintUnique || code == kConstraintPrimaryKey) return StorageError::duplicate_key(error.message());
      // The text checks catch constraint failures whose code is absent or is none of the three
      // above. The UNIQUE check runs first.
      if (error.message().find("UNIQUE constraint failed") != std::string::npos) {
        return StorageError::duplicate_key(error.message());
      }
      if (error.message().find("FOREIGN KEY constraint failed") != std::string::npos) {
        return StorageError::foreign_key(error.message());
      }
      return StorageError::database(std::move(error));
    }
    default: return StorageError::database(std::move(error));
  }
}

// A null pointer comes back unchanged. Rethrowing is the only way to see the type behind an
// exception_ptr, and the caught DbError is copied into map_database_error.
std::exception_ptr map_database_exception(std::exception_ptr e) {
  if (!e) return e;
  try {
    std::rethrow_exception(e);
  } catch (const DbError& db) {
    return std::make_exception_ptr(map_database_error(db));
  } catch (...) {
    return e;
  }
}

}  // namespace kestrune::storage
