// One SQLite connection of the store's pool, its prepared statements and
// its transactions.
//
// These objects live on the connection's worker thread: a job handed to
// StorePool::run receives a Connection& and may use it, and every
// Statement and Transaction made from it, until the job returns. None of
// them may be kept past the job or shared with another thread.
//
// Errors: every failure is thrown as DbError (storage/error.h), with
// SQLite's extended result code and message for SQLite's own reports.
//
// Typical use inside a job:
//
//   Transaction tx(conn, TxMode::Immediate);   // read-then-write
//   auto st = conn.prepare("SELECT status FROM loops WHERE id = ?1");
//   st.bind(1, id);
//   if (!st.step()) throw StorageError::not_found();
//   auto status = st.get<std::string>(0);
//   conn.prepare("UPDATE loops SET status = ?2 WHERE id = ?1").bind_all(id, next).execute();
//   tx.commit();
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "storage/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrune::storage {

class Connection;
namespace detail {
struct ConnectionAccess;
struct SqlHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Idle compiled statements of a connection, by SQL text.
using StatementCache = std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>>;
}  // namespace detail

using Blob = std::vector<uint8_t>;

// SQLite's storage classes of a column value.
enum class ColumnType { Integer, Real, Text, Blob, Null };

// A prepared statement. Positions of parameters are 1-based (?1, ?2, ...);
// column indexes are 0-based, as in SQLite. Statements are cached per
// connection by their SQL text: preparing the same text again reuses the
// compiled form, so repositories keep their SQL in named constants.
//
// REQUIRES: the statement dies before the Connection it came from (both
// are confined to one job).
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // --- binding -----------------------------------------------------------
  Statement& bind_text(int pos, std::string_view value);
  Statement& bind_int(int pos, int64_t value);
  Statement& bind_double(int pos, double value);
  Statement& bind_blob(int pos, std::span<const uint8_t> value);
  Statement& bind_null(int pos);

  // Binds by type: integers and bool as INTEGER, floating point as REAL,
  // strings as TEXT, byte containers (Blob, std::array<uint8_t, N>,
  // std::span<const uint8_t>) as BLOB, std::nullopt / nullptr as NULL, and
  // std::optional<T> as NULL or T.
  template <typename T>
  Statement& bind(int pos, const T& value);

  // Binds the values to positions 1, 2, ... in order.
  template <typename... T>
  Statement& bind_all(const T&... values) {
    int pos = 0;
    (bind(++pos, values), ...);
    return *this;
  }

  // --- stepping ----------------------------------------------------------
  // Advances to the next row: true when a row is ready, false when done.
  bool step();
  // Advances to the first row and requires one: throws DbError RowNotFound
  // (StorageError NotFound once mapped) when the statement yields none.
  void step_one();
  // Runs the statement to its end, ignoring rows; returns the number of rows
  // it changed (as sqlite3_changes64 counts them).
  int64_t execute();
  // Rewinds the statement, keeping its bindings.
  void reset();

  // --- columns of the current row -----------------------------------------
  int column_count() const;
  std::string column_name(int col) const;
  ColumnType column_type(int col) const;
  bool is_null(int col) const;

  // Strict readers: NULL, or a storage class that does not fit, throws
  // DbError ColumnDecode. INTEGER reads as integer or bool; REAL or INTEGER
  // as double; TEXT as text; BLOB or TEXT as bytes.
  int64_t get_int(int col) const;
  double get_double(int col) const;
  std::string get_text(int col) const;
  Blob get_blob(int col) const;
  bool get_bool(int col) const;
  // The text without a copy; valid until the next step, reset or
  // destruction of the statement.
  std::string_view get_text_view(int col) const;

  // Reads by type, with std::optional<T> for nullable columns (NULL gives
  // std::nullopt). T is one of int64_t (or another integer type, range
  // checked), bool, double, std::string, Blob.
  template <typename T>
  T get(int col) const;

 private:
  friend class Connection;
  using CacheMap = detail::StatementCache;
  Statement(Connection* conn, CacheMap::node_type node);
  void release() noexcept;
  [[noreturn]] void throw_last_error() const;
  void check_bind(int rc) const;
  void expect(int col, bool ok, const char* wanted) const;

  Connection* conn_ = nullptr;
  CacheMap::node_type node_;  // owns the SQL text and the compiled statement
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares one statement. Text after the first statement other than white
  // space is refused (DbError Misuse), so nothing is silently dropped.
  Statement prepare(std::string_view sql);

  // Runs a batch of statements that return no rows we care about
  // (schema changes, pragmas). Stops at the first failure.
  void execute(std::string_view sql);

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;

  // Switches foreign-key enforcement of this connection. SQLite ignores the
  // switch inside a transaction, so this refuses to run in one (Misuse).
  // A connection left with enforcement off gets it back before the pool
  // hands it to another job.
  void set_foreign_keys(bool on);
  bool foreign_keys();

  // Marks the connection to be closed instead of returned to the pool, for a
  // job that leaves it in a state it cannot vouch for.
  void discard() noexcept { broken_ = true; }

  // SQLite's most recent error on this connection, as a DbError.
  DbError last_error() const;

 private:
  friend class Statement;
  friend struct detail::ConnectionAccess;
  using CacheMap = detail::StatementCache;

  explicit Connection(sqlite3* db) : db_(db) {}
  void return_statement(CacheMap::node_type node) noexcept;

  sqlite3* db_;
  // A statement in use is out of the cache: its node travels inside the
  // Statement and comes back when the Statement dies.
  CacheMap cache_;
  bool broken_ = false;
  bool foreign_keys_off_ = false;
};

// Parameters one statement may carry on every connection of the store.
inline constexpr int kMaxStatementVariables = 32766;

enum class TxMode {
  Deferred,   // BEGIN: takes the write lock at the first write
  Immediate,  // BEGIN IMMEDIATE: takes it at once; use for read-then-write
};

// A transaction on one connection. Rolls back when it dies uncommitted
// (an exception unwinding the job, an early return). A failed COMMIT rolls
// back as well before its error is thrown, so the connection never goes
// back to the pool with a transaction open. Not nestable.
class Transaction {
 public:
  explicit Transaction(Connection& conn, TxMode mode = TxMode::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  void rollback();
  bool active() const noexcept { return active_; }

 private:
  Connection& conn_;
  bool active_ = false;
};

// ---- template definitions ------------------------------------------------

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_byte_array : std::false_type {};
template <size_t N>
struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};
}  // namespace detail

template <typename T>
Statement& Statement::bind(int pos, const T& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
    return bind_null(pos);
  } else if constexpr (detail::is_optional<V>::value) {
    return value ? bind(pos, *value) : bind_null(pos);
  } else if constexpr (std::is_same_v<V, bool>) {
    return bind_int(pos, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<V>) {
    if constexpr (std::is_unsigned_v<V> && sizeof(V) >= sizeof(int64_t)) {
      if (value > static_cast<V>(std::numeric_limits<int64_t>::max())) {
        throw DbError::misuse("unsigned value too large for an INTEGER parameter");
      }
    }
    return bind_int(pos, static_cast<int64_t>(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    return bind_double(pos, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_text(pos, std::string_view(value));
  } else if constexpr (std::is_same_v<V, Blob> || detail::is_byte_array<V>::value ||
                       std::is_same_v<V, std::span<const uint8_t>>) {
    return bind_blob(pos, std::span<const uint8_t>(value.data(), value.size()));
  } else {
    static_assert(sizeof(V) == 0, "no SQLite binding for this type");
  }
}

template <typename T>
T Statement::get(int col) const {
  if constexpr (detail::is_optional<T>::value) {
    if (is_null(col)) return std::nullopt;
    return get<typename T::value_type>(col);
  } else if constexpr (std::is_same_v<T, bool>) {
    return get_bool(col);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return get_int(col);
  } else if constexpr (std::is_integral_v<T>) {
    int64_t v = get_int(col);
    if constexpr (std::is_unsigned_v<T>) {
      expect(col, v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max(), "an integer in range");
    } else {
      expect(col, v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max(), "an integer in range");
    }
    return static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(get_double(col));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return get_text(col);
  } else if constexpr (std::is_same_v<T, Blob>) {
    return get_blob(col);
  } else {
    static_assert(sizeof(T) == 0, "no SQLite column reader for this type");
  }
}

}  // namespace kestrune::storage
