/*
 * Runs jobs on a bounded set of worker threads, each owning at most one store connection, while a
 * watcher thread fails jobs still queued past their acquire deadline. submit queues a Pending and
 * starts a worker when queued jobs outnumber idle ones. Workers take jobs from the front under
 * mu_, open connections lazily, and close them when idle or old. The destructor marks the pool
 * closed and fails what is still queued. Each completion is called once, outside mu_, with null or
 * the error.
 */
#include "storage/pool.h"

#include <cstdio>
#include <cstdlib>

namespace kestrune::storage::detail {

namespace {
// With a limit of 0, submit would start no worker and every job would wait out its deadline, so
// the limit is raised to 1.
PoolOptions normalized(PoolOptions o) {
  if (o.max_connections == 0) o.max_connections = 1;
  return o;
}
}  // namespace

PoolCore::PoolCore(std::filesystem::path path, PoolOptions options)
    : path_(std::move(path)), options_(normalized(options)) {
  watcher_ = std::thread([this] { watch(); });
}

PoolCore::~PoolCore() {
  std::deque<std::unique_ptr<Pending>> orphans;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    orphans.swap(queue_);
  }
  work_cv_.notify_all();
  watch_cv_.notify_all();
  for (auto& w : workers_) {
    if (w->thread.get_id() == std::this_thread::get_id()) {
      // The last handle was dropped inside a job: this thread would join
      // itself and then return into a destroyed pool.
      std::fputs("kestrune: a store pool was released from inside one of its own jobs\n", stderr);
      std::abort();
    }
    w->thread.join();
  }
  watcher_.join();
  // Connections close only after every worker has been joined, so no job is still using one.
  for (auto& w : workers_) close_connection(*w);
  for (auto& p : orphans) {
    p->job = nullptr;
    p->done(std::make_exception_ptr(DbError::pool_closed()));
  }
}

void PoolCore::submit(Job job, Completion done) {
  auto pending = std::make_unique<Pending>();
  pending->job = std::move(job);
  pending->done = std::move(done);
  // The deadline counts from submission, so time spent waiting in the queue uses up
  // acquire_timeout.
  pending->deadline = Clock::now() + options_.acquire_timeout;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      bool was_empty = queue_.empty();
      queue_.push_back(std::move(pending));
      // With 3 queued jobs, 2 idle workers and 2 of 4 workers running, a third worker starts. With
      // 3 idle workers, none starts.
      if (queue_.size() > idle_workers_ && workers_.size() < options_.max_connections) {
        auto w = std::make_unique<Worker>();
        Worker* raw = w.get();
        workers_.push_back(std::move(w));
        raw->thread = std::thread([this, raw] { work(*raw); });
      }
      work_cv_.notify_one();
      // Deadlines grow along the queue, so only a new head moves the watcher.
      if (was_empty) watch_cv_.notify_one();
      return;
    }
  }
  pending->job = nullptr;
  pending->done(std::make_exception_ptr(DbError::pool_closed()));
}

void PoolCore::work(Worker& w) {
  std::unique_lock lk(mu_);
  for (;;) {
    while (queue_.empty() && !closed_) {
      ++idle_workers_;
      bool timed_out = false;
      if (w.conn) {
        // A worker with a connection waits at most idle_timeout past its last use. A worker
        // without one waits until woken.
        timed_out = work_cv_.wait_until(lk, w.last_used + options_.idle_timeout) == std::cv_status::timeout;
      } else {
        work_cv_.wait(lk);
      }
      --idle_workers_;
      // The wait may time out just as a job arrives, so the connection is closed only if the queue
      // is still empty.
      if (timed_out && queue_.empty() && !closed_ && w.conn) {
        lk.unlock();
        close_connection(w);
        lk.lock();
      }
    }
    // Closing wins over queued work, which the destructor has already moved out of queue_.
    if (closed_) return;
    auto pending = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    run_one(w, *pending);
    pending.reset();
    lk.lock();
  }
}

void PoolCore::run_one(Worker& w, Pending& p) {
  std::exception_ptr error;
  auto now = Clock::now();
  // A connection older than max_lifetime is replaced before the next job, never during one. A
  // failed open reaches the completion as the job's error.
  if (w.conn && now - w.opened_at >= options_.max_lifetime) close_connection(w);
  if (!w.conn) {
    try {
      w.conn = ConnectionAccess::open(path_, options_.read_only, options_.busy_timeout);
      w.opened_at = now;
      ++open_connections_;
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (w.conn) {
    try {
      p.job(*w.conn);
    } catch (...) {
      error = std::current_exception();
    }
    // A connection that cannot be reset for reuse is dropped, so the next job on this worker opens
    // a fresh one.
    if (!ConnectionAccess::prepare_for_reuse(*w.conn)) close_connection(w);
    w.last_used = Clock::now();
  }
  // Drop what the job captured before its owner resumes.
  p.job = nullptr;
  p.done(std::move(error));
}

void PoolCore::close_connection(Worker& w) {
  if (!w.conn) return;
  w.conn.reset();
  --open_connections_;
}

void PoolCore::watch() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    if (queue_.empty()) {
      watch_cv_.wait(lk);
      continue;
    }
    auto now = Clock::now();
    // A copy: the head may be taken and freed by a worker while we wait.
    const auto deadline = queue_.front()->deadline;
    if (deadline > now) {
      watch_cv_.wait_until(lk, deadline);
      continue;
    }
    std::vector<std::unique_ptr<Pending>> expired;
    // Expired jobs sit at the front, so the scan stops at the first job that has not expired.
    while (!queue_.empty() && queue_.front()->deadline <= now) {
      expired.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Completions run without mu_, so one that calls submit does not wait on the lock this thread
    // holds.
    lk.unlock();
    for (auto& p : expired) {
      p->job = nullptr;
      p->done(std::make_exception_ptr(DbError::pool_timed_out()));
    }
    lk.lock();
  }
}

}  // namespace kestrune::storage::detail
