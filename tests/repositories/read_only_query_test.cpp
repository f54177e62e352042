// The read-only query runner on a migrated store: what a query gives back,
// what it refuses (each with its cause, nothing changed as the sqlite3 tool
// sees it), its time limit, and writers going on while it reads.
#include <gtest/gtest.h>

#include <cstdio>

#include "repositories/store_and_lock_probe.h"
#include "storage/error.h"
#include "storage/read_only_query.h"

namespace kestrune::storage {
namespace {

using testing::MigratedStore;

std::string ro_shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// The message of the DbError `sql` fails with; "" when it does not fail.
std::string refusal(const MigratedStore& store, const std::string& sql,
                    std::chrono::milliseconds limit = kReadOnlyQueryTimeLimit) {
  try {
    run_read_only_query(store.path(), sql, limit);
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbError::Kind::Sqlite);
    return e.message();
  }
  return "";
}

TEST(ReadOnlyQuery, CellsByStorageClassAndColumnsAsNamed) {
  MigratedStore store;
  QueryRows r = run_read_only_query(store.path(), "SELECT NULL AS a, 5 AS b, 2.5 AS c, 'abc' AS d, x'00ff' AS e, 1 AS a");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "b", "c", "d", "e", "a"}));
  ASSERT_EQ(r.rows.size(), 1u);
  const auto& row = r.rows[0];
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row[0]));
  EXPECT_EQ(std::get<int64_t>(row[1]), 5);
  EXPECT_EQ(std::get<double>(row[2]), 2.5);
  EXPECT_EQ(std::get<std::string>(row[3]), "abc");
  EXPECT_EQ(std::get<Blob>(row[4]), (Blob{0x00, 0xff}));
  // Trailing blanks, comments and empty statements are no second statement.
  EXPECT_EQ(run_read_only_query(store.path(), "SELECT 1 ;  -- done\n /* c */ ;").rows.size(), 1u);
  EXPECT_TRUE(run_read_only_query(store.path(), "SELECT id FROM sessions").rows.empty());
  // Other columns of the tables holding secrets stay readable.
  EXPECT_NO_THROW(run_read_only_query(store.path(), "SELECT id, name FROM llm_providers"));
}

TEST(ReadOnlyQuery, RefusesWritesSecondStatementsAndSecretsWithTheirCause) {
  MigratedStore store;
  store.exec("INSERT INTO sessions (id, user_id, title, model, status, created_at, updated_at) "
             "VALUES ('s1', 'u', 't', 'm', 'active', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
  store.exec("UPDATE llm_providers SET api_key = 'sk-secret' WHERE rowid = (SELECT min(rowid) FROM llm_providers)");
  const std::string attached = store.path() + ".other";
  struct Case {
    std::string sql;
    std::string cause;
  };
  const Case cases[] = {
      {"SELECT 1; DELETE FROM sessions", "only one statement may run; more follow the first"},
      {"SELECT 1; SELECT 2", "only one statement may run; more follow the first"},
      {"DELETE FROM sessions", "a write to the store is not allowed in a read-only query"},
      {"UPDATE sessions SET title = 'x'", "a write to the store is not allowed in a read-only query"},
      {"WITH x AS (SELECT 1) DELETE FROM sessions", "a write to the store is not allowed in a read-only query"},
      {"CREATE TABLE t (a)", "a write to the store is not allowed in a read-only query"},
      {"CREATE TEMP TABLE t (a)", "a write to the store is not allowed in a read-only query"},
      {"DROP TABLE sessions", "a write to the store is not allowed in a read-only query"},
      {"ATTACH DATABASE '" + attached + "' AS other", "ATTACH is not allowed in a read-only query"},
      {"DETACH DATABASE main", "DETACH is not allowed in a read-only query"},
      {"PRAGMA query_only = OFF", "PRAGMA is not allowed in a read-only query"},
      {"PRAGMA table_info(sessions)", "PRAGMA is not allowed in a read-only query"},
      {"SELECT * FROM pragma_table_info('sessions')", "PRAGMA_TVF"},
      {"BEGIN", "a transaction statement is not allowed in a read-only query"},
      {"SAVEPOINT a", "a savepoint is not allowed in a read-only query"},
      {"VACUUM", "the statement would write to the store"},
      {"SELECT api_key FROM llm_providers", "reading llm_providers.api_key is not allowed"},
      {"select API_KEY from LLM_PROVIDERS", "reading llm_providers.api_key is not allowed"},
      {"SELECT * FROM llm_providers", "reading llm_providers.api_key is not allowed"},
      {"SELECT count(*) FROM mcp_oauth_tokens", "reading mcp_oauth_tokens is not allowed"},
      {"SELECT route_id FROM scheduler_webhook_tokens WHERE token LIKE 'a%'",
       "reading scheduler_webhook_tokens.token is not allowed"},
      {"SELECT load_extension('x')", "not authorized"},
      {"", "the query holds no statement"},
      {"  -- nothing\n", "the query holds no statement"},
  };
  for (const auto& c : cases) {
    std::string got = refusal(store, c.sql);
    if (c.cause == "PRAGMA_TVF") {
      // Pragma functions are refused too: SQLite sets them up as a schema
      // change.
      EXPECT_NE(got, "") << c.sql;
    } else if (c.cause == "not authorized") {
      EXPECT_NE(got, "") << c.sql;  // extension loading is off on the connection
    } else {
      EXPECT_EQ(got, c.cause) << c.sql;
    }
  }
  // Nothing changed, as an outside reader sees it.
  EXPECT_EQ(ro_shell("sqlite3 '" + store.path() + "' 'SELECT count(*) FROM sessions; SELECT count(*) FROM "
                     "sqlite_master WHERE name = \"t\"'"),
            "1\n0\n");
  EXPECT_FALSE(std::filesystem::exists(attached));
  // A syntax error is the database's own text.
  EXPECT_NE(refusal(store, "SELEC 1").find("syntax error"), std::string::npos);
}

TEST(ReadOnlyQuery, AnEndlessQueryIsInterruptedAtItsTimeLimit) {
  MigratedStore store;
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";
  EXPECT_EQ(refusal(store, endless, std::chrono::milliseconds(200)),
            "query interrupted: it ran past its time limit of 200 ms");
  EXPECT_EQ(kReadOnlyQueryTimeLimit, std::chrono::seconds(10));
  // Many rows are no failure: there is no row limit.
  QueryRows many = run_read_only_query(
      store.path(), "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT x FROM c");
  EXPECT_EQ(many.rows.size(), 20000u);
}

TEST(ReadOnlyQuery, ThePoolKeepsWritingWhileAQueryRuns) {
  MigratedStore store(2);
  // A query that runs until its (generous) limit, through the pool.
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";
  std::thread reader([&] {
    try {
      testing::run_async(read_only_query(store.pool(), endless, std::chrono::milliseconds(3000)));
      ADD_FAILURE() << "the endless query ended";
    } catch (const DbError& e) {
      EXPECT_EQ(e.message(), "query interrupted: it ran past its time limit of 3 s");
    }
  });
  // Writes go through the other pooled connection meanwhile.
  for (int i = 0; i < 20; ++i) {
    store.exec("INSERT INTO sessions (id, user_id, title, model, status, created_at, updated_at) VALUES ('w" +
               std::to_string(i) + "', 'u', 't', 'm', 'active', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
  }
  EXPECT_EQ(store.count("SELECT count(*) FROM sessions"), 20);
  reader.join();
}

}  // namespace
}  // namespace kestrune::storage
