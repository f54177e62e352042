#include "storage/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "storage/pool.h"

namespace kestrune::storage {

namespace {

// Compiled statements kept per connection; beyond this they are finalized.
constexpr size_t kMaxCachedStatements = 128;

DbError error_of(sqlite3* db) { return DbError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// ---- Statement -------------------------------------------------------------

Statement::Statement(Connection* conn, CacheMap::node_type node)
    : conn_(conn), node_(std::move(node)), stmt_(node_.mapped()) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), node_(std::move(other.node_)), stmt_(other.stmt_) {
  other.conn_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = other.conn_;
    node_ = std::move(other.node_);
    stmt_ = other.stmt_;
    other.conn_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  conn_->return_statement(std::move(node_));
  stmt_ = nullptr;
  conn_ = nullptr;
}

void Statement::throw_last_error() const { throw error_of(sqlite3_db_handle(stmt_)); }

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) throw_last_error();
}

Statement& Statement::bind_text(int pos, std::string_view value) {
  check_bind(sqlite3_bind_text64(stmt_, pos, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_int(int pos, int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, pos, value));
  return *this;
}

Statement& Statement::bind_double(int pos, double value) {
  check_bind(sqlite3_bind_double(stmt_, pos, value));
  return *this;
}

Statement& Statement::bind_blob(int pos, std::span<const uint8_t> value) {
  // A zero-length blob must still be a BLOB, not NULL.
  if (value.empty()) {
    check_bind(sqlite3_bind_zeroblob(stmt_, pos, 0));
  } else {
    check_bind(sqlite3_bind_blob64(stmt_, pos, value.data(), value.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

Statement& Statement::bind_null(int pos) {
  check_bind(sqlite3_bind_null(stmt_, pos));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_last_error();
}

void Statement::step_one() {
  if (!step()) throw DbError::row_not_found();
}

int64_t Statement::execute() {
  while (step()) {
  }
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void Statement::expect(int col, bool ok, const char* wanted) const {
  if (ok) return;
  if (col < 0 || col >= column_count()) {
    throw DbError::column_decode(col, "", fmt::format("column index out of range (the row has {})", column_count()));
  }
  throw DbError::column_decode(
      col, column_name(col),
      fmt::format("expected {}, found {}", wanted, storage_class_name(sqlite3_column_type(stmt_, col))));
}

int64_t Statement::get_int(int col) const {
  expect(col, col >= 0 && col < column_count() && sqlite3_column_type(stmt_, col) == SQLITE_INTEGER, "INTEGER");
  return sqlite3_column_int64(stmt_, col);
}

double Statement::get_double(int col) const {
  int type = col >= 0 && col < column_count() ? sqlite3_column_type(stmt_, col) : SQLITE_NULL;
  expect(col, type == SQLITE_FLOAT || type == SQLITE_INTEGER, "REAL");
  return sqlite3_column_double(stmt_, col);
}

std::string_view Statement::get_text_view(int col) const {
  expect(col, col >= 0 && col < column_count() && sqlite3_column_type(stmt_, col) == SQLITE_TEXT, "TEXT");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? std::string_view(p, n) : std::string_view();
}

std::string Statement::get_text(int col) const { return std::string(get_text_view(col)); }

Blob Statement::get_blob(int col) const {
  int type = col >= 0 && col < column_count() ? sqlite3_column_type(stmt_, col) : SQLITE_NULL;
  expect(col, type == SQLITE_BLOB || type == SQLITE_TEXT, "BLOB");
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? Blob(p, p + n) : Blob();
}

bool Statement::get_bool(int col) const { return get_int(col) != 0; }

// ---- Connection ------------------------------------------------------------

Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

DbError Connection::last_error() const { return error_of(db_); }

Statement Connection::prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return Statement(this, cache_.extract(it));

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) throw last_error();
  if (!stmt) throw DbError::misuse("the SQL text holds no statement");
  // Whatever follows the first statement must be white space or comments:
  // a second statement would otherwise be dropped without a word.
  auto rest = static_cast<size_t>(sql.data() + sql.size() - tail);
  if (rest > 0) {
    sqlite3_stmt* extra = nullptr;
    sqlite3_prepare_v2(db_, tail, static_cast<int>(rest), &extra, nullptr);
    if (extra) {
      sqlite3_finalize(extra);
      sqlite3_finalize(stmt);
      throw DbError::misuse("prepare takes one statement; use execute for a batch");
    }
  }
  auto [it, inserted] = cache_.emplace(std::string(sql), stmt);
  return Statement(this, cache_.extract(it));
}

void Connection::return_statement(CacheMap::node_type node) noexcept {
  if (cache_.size() >= kMaxCachedStatements) {
    sqlite3_finalize(node.mapped());
    return;
  }
  auto result = cache_.insert(std::move(node));
  // The same text was prepared twice at once; keep one compiled copy.
  if (!result.inserted) sqlite3_finalize(result.node.mapped());
}

void Connection::execute(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail) != SQLITE_OK) throw last_error();
    if (!stmt) break;  // only white space or comments remain
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      auto err = last_error();
      sqlite3_finalize(stmt);
      throw err;
    }
    sqlite3_finalize(stmt);
    p = tail;
  }
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::set_foreign_keys(bool on) {
  if (in_transaction()) throw DbError::misuse("foreign keys cannot be switched inside a transaction");
  execute(on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  foreign_keys_off_ = !on;
}

bool Connection::foreign_keys() {
  auto st = prepare("PRAGMA foreign_keys");
  st.step_one();
  return st.get_int(0) != 0;
}

// ---- Transaction -----------------------------------------------------------

Transaction::Transaction(Connection& conn, TxMode mode) : conn_(conn) {
  conn_.prepare(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN").execute();
  active_ = true;
}

Transaction::~Transaction() {
  if (!active_) return;
  try {
    rollback();
  } catch (...) {
    // rollback() has already marked the connection for closing.
  }
}

void Transaction::commit() {
  if (!active_) throw DbError::misuse("commit of a transaction that is no longer open");
  try {
    conn_.prepare("COMMIT").execute();
    active_ = false;
  } catch (...) {
    // SQLite keeps the transaction open after some failed COMMITs (a busy
    // lock, a deferred foreign-key violation); end it here so the
    // connection goes back to the pool clean.
    try {
      rollback();
    } catch (...) {
    }
    active_ = false;
    throw;
  }
}

void Transaction::rollback() {
  active_ = false;
  if (!conn_.in_transaction()) return;
  try {
    conn_.prepare("ROLLBACK").execute();
  } catch (...) {
    conn_.discard();
    throw;
  }
}

// ---- opening ---------------------------------------------------------------

// Opens the file with `flags` and applies the settings every connection
// has: extended result codes, the busy time-out, the parameter ceiling.
std::unique_ptr<Connection> detail::ConnectionAccess::open_sqlite(const std::filesystem::path& path, int flags,
                                                                  std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto err = db ? error_of(db) : DbError::sqlite(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw err;
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  // SQLite's documented ceiling of parameters per statement. Builds may
  // raise it (Debian's allows 250,000); batch writers are sized against this
  // one, and a statement past it must fail the same way on every build.
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, kMaxStatementVariables);
  return conn;
}

void detail::retry_while_busy(const std::function<void()>& attempt, const std::function<bool()>& pause) {
  for (;;) {
    try {
      attempt();
      return;
    } catch (const DbError& e) {
      if (e.code().value_or(0) != SQLITE_BUSY || !pause()) throw;
    }
  }
}

std::unique_ptr<Connection> detail::ConnectionAccess::open(const std::filesystem::path& path, bool read_only,
                                                           std::chrono::milliseconds busy_timeout) {
  if (read_only) {
    auto conn = open_sqlite(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, busy_timeout);
    // Reads the schema: a file that is not a database fails here.
    conn->execute("SELECT count(*) FROM sqlite_master");
    return conn;
  }
  // The file is created here, owner-only, before SQLite sees it, so it never
  // exists with wider permissions. SQLite then opens it without the create
  // flag and gives its -wal and -shm companions the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    throw DbError::io(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  }

  auto conn = open_sqlite(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, busy_timeout);
  // journal_mode answers with a row; execute() steps through it. A file that
  // is not a database fails here with SQLITE_NOTADB. Switching a new file to
  // WAL reads its header and then asks for the write lock; when another
  // process does the same at that moment, SQLite answers SQLITE_BUSY at once
  // instead of waiting (the two could wait on each other). The switch is
  // tried again until the busy time-out has passed, as a lock wait would.
  const auto give_up = std::chrono::steady_clock::now() + busy_timeout;
  detail::retry_while_busy([&conn] { conn->execute("PRAGMA journal_mode = WAL"); },
                           [give_up] {
                             if (std::chrono::steady_clock::now() >= give_up) return false;
                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                             return true;
                           });
  conn->execute("PRAGMA foreign_keys = ON");
  return conn;
}

bool detail::ConnectionAccess::prepare_for_reuse(Connection& conn) noexcept {
  if (conn.broken_) return false;
  try {
    if (conn.in_transaction()) conn.execute("ROLLBACK");
    if (conn.foreign_keys_off_) conn.set_foreign_keys(true);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrune::storage
