// The scheduler's executors of skill-pack jobs: "pack.watch" polls a watch
// source once and counts the rows not reported before; "pack.anomaly"
// measures one KPI and feeds it to its anomaly document's detector. Both
// return a one-line summary; every failure is an ExecutionError with its
// text.
//
// Pack SQL comes from third-party documents: after the SELECT test it runs
// only through the read-only runner (storage/read_only_query.h: its own
// read-only connection, one statement, no writes, no secret columns, 10 s).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "anomaly/registry.h"
#include "http/client.h"
#include "scheduler/job_store.h"
#include "scheduler/executor.h"
#include "storage/db.h"
#include "watch/dedup.h"

namespace kestrune::core {

// Trimmed of Unicode white space, ASCII upper-cased, begins with "SELECT".
bool passes_select_test(std::string_view query);

// Shortest round-trip decimal form without exponent; integral values
// without a fractional part (42, 2.5, 1e21 as 1000000000000000000000).
std::string plain_number(double v);

// The HTTP client of pack watches: 10 s to connect, 60 s for the whole
// exchange, at most 5 redirects.
http::ClientOptions pack_watch_http_options();

class PackWatchExecutor final : public scheduler::JobExecutor {
 public:
  PackWatchExecutor(storage::StorePool pool, std::shared_ptr<watch::WatchDedup> dedup = nullptr,
                    std::shared_ptr<const http::Client> http = nullptr);

  boost::asio::awaitable<scheduler::JobOutput> execute(const scheduler::ScheduledJob& job, uint32_t attempt) override;

 private:
  std::shared_ptr<watch::WatchDedup> dedup_;
  storage::StorePool pool_;
  std::shared_ptr<const http::Client> http_;
};

class PackAnomalyExecutor final : public scheduler::JobExecutor {
 public:
  PackAnomalyExecutor(std::shared_ptr<anomaly::SharedAnomalyRegistry> registry, storage::StorePool pool);

  boost::asio::awaitable<scheduler::JobOutput> execute(const scheduler::ScheduledJob& job, uint32_t attempt) override;

 private:
  std::shared_ptr<anomaly::SharedAnomalyRegistry> registry_;
  storage::StorePool pool_;
};

// The pack boot scans of serve (scheduler on), each over the enabled packs
// in listing order: every anomaly spec is registered in `registry` and gets
// the job "pack:<slug>:anomaly:<id>"; every watch gets "pack:<slug>:watch:<id>".
// A pack's first failure WARNs ("failed to wire pack anomalies; skipping" /
// "failed to wire pack watches; skipping") and ends that pack; jobs collected
// before stay. Collected jobs are upserted one by one (re-enabled, fire times
// cleared), then INFO "serve: wired {} pack ... job(s) from enabled packs".
// Nothing here stops the start.
async::Task<void> wire_pack_anomaly_jobs(const storage::StorePool& pool, scheduler::JobRepository& jobs,
                                         anomaly::SharedAnomalyRegistry& registry);
async::Task<void> wire_pack_watch_jobs(const storage::StorePool& pool, scheduler::JobRepository& jobs);

}  // namespace kestrune::core
