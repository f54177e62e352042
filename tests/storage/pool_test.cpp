#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "storage/db.h"
#include "storage/pool.h"
#include "storage/support.h"

using namespace kestrune::storage;
using kestrune::storage::testing::run_async;
using kestrune::storage::testing::TempDir;
namespace asio = boost::asio;

namespace {

// Each test gets its own TempDir, so t.db starts empty. One test can still call open several times
// on the same file, which is why the schema uses IF NOT EXISTS.
class PoolTest : public ::testing::Test {
 protected:
  StorePool open(PoolOptions options = {}) {
    auto pool = open_store_blocking(dir_.file("t.db"), options);
    pool.run_blocking([](Connection& c) {
      // The kids foreign key is deferred, so a missing parent is only caught at COMMIT; the
      // failed-commit test depends on that.
      c.execute(
          "CREATE TABLE IF NOT EXISTS parents (id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
          "CREATE TABLE IF NOT EXISTS kids (id INTEGER PRIMARY KEY,"
          "  parent_id INTEGER NOT NULL REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED);"
          "CREATE TABLE IF NOT EXISTS vals (i INTEGER, r REAL, t TEXT, b BLOB);");
    });
    return pool;
  }
  // Goes through the pool like any other job. The table name is pasted into the SQL, so only fixed
  // table names are passed.
  int64_t count(const StorePool& pool, const std::string& table) {
    return pool.run_blocking([&](Connection& c) {
      auto st = c.prepare("SELECT count(*) FROM " + table);
      st.step_one();
      return st.get_int(0);
    });
  }
  TempDir dir_;
};

// Holds a pool's only connection busy until released.
class Occupier {
 public:
  // The thread copies the pool handle. The constructor blocks on started_ until the job is inside
  // run_blocking, so the caller only continues once the connection is really held.
  explicit Occupier(const StorePool& pool) {
    thread_ = std::thread([this, pool] {
      pool.run_blocking([this](Connection&) {
        started_.count_down();
        release_.wait();
      });
    });
    started_.wait();
  }
  // Release must come before join: the job waits on release_, so joining first would never return.
  ~Occupier() {
    release_.count_down();
    thread_.join();
  }

 private:
  std::latch started_{1};
  std::latch release_{1};
  std::thread thread_;
};

}  // namespace

// Records which threads ran coroutine code and which ran job bodies. The mutex is needed because
// I/O threads and pool workers insert at the same time.
struct ThreadLog {
  std::mutex mu;
  std::set<std::thread::id> io_threads, job_threads;
  void note(std::set<std::thread::id>& which) {
    std::lock_guard lk(mu);
    which.insert(std::this_thread::get_id());
  }
};

// Notes the thread both before and after the co_await, so io_threads also holds the thread the
// coroutine resumed on. The pool is taken by value, so each spawned frame keeps its own handle.
asio::awaitable<void> insert_parent(StorePool pool, int i, ThreadLog& log) {
  log.note(log.io_threads);
  auto id = co_await pool.run([&log, i](Connection& c) {
    log.note(log.job_threads);
    c.prepare("INSERT INTO parents (name) VALUES (?1)").bind(1, "p" + std::to_string(i)).execute();
    return c.last_insert_rowid();
  });
  EXPECT_GT(id, 0);
  log.note(log.io_threads);
}

// Spawns every insert detached and returns at once without waiting for any of them.
asio::awaitable<void> insert_many(StorePool pool, int n, ThreadLog& log) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) asio::co_spawn(ex, insert_parent(pool, i, log), asio::detached);
}

TEST_F(PoolTest, JobsRunOnWorkerThreadsAndResumeOnTheCaller) {
  auto pool = open({.max_connections = 3});
  ThreadLog log;
  constexpr int kJobs = 48;
  run_async(insert_many(pool, kJobs, log), 2);  // returns once every spawned insert is done
  EXPECT_EQ(count(pool, "parents"), kJobs);
  // 48 concurrent jobs still never raise the connection count above max_connections.
  EXPECT_LE(pool.open_connections(), 3u);
  EXPECT_FALSE(log.job_threads.empty());
  // A disjointness check: no thread that ran a job body may also appear among the threads that ran
  // coroutine code.
  for (auto id : log.job_threads) EXPECT_EQ(log.io_threads.count(id), 0u) << "a job ran on an I/O thread";
}

TEST_F(PoolTest, ResultsAndExceptionsCrossBack) {
  auto pool = open();
  // A plain exception comes back as it is, through either form.
  auto failing = [&]() -> asio::awaitable<void> {
    co_await pool.run([](Connection&) { throw std::runtime_error("job failed"); });
  };
  // The inner handler checks the message and then rethrows, so that EXPECT_THROW still sees the
  // original type.
  EXPECT_THROW(
      {
        try {
          run_async(failing());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "job failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(pool.run_blocking([](Connection&) { throw std::logic_error("x"); }), std::logic_error);

  // run maps database errors to StorageError; run_raw leaves them alone.
  auto mapped = [&]() -> asio::awaitable<void> {
    // One statement inserts two rows with the same name, which trips the UNIQUE constraint. run
    // reports it as DuplicateKey and keeps SQLite's message.
    co_await pool.run([](Connection& c) { c.execute("INSERT INTO parents (name) VALUES ('a'), ('a')"); });
  };
  try {
    run_async(mapped());
    FAIL() << "expected a duplicate key";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::DuplicateKey);
    EXPECT_EQ(e.message(), "UNIQUE constraint failed: parents.name");
  }
  auto raw = [&]() -> asio::awaitable<void> {
    // The same class of failure through run_raw arrives as a plain DbError of kind Sqlite.
    co_await pool.run_raw([](Connection& c) { c.execute("SELECT * FROM nowhere"); });
  };
  try {
    run_async(raw());
    FAIL() << "expected a database error";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbError::Kind::Sqlite);
    EXPECT_EQ(e.message(), "no such table: nowhere");
  }
  auto value = [&]() -> asio::awaitable<std::string> {
    // The job's return value becomes the awaitable's result.
    co_return co_await pool.run([](Connection& c) {
      auto st = c.prepare("SELECT 'forty-two'");
      st.step_one();
      return st.get_text(0);
    });
  };
  EXPECT_EQ(run_async(value()), "forty-two");
}

TEST_F(PoolTest, AcquireTimeoutIsADatabaseError) {
  // max_connections 0 is taken as one connection.
  auto pool = open({.max_connections = 0, .acquire_timeout = std::chrono::milliseconds(50)});
  // With the only connection held, the blocking call waits out the 50 ms acquire_timeout and then
  // fails.
  Occupier busy(pool);
  try {
    pool.run_blocking([](Connection&) {});
    FAIL() << "the only connection is taken";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::Database);
    try {
      // The time-out is wrapped: the StorageError has kind Database, and the original DbError of
      // kind PoolTimedOut is reachable through cause().
      std::rethrow_exception(e.cause());
    } catch (const DbError& cause) {
      EXPECT_EQ(cause.kind(), DbError::Kind::PoolTimedOut);
    }
  }
  // A failed acquire opens no extra connection.
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST_F(PoolTest, AbandonedTransactionsRollBack) {
  auto pool = open({.max_connections = 1});
  // The Transaction is destroyed during unwinding without a commit, so its insert is undone.
  EXPECT_THROW(pool.run_blocking([](Connection& c) {
    Transaction tx(c, TxMode::Immediate);
    c.execute("INSERT INTO parents (name) VALUES ('gone')");
    throw std::runtime_error("abandon");
  }),
               std::runtime_error);
  // This job ends normally, but tx leaves scope uncommitted, so 'gone too' is rolled back as well.
  pool.run_blocking([](Connection& c) {
    Transaction tx(c);
    c.execute("INSERT INTO parents (name) VALUES ('gone too')");
  });
  // A job that opens a transaction by hand and walks away: the pool rolls
  // it back before the connection is used again.
  pool.run_blocking([](Connection& c) { c.execute("BEGIN; INSERT INTO parents (name) VALUES ('left open')"); });
  EXPECT_FALSE(pool.run_blocking([](Connection& c) { return c.in_transaction(); }));
  // Zero rows shows that all three inserts above were undone, including the hand-written BEGIN.
  EXPECT_EQ(count(pool, "parents"), 0);

  pool.run_blocking([](Connection& c) {
    Transaction tx(c);
    c.execute("INSERT INTO parents (name) VALUES ('kept')");
    // Only an explicit commit keeps the row.
    tx.commit();
  });
  EXPECT_EQ(count(pool, "parents"), 1);
}

TEST_F(PoolTest, FailedCommitRollsBackAndLeavesTheConnectionClean) {
  auto pool = open({.max_connections = 1});
  try {
    pool.run_blocking([](Connection& c) {
      Transaction tx(c);
      c.execute("INSERT INTO parents (id, name) VALUES (1, 'p')");
      c.execute("INSERT INTO kids (parent_id) VALUES (99)");  // deferred: fails at COMMIT
      try {
        tx.commit();
      } catch (const DbError& e) {
        EXPECT_EQ(e.code(), 787);
        EXPECT_FALSE(c.in_transaction()) << "a failed COMMIT must not leave the transaction open";
        EXPECT_FALSE(tx.active());
        // Rethrown so that run_blocking maps it to a StorageError of kind ForeignKey.
        throw;
      }
    });
    FAIL() << "commit should fail";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::ForeignKey);
    EXPECT_EQ(e.message(), "FOREIGN KEY constraint failed");
  }
  // Both inserts are gone: the failed COMMIT rolled back the whole transaction.
  EXPECT_EQ(count(pool, "parents"), 0);
  EXPECT_EQ(count(pool, "kids"), 0);
  // Reinserting id 1 succeeds, which shows the connection came back with no open transaction and
  // no leftover row.
  pool.run_blocking([](Connection& c) { c.execute("INSERT INTO parents (id, name) VALUES (1, 'p')"); });
  EXPECT_EQ(count(pool, "parents"), 1);
}

TEST_F(PoolTest, ImmediateTransactionsTakeTheWriteLockAtOnce) {
  auto pool = open();
  // A separate raw handle on the same file, outside the pool, used to probe the write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("t.db").c_str(), &other), SQLITE_OK);
  // A zero busy time-out makes BEGIN IMMEDIATE fail at once instead of waiting for the pool's
  // lock.
  sqlite3_busy_timeout(other, 0);
  auto other_can_write = [&] {
    // Tries to take the write lock and gives it back at once if it succeeded, so the probe itself
    // leaves no lock behind.
    int rc = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK;
  };
  pool.run_blocking([&](Connection& c) {
    {
      // A deferred BEGIN takes no lock until the first write, so the other handle can still write.
      Transaction tx(c, TxMode::Deferred);
      EXPECT_TRUE(other_can_write());
    }
    // The deferred transaction ended with its scope, so this one starts on a connection with no
    // transaction open.
    Transaction tx(c, TxMode::Immediate);
    EXPECT_FALSE(other_can_write());
  });
  // Once the job returns, the uncommitted immediate transaction has been ended and the write lock
  // released.
  EXPECT_TRUE(other_can_write());
  sqlite3_close(other);
}

// A new file is switched to WAL by the first connection each process opens.
// While another process holds the write lock of the still unswitched file
// (it is switching it too, or writing), SQLite refuses the switch at once
// with "database is locked" rather than waiting; the open tries again as a
// lock wait would, up to the busy time-out.
TEST_F(PoolTest, OpeningANewFileWaitsWhileAnotherProcessHoldsItsWriteLock) {
  const std::string path = dir_.file("new.db");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // The other handle takes the write lock of new.db before any pool connection has opened it.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  // Held past the busy time-out: the open waits it out, then fails.
  PoolOptions options;
  options.busy_timeout = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  try {
    (void)open_store_blocking(path, options);
    ADD_FAILURE() << "opened while another connection held the write lock";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY) << e.what();
  }
  // At least busy_timeout has passed, which shows the open kept retrying rather than failing on
  // the first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - started, options.busy_timeout);

  // Released while the switch is being tried: refused while the lock is
  // held, it goes through on the next try.
  sqlite3* opener = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &opener), SQLITE_OK);
  // The long busy time-out does not help here, because the WAL switch is refused at once
  // regardless of it.
  sqlite3_busy_timeout(opener, 60'000);
  int refusals = 0;
  // The second callback runs after a busy refusal and its result decides whether to try again. Its
  // first call releases the other handle's lock, so exactly one refusal is expected before the
  // switch goes through; the limit of 10 only stops a runaway loop.
  detail::retry_while_busy(
      [opener] {
        if (sqlite3_exec(opener, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
          throw DbError::sqlite(sqlite3_extended_errcode(opener), sqlite3_errmsg(opener));
        }
      },
      [&] {
        if (++refusals == 1) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        return refusals < 10;
      });
  EXPECT_EQ(refusals, 1);
  sqlite3_stmt* mode = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(opener, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
  // Reading the mode back confirms that the switch to WAL actually took effect.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal");
  sqlite3_finalize(mode);
  sqlite3_close(opener);
  sqlite3_close(other);
}

TEST_F(PoolTest, StatementsBindAndReadStrictly) {
  auto pool = open();
  pool.run_blocking([](Connection& c) {
    const Blob bytes{0, 1, 2, 255};
    const std::array<uint8_t, 3> raw{7, 8, 9};
    std::optional<std::string> none;
    // The three rows cover signed integers, reals, C strings and Blob. They also cover bool, int,
    // empty optionals and std::array as blobs, plus uint32_t, nullptr, empty strings and empty
    // Blob.
    c.prepare("INSERT INTO vals (i, r, t, b) VALUES (?1, ?2, ?3, ?4)").bind_all(int64_t{-5}, 2.5, "text", bytes).execute();
    c.prepare("INSERT INTO vals (i, r, t, b) VALUES (?1, ?2, ?3, ?4)").bind_all(true, 3, none, raw).execute();
    c.prepare("INSERT INTO vals (i, r, t, b) VALUES (?1, ?2, ?3, ?4)").bind_all(uint32_t{7}, nullptr, std::string(), Blob{}).execute();

    auto st = c.prepare("SELECT i, r, t, b FROM vals ORDER BY rowid");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get<int64_t>(0), -5);
    EXPECT_EQ(st.get<double>(1), 2.5);
    EXPECT_EQ(st.get<std::string>(2), "text");
    EXPECT_EQ(st.get<Blob>(3), bytes);
    ASSERT_TRUE(st.step());
    EXPECT_TRUE(st.get<bool>(0));
    EXPECT_EQ(st.get<double>(1), 3.0) << "an INTEGER reads as a double";
    EXPECT_EQ(st.get<std::optional<std::string>>(2), std::nullopt);
    EXPECT_EQ(st.get<Blob>(3), Blob(raw.begin(), raw.end()));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get<uint32_t>(0), 7u);
    EXPECT_TRUE(st.is_null(1));
    EXPECT_EQ(st.get<std::string>(2), "");
    EXPECT_EQ(st.column_type(3), ColumnType::Blob) << "an empty blob stays a BLOB";
    EXPECT_EQ(st.get<Blob>(3), Blob{});
    EXPECT_FALSE(st.step());
  });

  struct Bad {
    const char* name;
    const char* sql;
    std::function<void(Statement&)> read;
  };
  // Each read asks for a type or range the stored value does not fit: text or NULL where a number
  // or string is needed, a real truncated to an integer, an integer read as text, a value too wide
  // for int32 or negative for unsigned, and a column index past the end. Each must fail with
  // ColumnDecode instead of converting.
  const Bad bad[] = {
      {"text as integer", "SELECT 'x'", [](Statement& s) { s.get<int64_t>(0); }},
      {"null as text", "SELECT NULL", [](Statement& s) { s.get<std::string>(0); }},
      {"real as integer", "SELECT 1.5", [](Statement& s) { s.get<int64_t>(0); }},
      {"integer as text", "SELECT 5", [](Statement& s) { s.get<std::string>(0); }},
      {"out of range for int32", "SELECT 4294967296", [](Statement& s) { s.get<int32_t>(0); }},
      {"negative as unsigned", "SELECT -1", [](Statement& s) { s.get<uint32_t>(0); }},
      {"column past the end", "SELECT 1", [](Statement& s) { s.get<int64_t>(3); }},
  };
  for (const auto& b : bad) {
    try {
      // The raw form keeps the DbError unmapped, so its kind can be checked.
      pool.run_blocking_raw([&](Connection& c) {
        auto st = c.prepare(b.sql);
        st.step_one();
        b.read(st);
      });
      ADD_FAILURE() << b.name << ": read should fail";
    } catch (const DbError& e) {
      EXPECT_EQ(e.kind(), DbError::Kind::ColumnDecode) << b.name << ": " << e.display();
    }
  }
}

TEST_F(PoolTest, PrepareTakesExactlyOneStatement) {
  auto pool = open();
  // Text holding two statements is rejected rather than silently running only the first.
  EXPECT_THROW(pool.run_blocking_raw([](Connection& c) { c.prepare("SELECT 1; SELECT 2"); }), DbError);
  // Text holding only a comment contains no statement at all and is rejected.
  EXPECT_THROW(pool.run_blocking_raw([](Connection& c) { c.prepare("  -- nothing\n"); }), DbError);
  pool.run_blocking([](Connection& c) {
    // A semicolon followed by just a comment still counts as exactly one statement.
    auto st = c.prepare("SELECT 1; -- trailing comment\n");
    st.step_one();
    // The same text again while the first is in use gets its own statement.
    auto again = c.prepare("SELECT 1; -- trailing comment\n");
    again.step_one();
    EXPECT_EQ(st.get_int(0) + again.get_int(0), 2);
  });
  // step_one on an empty result is NotFound once mapped.
  try {
    // parents is empty in this test, so no id can match.
    pool.run_blocking([](Connection& c) { c.prepare("SELECT name FROM parents WHERE id = ?1").bind(1, 404).step_one(); });
    FAIL();
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::NotFound);
    EXPECT_STREQ(e.what(), "not found");
  }
}

TEST_F(PoolTest, ForeignKeysComeBackOnBeforeReuse) {
  auto pool = open({.max_connections = 1});
  // A fresh connection has foreign keys switched on.
  EXPECT_TRUE(pool.run_blocking([](Connection& c) { return c.foreign_keys(); }));
  pool.run_blocking([](Connection& c) {
    // Outside a transaction the switch is allowed.
    c.set_foreign_keys(false);
    EXPECT_FALSE(c.foreign_keys());
    Transaction tx(c);
    EXPECT_THROW(c.set_foreign_keys(true), DbError) << "SQLite would ignore the switch inside a transaction";
  });
  // With a single connection, the same connection comes back and foreign keys are on again.
  EXPECT_TRUE(pool.run_blocking([](Connection& c) { return c.foreign_keys(); }));
  // With enforcement back on, a kid pointing at a missing parent fails at the end of the
  // autocommit statement.
  EXPECT_THROW(pool.run_blocking([](Connection& c) { c.execute("INSERT INTO kids (parent_id) VALUES (5)"); }),
               StorageError);
}

TEST_F(PoolTest, ConnectionsAreRecycledAfterTheirLifetime) {
  // A TEMP table lives and dies with its connection.
  auto sees_temp = [](const StorePool& pool) {
    return pool.run_blocking([](Connection& c) {
      auto st = c.prepare("SELECT count(*) FROM temp.sqlite_master WHERE name = 'mark'");
      st.step_one();
      return st.get_int(0) == 1;
    });
  };
  auto mark = [](const StorePool& pool) {
    pool.run_blocking([](Connection& c) { c.execute("CREATE TEMP TABLE mark (x)"); });
  };
  // With the default lifetime the one connection is reused, so the next job still sees the TEMP
  // table.
  auto kept = open({.max_connections = 1});
  mark(kept);
  EXPECT_TRUE(sees_temp(kept));

  // A zero max_lifetime keeps the connection from being reused, so the next job gets a new
  // connection without the table.
  auto short_lived = open({.max_connections = 1, .max_lifetime = std::chrono::milliseconds(0)});
  mark(short_lived);
  EXPECT_FALSE(sees_temp(short_lived));

  // After 1 ms idle the pool closes the connection. The loop spins for up to 10 s waiting for that
  // rather than relying on a fixed sleep.
  auto idle = open({.max_connections = 1, .idle_timeout = std::chrono::milliseconds(1)});
  mark(idle);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (idle.open_connections() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(idle.open_connections(), 0u) << "an idle connection is closed";
  EXPECT_FALSE(sees_temp(idle));
}

asio::awaitable<std::string> echo_through_pool(StorePool pool, std::string text) {
  // A job that owns its captures, named before the co_await (g++ 12
  // destroys a capturing lambda written inside a co_await expression twice).
  auto job = [text, copy = std::string(200, 'x')](Connection& c) {
    auto st = c.prepare("SELECT ?1");
    st.bind(1, text);
    st.step_one();
    return st.get_text(0) + std::to_string(copy.size());
  };
  // The job object is moved into run, so its captured strings travel with it.
  co_return co_await pool.run(std::move(job));
}

TEST_F(PoolTest, JobsWithOwningCaptures) {
  auto pool = open();
  // The expected result is the echoed text followed by "200", the size of the captured copy.
  EXPECT_EQ(run_async(echo_through_pool(pool, std::string(100, 'a'))), std::string(100, 'a') + "200");
}

TEST_F(PoolTest, EveryConnectionGetsTheSettings) {
  auto pool = open({.max_connections = 3});
  std::latch together{3};  // three jobs at once need three connections
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      pool.run_blocking([&](Connection& c) {
        // Each job holds its connection until all three hold one, which forces three distinct
        // connections.
        together.arrive_and_wait();
        auto read = [&c](const char* pragma) {
          auto st = c.prepare(pragma);
          st.step_one();
          return st.column_type(0) == ColumnType::Text ? st.get_text(0) : std::to_string(st.get_int(0));
        };
        auto row = read("PRAGMA journal_mode") + " fk=" + read("PRAGMA foreign_keys") + " busy=" +
                   read("PRAGMA busy_timeout");
        std::lock_guard lk(mu);
        seen.push_back(row);
      });
    });
  }
  for (auto& t : threads) t.join();
  // All three connections report WAL, foreign keys on, and a 5000 ms busy time-out under the
  // default options.
  EXPECT_EQ(seen, std::vector<std::string>(3, "wal fk=1 busy=5000"));
  EXPECT_EQ(pool.open_connections(), 3u);
}

// A read-only pool reads an existing store, refuses every write, and never
// creates a missing file.
TEST(ReadOnlyPool, ReadsButNeverWritesOrCreates) {
  TempDir dir;
  const auto path = dir.file("data.db");
  {
    auto pool = open_store_blocking(path, 1);
    // The writing pool goes out of scope before the read-only pool opens.
    pool.run_blocking([](Connection& c) { c.execute("CREATE TABLE t (x)"); c.execute("INSERT INTO t VALUES (7)"); });
  }
  auto ro = run_async(open_store_read_only(path));
  EXPECT_EQ(run_async(ro.run_raw([](Connection& c) {
              auto st = c.prepare("SELECT x FROM t");
              st.step_one();
              return st.get_int(0);
            })),
            7);
  // A write through the read-only pool surfaces as a DbError.
  EXPECT_THROW(run_async(ro.run_raw([](Connection& c) { c.execute("INSERT INTO t VALUES (8)"); })), DbError);

  EXPECT_THROW(run_async(open_store_read_only(dir.file("missing.db"))), DbError);
  // The failed open leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}
