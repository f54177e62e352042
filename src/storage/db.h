// The store: where the SQLite file lives, how it is opened, and the pool of
// connections every repository works through.
//
// Threads. Each connection of the pool is served by a worker thread of its
// own. A job (a callable taking Connection&) handed to the pool runs on a
// free connection's worker, so SQLite never blocks the thread that asked:
//
//   auto title = co_await pool.run([&](Connection& c) {
//     auto st = c.prepare("SELECT title FROM sessions WHERE id = ?1");
//     st.bind(1, id);
//     st.step_one();
//     return st.get<std::optional<std::string>>(0);
//   });
//
// The coroutine resumes on its own executor when the job is done; what the
// job returns is the result, what it throws is rethrown there. A job whose
// captures own memory (strings, vectors captured by value) must be bound
// to a name before the co_await: g++ 12 destroys a capturing lambda written
// inside a co_await expression twice.
//
//   auto job = [id = std::move(id)](Connection& c) { ... };
//   co_await pool.run(std::move(job));
//
// Jobs wait for a free connection in arrival order, at most the acquire
// time-out. A job owns its connection from start to end, so a transaction
// is one job: never hold a Connection, Statement or Transaction past it.
//
// Sharing. StorePool is a cheap, copyable handle; every copy uses the same
// connections, and the pool closes them when the last copy goes. All member
// functions may be called from any thread at once.
//
// Errors. run/run_blocking hand repositories StorageError: a database-layer
// DbError thrown by the job, or a pool that could not hand out a
// connection, is mapped through map_database_error. run_raw and
// run_blocking_raw leave DbError as it is, for callers that report database
// errors in their own type (the migration runner, the audit log).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "storage/connection.h"
#include "storage/error.h"

namespace kestrune::storage {

namespace detail {
class PoolCore;
}

// Pool settings. The defaults are the store's; tests shorten the timers.
struct PoolOptions {
  // Upper bound of open connections; 0 is taken as 1.
  uint32_t max_connections = 16;
  // How long a job waits for a free connection (also for the first one).
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  // A connection older than this is closed instead of being reused.
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  // A connection left idle this long is closed. No minimum is kept open.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  // How long a statement waits for another connection's write lock before
  // failing with "database is locked".
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
  // Connections open the file read-only: it is never created, its journal
  // mode is left as it is, and every write fails (inspection tools).
  bool read_only = false;
};

class StorePool {
 public:
  // Builds a pool over the file at `path`; opens nothing yet (open_store
  // does, and sets the file up). Prefer open_store.
  StorePool(std::filesystem::path path, PoolOptions options);

  // The database file the connections open.
  const std::filesystem::path& path() const;
  // Connections open right now (for diagnostics and tests).
  size_t open_connections() const;

  // Runs `fn(Connection&)` on a pooled connection's worker thread and
  // resumes with its result. DbError is mapped to StorageError.
  template <typename F>
  auto run(F fn) const -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    return run_impl<F>(core_, std::move(fn), true);
  }
  // As run, but database-layer errors stay DbError.
  template <typename F>
  auto run_raw(F fn) const -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    return run_impl<F>(core_, std::move(fn), false);
  }

  // The blocking forms, for command-line tools and tests: the calling thread
  // waits for the job. REQUIRES: not called from inside a job (a pool of one
  // connection would wait for itself) nor on an I/O thread.
  template <typename F>
  auto run_blocking(F fn) const -> std::invoke_result_t<F&, Connection&> {
    return run_blocking_impl(fn, true);
  }
  template <typename F>
  auto run_blocking_raw(F fn) const -> std::invoke_result_t<F&, Connection&> {
    return run_blocking_impl(fn, false);
  }

 private:
  using Job = std::function<void(Connection&)>;

  // Static, so that a coroutine never refers to the StorePool it was
  // called on: the frame holds its own handle on the pool.
  static boost::asio::awaitable<void> run_erased(std::shared_ptr<detail::PoolCore> core, Job job, bool map_errors);
  void run_blocking_erased(Job job, bool map_errors) const;

  template <typename F>
  static auto run_impl(std::shared_ptr<detail::PoolCore> core, F fn, bool map_errors)
      -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    // fn and out live in this coroutine's frame, which stays put until the
    // worker has finished with them and resumed us.
    if constexpr (std::is_void_v<R>) {
      co_await run_erased(std::move(core), [&fn](Connection& c) { fn(c); }, map_errors);
    } else {
      std::optional<R> out;
      co_await run_erased(std::move(core), [&fn, &out](Connection& c) { out.emplace(fn(c)); }, map_errors);
      co_return std::move(*out);
    }
  }

  template <typename F>
  auto run_blocking_impl(F& fn, bool map_errors) const -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    if constexpr (std::is_void_v<R>) {
      run_blocking_erased([&fn](Connection& c) { fn(c); }, map_errors);
    } else {
      std::optional<R> out;
      run_blocking_erased([&fn, &out](Connection& c) { out.emplace(fn(c)); }, map_errors);
      return std::move(*out);
    }
  }

  std::shared_ptr<detail::PoolCore> core_;
};

// Runs `job` on `pool` like run_raw, and throws `to_error(const DbError&)`
// in place of a database-layer error: for stores that report database
// errors in their own type. Bind the job to a name before calling (see
// above).
template <typename F, typename ToError>
auto run_mapping_db_errors(StorePool pool, F job, ToError to_error)
    -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await pool.run_raw(std::move(job));
    } else {
      co_return co_await pool.run_raw(std::move(job));
    }
  } catch (const DbError& e) {
    throw to_error(e);
  }
}

// Where the store lives when `url` names no file: the value of `url`
// trimmed of white space; "" and "default" give default_db_path(); a
// leading "sqlite://" (tested first) or "sqlite:" is removed, and what
// remains, if empty or ":memory:", also gives default_db_path(); otherwise
// it is the path, verbatim. A pure text rule; never fails.
std::filesystem::path resolve_db_path(std::string_view url);

// $XDG_DATA_HOME/kestrune/data.db when XDG_DATA_HOME is set, valid UTF-8
// and not blank; else $HOME/.kestrune/data.db when HOME is set; else
// data.db in the working directory.
std::filesystem::path default_db_path();

// Opens the store named by `url` (database.url) with a pool of
// max(max_connections, 1) connections (database.max_connections):
// creates the parent directory owner-only (mode 0700; an existing one
// keeps its mode), refuses (DbError Io naming the file) a store file or
// -wal or -shm companion that its owner made read-only, creates the file
// owner-only (mode 0600) when missing, opens the first connection with the
// WAL journal, foreign keys on and a busy time-out of 5 s (applied to every
// later connection too), and narrows the file and its companions to at
// most 0600, never adding a permission (a failure there is logged, not
// fatal). Throws the directory's I/O error, the refusal or the first
// connection's DbError; adds no context of its own.
boost::asio::awaitable<StorePool> open_store(std::string url, uint32_t max_connections);
boost::asio::awaitable<StorePool> open_store(std::string url, PoolOptions options);
StorePool open_store_blocking(std::string_view url, uint32_t max_connections);
// A pool of one read-only connection over the existing file at `path`,
// opened now: throws DbError when it cannot be opened or is not a
// database. Nothing is created, set up or migrated.
boost::asio::awaitable<StorePool> open_store_read_only(std::filesystem::path path);
StorePool open_store_blocking(std::string_view url, PoolOptions options);

}  // namespace kestrune::storage
