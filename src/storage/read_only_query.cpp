/*
 * Runs one SQL query from outside on a private read-only connection and collects every row as
 * typed cells. run_read_only_query opens the file, installs authorize with a Guard that records
 * the first refusal, and lets prepare_single vet the text. It then installs check_clock against
 * the same Guard and steps the statement to the end. The Guard lives on the runner's stack for the
 * whole run and is the only state the callbacks share with it. read_only_query wraps the same call
 * as a pool job that ignores the pooled connection.
 */
#include "storage/read_only_query.h"

#include <sqlite3.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "storage/error.h"

namespace kestrune::storage {

namespace {

// Columns no outside query may read: credentials kept in the store.
struct SecretColumn {
  // Compared without regard to case against the table and column names SQLite passes to the
  // authorizer for each column read.
  std::string_view table;
  std::string_view column;  // empty: every column
};
// Checked on every column read the authorizer sees, so a secret named in a subquery or a join is
// refused as well as one in the main select list.
constexpr SecretColumn kSecretColumns[] = {
    {"llm_providers", "api_key"},
    {"scheduler_webhook_tokens", "token"},
    {"mcp_oauth_tokens", ""},
};

// Virtual-machine steps between two looks at the clock.
constexpr int kProgressSteps = 1000;

// SQLite's names are compared without regard to ASCII case.
bool same_name(const char* a, std::string_view b) {
  // A null name never matches. The prefix compare covers b.size() bytes, and the NUL test then
  // rules out a longer name: "API_KEY" matches "api_key" but "api_keys" does not. A shorter name
  // fails the compare first, so a[b.size()] is read only when a is long enough.
  if (a == nullptr) return false;
  return sqlite3_strnicmp(a, b.data(), static_cast<int>(b.size())) == 0 && a[b.size()] == '\0';
}

// What the callbacks share with the runner.
struct Guard {
  std::string refusal;  // the first reason the authorizer gave
  std::chrono::steady_clock::time_point deadline;
  // Set by check_clock when it stops the statement, so the runner can tell a stop for time from
  // any other failure of a step.
  bool timed_out = false;
};

// Only phrases a refusal message; an action without a name of its own is shown by its numeric
// code.
std::string action_name(int action) {
  switch (action) {
    case SQLITE_ATTACH: return "ATTACH";
    case SQLITE_DETACH: return "DETACH";
    case SQLITE_PRAGMA: return "PRAGMA";
    case SQLITE_TRANSACTION: return "a transaction statement";
    case SQLITE_SAVEPOINT: return "a savepoint";
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_ALTER_TABLE:
    case SQLITE_ANALYZE:
    case SQLITE_REINDEX:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
      return "a write to the store";
    default: return fmt::format("operation {}", action);
  }
}

// SQLite's authorizer callback, run while a statement is prepared. Selects, function calls and
// recursive queries pass, and column reads pass unless they touch a secret column. Every other
// action is denied. A denial makes sqlite3_prepare_v2 fail, and the reason recorded in the guard
// becomes the error's message.
int authorize(void* data, int action, const char* arg1, const char* arg2, const char*, const char*) {
  auto* guard = static_cast<Guard*>(data);
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      for (const auto& secret : kSecretColumns) {
        if (same_name(arg1, secret.table) && (secret.column.empty() || same_name(arg2, secret.column))) {
          // Only the first refusal is kept, so the message names the earliest offending action.
          if (guard->refusal.empty()) {
            guard->refusal = secret.column.empty()
                                 ? fmt::format("reading {} is not allowed", secret.table)
                                 : fmt::format("reading {}.{} is not allowed", secret.table, secret.column);
          }
          return SQLITE_DENY;
        }
      }
      return SQLITE_OK;
    // Everything not admitted above is denied, including actions that action_name has no name for.
    default:
      if (guard->refusal.empty()) guard->refusal = fmt::format("{} is not allowed in a read-only query", action_name(action));
      return SQLITE_DENY;
  }
}

// Progress handler, called every kProgressSteps virtual-machine steps. A nonzero return makes
// SQLite abort the running statement, and sqlite3_step reports the abort as an error; timed_out
// records that the abort came from here.
int check_clock(void* data) {
  auto* guard = static_cast<Guard*>(data);
  if (std::chrono::steady_clock::now() < guard->deadline) return 0;
  guard->timed_out = true;
  return 1;
}

// Deleters, so that a throw anywhere below still closes the connection and finalizes the
// statement.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Refusals carry SQLITE_AUTH, the same code SQLite gives a statement the authorizer denied.
DbError refused(std::string reason) { return DbError::sqlite(SQLITE_AUTH, std::move(reason)); }

DbError last_error(sqlite3* db) { return DbError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw last_error(db);
}

// Opened read-only and without SQLite's own mutex, since only the calling thread uses the handle.
// A failed open may still return a handle: DbHandle closes it, and its error message is used when
// there is one.
DbHandle open_read_only(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) throw db ? last_error(db.get()) : DbError::sqlite(rc, sqlite3_errstr(rc));
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);
  // Extension loading off, the schema untrusted and defensive mode on, all set before any query
  // text is seen.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  exec(db.get(), "PRAGMA query_only = ON");
  return db;
}

// Prepares the one statement of `sql`; refuses a text holding more.
StmtHandle prepare_single(sqlite3* db, std::string_view sql, const Guard& guard) {
  // Prepares with the authorizer active. A failure with a recorded refusal is reported as that
  // refusal; any other failure is reported with SQLite's own error.
  auto prepare = [&](std::string_view text, const char** tail) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &raw, tail);
    StmtHandle stmt(raw);
    if (rc != SQLITE_OK) {
      if (!guard.refusal.empty()) throw refused(guard.refusal);
      throw last_error(db);
    }
    return stmt;
  };
  const char* tail = nullptr;
  StmtHandle stmt = prepare(sql, &tail);
  // Text holding only blanks or comments prepares without error but gives a null statement.
  if (!stmt) throw refused("the query holds no statement");
  // The rest may hold blanks, comments and empty statements only.
  const char* end = sql.data() + sql.size();
  // Each pass prepares the rest of the text. An empty statement or a comment yields no statement
  // and moves tail forward. A real statement, a parse error, or a call that leaves tail where it
  // was is refused, and the last check ends the loop. Example: "SELECT 1; -- done" passes, "SELECT
  // 1; SELECT 2" is refused.
  while (tail != nullptr && tail < end) {
    std::string_view rest(tail, static_cast<size_t>(end - tail));
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &raw, &next);
    StmtHandle extra(raw);
    if (rc != SQLITE_OK || extra || next == tail) throw refused("only one statement may run; more follow the first");
    tail = next;
  }
  // A second check, independent of the authorizer: SQLite's own judgement of whether the statement
  // can write.
  if (!sqlite3_stmt_readonly(stmt.get())) throw refused("the statement would write to the store");
  return stmt;
}

// Chooses by the cell's storage class, not the column's declared type, so one column may give
// different alternatives from row to row. For text the pointer is fetched before the byte count,
// the order in which SQLite reports the count for that pointer's encoding.
QueryCell read_cell(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, col));
      return Blob(bytes, bytes + sqlite3_column_bytes(stmt, col));
    }
    default: return std::monostate{};
  }
}

}  // namespace

// Each call opens and closes its own connection, so nothing it sets outlives the call. Column
// names are read before the first step, and every row gets exactly as many cells as there are
// columns.
QueryRows run_read_only_query(const std::filesystem::path& path, std::string_view sql,
                              std::chrono::milliseconds time_limit) {
  DbHandle db = open_read_only(path);
  Guard guard;
  sqlite3_set_authorizer(db.get(), &authorize, &guard);
  StmtHandle stmt = prepare_single(db.get(), sql, guard);

  QueryRows out;
  const int columns = sqlite3_column_count(stmt.get());
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(stmt.get(), c);
    out.columns.emplace_back(name ? name : "");
  }
  // The clock starts only after preparation, so the time limit covers stepping alone.
  guard.deadline = std::chrono::steady_clock::now() + time_limit;
  sqlite3_progress_handler(db.get(), kProgressSteps, &check_clock, &guard);
  for (;;) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      if (guard.timed_out) {
        const auto ms = time_limit.count();
        // A whole number of seconds is shown in seconds: 10000 gives "10 s", 1500 gives "1500 ms".
        const std::string limit = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
        throw DbError::sqlite(SQLITE_INTERRUPT, "query interrupted: it ran past its time limit of " + limit);
      }
      throw last_error(db.get());
    }
    std::vector<QueryCell> row;
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(read_cell(stmt.get(), c));
    out.rows.push_back(std::move(row));
  }
  return out;
}

// The job runs on a pool worker but through its own read-only connection; the pooled connection
// passed to it is not used. The path is copied into the job, so the queued job does not refer back
// to the pool handle.
boost::asio::awaitable<QueryRows> read_only_query(const StorePool& pool, std::string sql,
                                                  std::chrono::milliseconds time_limit) {
  // Named before the await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto job = [path = pool.path(), sql = std::move(sql), time_limit](Connection&) {
    return run_read_only_query(path, sql, time_limit);
  };
  QueryRows rows = co_await pool.run_raw(std::move(job));
  co_return rows;
}

}  // namespace kestrune::storage
