/*
 * Checks how database-layer DbError values turn into StorageError kinds through map_database_error
 * and map_database_exception, and which texts StorageError produces for display, debug output and
 * error chains. The SQLite cases show the classification order: the reported code first, then the
 * message text, where "UNIQUE constraint failed" is checked before "FOREIGN KEY constraint
 * failed". Kinds that carry a message keep the SQLite text and drop the cause, while the Database
 * kind keeps the original DbError as its cause.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "storage/error.h"

using namespace kestrune::storage;
using kestrune::types::debug_of;
using kestrune::types::format_error_chain;

TEST(MapDatabaseError, SortsSqliteReportsByCodeThenMessage) {
  struct Case {
    const char* name;
    std::optional<int> code;
    std::string message;
    StorageError::Kind kind;
  };
  // The unique and primary-key codes both give DuplicateKey. CHECK, NOT NULL, busy and other
  // failures stay Database. Without a code, only the message text decides.
  const Case cases[] = {
      {"foreign key code", 787, "FOREIGN KEY constraint failed", StorageError::Kind::ForeignKey},
      {"unique code", 2067, "UNIQUE constraint failed: users.email", StorageError::Kind::DuplicateKey},
      {"primary key code", 1555, "UNIQUE constraint failed: users.id", StorageError::Kind::DuplicateKey},
      {"check is not a duplicate", 275, "CHECK constraint failed: verdict", StorageError::Kind::Database},
      {"not null is not a duplicate", 1299, "NOT NULL constraint failed: users.email", StorageError::Kind::Database},
      {"busy", 5, "database is locked", StorageError::Kind::Database},
      {"no code, unique text", std::nullopt, "x UNIQUE constraint failed: t.c", StorageError::Kind::DuplicateKey},
      {"no code, foreign key text", std::nullopt, "FOREIGN KEY constraint failed", StorageError::Kind::ForeignKey},
      {"both texts: unique wins", 19, "UNIQUE constraint failed; FOREIGN KEY constraint failed",
       StorageError::Kind::DuplicateKey},
      {"other code, plain text", 1, "no such table: nope", StorageError::Kind::Database},
  };
  for (const auto& c : cases) {
    auto mapped = map_database_error(DbError::sqlite(c.code, c.message));
    EXPECT_EQ(mapped.kind(), c.kind) << c.name;
    // DuplicateKey and ForeignKey copy the SQLite message verbatim and carry no cause. Database
    // keeps the error it was given.
    if (c.kind == StorageError::Kind::DuplicateKey || c.kind == StorageError::Kind::ForeignKey) {
      EXPECT_EQ(mapped.message(), c.message) << c.name;
      EXPECT_FALSE(mapped.cause()) << c.name;
    } else {
      EXPECT_TRUE(mapped.cause()) << c.name << ": Database keeps the error it was given";
    }
  }
}

TEST(MapDatabaseError, LayerFailuresOtherThanSqlite) {
  // A missing row is the only layer failure here that becomes NotFound, and it has no cause. Pool
  // time-outs, a closed pool, column decode errors and I/O errors all become Database.
  EXPECT_EQ(map_database_error(DbError::row_not_found()).kind(), StorageError::Kind::NotFound);
  EXPECT_FALSE(map_database_error(DbError::row_not_found()).cause());
  for (auto e : {DbError::pool_timed_out(), DbError::pool_closed(), DbError::column_decode(2, "x", "expected TEXT"),
                 DbError::io("disk gone")}) {
    EXPECT_EQ(map_database_error(e).kind(), StorageError::Kind::Database) << e.display();
  }
}

TEST(MapDatabaseError, ExceptionsInFlight) {
  auto mapped = map_database_exception(std::make_exception_ptr(DbError::sqlite(2067, "UNIQUE constraint failed: a.b")));
  try {
    // The returned pointer holds a StorageError, so catching StorageError here must succeed.
    std::rethrow_exception(mapped);
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::DuplicateKey);
  }
  // Anything that is not a database-layer error passes through untouched.
  auto other = std::make_exception_ptr(std::runtime_error("boom"));
  // Pass-through is checked by comparing the exception_ptr itself, not just its message.
  EXPECT_EQ(map_database_exception(other), other);
  // An exception that is already a StorageError is also returned as the same pointer.
  auto already = std::make_exception_ptr(StorageError::not_found());
  EXPECT_EQ(map_database_exception(already), already);
}

TEST(StorageError, DisplayTexts) {
  // Every kind puts its own prefix before the message. "not found" carries no message.
  EXPECT_STREQ(StorageError::not_found().what(), "not found");
  EXPECT_STREQ(StorageError::duplicate_key("UNIQUE constraint failed: users.email").what(),
               "duplicate key: UNIQUE constraint failed: users.email");
  EXPECT_STREQ(StorageError::foreign_key("FOREIGN KEY constraint failed").what(),
               "foreign key violation: FOREIGN KEY constraint failed");
  auto db = DbError::sqlite(5, "database is locked");
  // The Database display embeds the DbError's own display after "database error: ".
  EXPECT_EQ(StorageError::database(db).display(), "database error: " + db.display());
  EXPECT_STREQ(StorageError::serialization(std::runtime_error("expected a list")).what(),
               "serialization error: expected a list");
  EXPECT_STREQ(StorageError::invalid_argument("unknown session status: x").what(),
               "invalid argument: unknown session status: x");
  EXPECT_STREQ(StorageError::encryption("ciphertext encryption failed").what(),
               "encryption error: ciphertext encryption failed");
  EXPECT_STREQ(StorageError::unsupported("vector search").what(), "unsupported: vector search");
}

TEST(StorageError, DiagnosticFormsAndCauses) {
  EXPECT_EQ(StorageError::not_found().debug(), "NotFound");
  // debug() prints the kind name, then the message in quotes with inner quotes escaped.
  EXPECT_EQ(StorageError::duplicate_key("a\"b").debug(), "DuplicateKey(\"a\\\"b\")");
  EXPECT_EQ(StorageError::invalid_argument("x").debug(), "InvalidArgument(\"x\")");

  auto db = StorageError::database(DbError::sqlite(5, "database is locked"));
  // The Database debug form wraps the DbError's debug form, and cause() yields that same form on
  // its own.
  EXPECT_EQ(db.debug(), "Database(SqliteError { code: Some(\"5\"), message: \"database is locked\" })");
  EXPECT_EQ(debug_of(db.cause()), "SqliteError { code: Some(\"5\"), message: \"database is locked\" }");
  // The chain is "Error: " plus the display, a blank line, "Caused by:", and then the cause's
  // display indented by four spaces.
  EXPECT_EQ(format_error_chain(std::make_exception_ptr(db)),
            "Error: database error: error returned from SQLite (code 5): database is locked\n\nCaused by:\n"
            "    error returned from SQLite (code 5): database is locked");

  // The serialization kind keeps the given exception as its cause, and rethrowing it gives back
  // the original runtime_error.
  auto ser = StorageError::serialization(std::runtime_error("bad json"));
  ASSERT_TRUE(ser.cause());
  try {
    std::rethrow_exception(ser.cause());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad json");
  }
  EXPECT_EQ(StorageError::database(DbError::row_not_found()).debug(), "Database(RowNotFound)");
}
