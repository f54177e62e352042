// Running one SQL query that arrives from outside (a skill pack's document,
// a posted job) against the store without letting it change anything or
// read the secrets kept there.
//
// The query runs on a connection of its own, opened read-only with
// `PRAGMA query_only` on, trusted schema off and extension loading off, and
// with an authorizer that admits reading and functions only: ATTACH,
// DETACH, PRAGMA, transactions and every kind of write are refused, and so
// are reads of the secret columns (`llm_providers.api_key`,
// `scheduler_webhook_tokens.token` and every column of `mcp_oauth_tokens`).
// The text must hold exactly one statement (blanks, comments and empty
// statements may follow it) and SQLite must report that statement
// read-only. A progress handler interrupts it once it has run past its time
// limit. Every refusal is a DbError (kind Sqlite) whose message names the
// cause; nothing is cut short silently, and there is no row limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/connection.h"
#include "storage/db.h"

namespace kestrune::storage {

// How long one read-only query may run.
inline constexpr std::chrono::milliseconds kReadOnlyQueryTimeLimit{10'000};

// One cell by its storage class: NULL, INTEGER, REAL, TEXT or BLOB.
using QueryCell = std::variant<std::monostate, int64_t, double, std::string, Blob>;

struct QueryRows {
  std::vector<std::string> columns;  // the names SQLite reports, in order
  std::vector<std::vector<QueryCell>> rows;
};

// Runs `sql` on the store file at `path` as described above, on the calling
// thread, and reads every row. Throws DbError.
QueryRows run_read_only_query(const std::filesystem::path& path, std::string_view sql,
                              std::chrono::milliseconds time_limit = kReadOnlyQueryTimeLimit);

// The same on one of the pool's worker threads (the pooled connection itself
// is left untouched), so a query holds one pool slot while it runs. Throws
// DbError.
boost::asio::awaitable<QueryRows> read_only_query(const StorePool& pool, std::string sql,
                                                  std::chrono::milliseconds time_limit = kReadOnlyQueryTimeLimit);

}  // namespace kestrune::storage
