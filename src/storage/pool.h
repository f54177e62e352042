// Internals of the store's connection pool. Not for repositories: they use
// StorePool (storage/db.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/connection.h"
#include "storage/db.h"

namespace kestrune::storage::detail {

// Runs `attempt` again while it fails with SQLITE_BUSY and `pause()`, called
// between the tries, returns true; once it returns false the last error is
// thrown. For the requests SQLite refuses at once instead of waiting for
// the lock (a read that must become a write while another connection
// writes).
void retry_while_busy(const std::function<void()>& attempt, const std::function<bool()>& pause);

// Opening and recycling of connections, with access to their private state.
struct ConnectionAccess {
  // Creates the file owner-only when missing, opens it and applies the
  // connection settings (extended result codes, the busy time-out, WAL,
  // foreign keys on). Throws DbError.
  // With `read_only`: the existing file opened read-only, nothing changed;
  // a file that is not a database fails here.
  static std::unique_ptr<Connection> open(const std::filesystem::path& path, bool read_only,
                                          std::chrono::milliseconds busy_timeout);
  // Health test between jobs: rolls back a transaction left open and turns
  // foreign keys back on. False when the connection must be closed instead.
  static bool prepare_for_reuse(Connection& conn) noexcept;
  static std::unique_ptr<Connection> open_sqlite(const std::filesystem::path& path, int flags,
                                                 std::chrono::milliseconds busy_timeout);
};

// The shared state behind StorePool handles.
//
// Jobs wait in one FIFO queue. Worker threads are started on demand, up to
// max_connections; each owns at most one connection, opened lazily when it
// takes a job and closed when it outlives max_lifetime or idles past
// idle_timeout. A watcher thread fails jobs that waited longer than the
// acquire time-out. The destructor fails queued jobs with PoolClosed and
// joins every thread (it waits for running jobs).
class PoolCore {
 public:
  using Job = std::function<void(Connection&)>;
  // Called exactly once per job, from a worker or the watcher thread, with
  // the job's exception (or null). Must not block.
  using Completion = std::function<void(std::exception_ptr)>;

  PoolCore(std::filesystem::path path, PoolOptions options);
  ~PoolCore();
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  void submit(Job job, Completion done);

  const std::filesystem::path& path() const { return path_; }
  size_t open_connections() const { return open_connections_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Job job;
    Completion done;
    Clock::time_point deadline;
  };
  struct Worker {
    std::thread thread;
    std::unique_ptr<Connection> conn;  // touched only by `thread`
    Clock::time_point opened_at;
    Clock::time_point last_used;
  };

  void work(Worker& w);
  void run_one(Worker& w, Pending& p);
  void close_connection(Worker& w);
  void watch();

  const std::filesystem::path path_;
  const PoolOptions options_;

  std::mutex mu_;
  std::condition_variable work_cv_;   // workers wait for jobs
  std::condition_variable watch_cv_;  // the watcher waits for deadlines
  std::deque<std::unique_ptr<Pending>> queue_;  // guarded by mu_
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mu_
  size_t idle_workers_ = 0;  // workers waiting for a job; guarded by mu_
  bool closed_ = false;      // guarded by mu_
  std::atomic<size_t> open_connections_{0};
  std::thread watcher_;
};

}  // namespace kestrune::storage::detail
