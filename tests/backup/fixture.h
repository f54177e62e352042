// Shared by the backup tests: a private directory, environment overrides,
// small file helpers and a store with rows, some of them still in its
// write-ahead log.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "storage/scoped_fixtures.h"

namespace kestrune::backup::testing {

namespace fs = std::filesystem;

using storage::testing::ScopedEnv;
using storage::testing::TempDir;

inline void write_file(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A WAL store with the table t(n): rows 1..committed are checkpointed
// into the file; rows committed+1..committed+in_log stay in the log while
// this connection stays open (automatic checkpoints are off).
class LiveStore {
 public:
  LiveStore(const fs::path& path, int committed, int in_log) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open store");
    exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(n INTEGER, pad TEXT);");
    insert(1, committed);
    exec("PRAGMA wal_checkpoint(TRUNCATE);");
    insert(committed + 1, committed + in_log);
  }
  ~LiveStore() { close(); }
  LiveStore(const LiveStore&) = delete;
  LiveStore& operator=(const LiveStore&) = delete;
  void close() {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }
  // Closes without folding the log into the file: the -wal file stays
  // with the rows committed since the last checkpoint.
  void close_leaving_log() {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    close();
  }
  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sql: ") + sqlite3_errmsg(db_));
    }
  }

 private:
  void insert(int from, int to) {
    exec("BEGIN");
    for (int i = from; i <= to; ++i) exec("INSERT INTO t VALUES(" + std::to_string(i) + ", hex(randomblob(64)))");
    exec("COMMIT");
  }
  sqlite3* db_ = nullptr;
};

// Rows of t in the store at `path` (-1 when it cannot be read).
inline int count_rows(const std::string& path) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

}  // namespace kestrune::backup::testing
