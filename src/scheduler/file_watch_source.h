// File changes fire jobs: a route pairs a job with a path, and every change
// the debouncer reports at or below a route's path becomes one job event for
// that route's job, with the payload
//   {"source": "file_watch", "changed_path": <path>, "kind": <kind text>}.
//
// The route list and the watcher slot each sit behind their own lock, never
// held together. The forwarder runs on the runtime's blocking pool, blocking
// on the debouncer's queue and, when the job-event channel is full, on the
// channel; it ends when either closes. Dropping the source stops the
// debouncer, which ends the forwarder: hold the source for the server's life
// and drop it before the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fswatch/debouncer.h"
#include "scheduler/events.h"
#include "scheduler/job_store.h"
#include "settings/settings.h"

namespace kestrune::scheduler {

using FileWatchRoute = settings::FileWatchRoute;

// The shared route list.
struct FileWatchRoutes {
  std::mutex mu;
  std::vector<FileWatchRoute> routes;  // guarded by mu
};

inline constexpr std::string_view kFileWatchDebounceEnv = "FILE_WATCH_DEBOUNCE_MS";
inline constexpr std::chrono::milliseconds kDefaultFileWatchDebounce{250};

// The debounce window from FILE_WATCH_DEBOUNCE_MS's value: decimal digits,
// optionally after one "+", within u64; anything else (or no value) gives
// 250 ms.
std::chrono::milliseconds file_watch_debounce_window(std::optional<std::string_view> value);

// Whether `path` is `root` or lies below it, compared component by
// component (repeated and trailing separators and "." do not count).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The job events of one batch of changes: for each change of a kind that
// fires jobs (creations, data and name changes, removals of files and
// folders), each of its paths and each route whose path holds it, in that
// order.
std::vector<JobEvent> file_watch_events(const fswatch::Batch& batch, const std::vector<FileWatchRoute>& routes);

// Reads batches until the queue or the channel closes: error batches become
// one WARN line per error ("notify-debouncer error"), change batches job
// events sent with blocking_send. Blocks the calling thread.
void forward_file_changes(fswatch::BatchQueue& queue, FileWatchRoutes& routes, JobEventSender sender);

class FileWatchSource final : public TriggerSource {
 public:
  explicit FileWatchSource(std::shared_ptr<FileWatchRoutes> routes);

  // Watches the path at once when started; Backend with the watcher's
  // message when it cannot be watched (the route is then not added).
  void add_route(std::string job_id, std::string path);

  // Starts the debouncer (window from FILE_WATCH_DEBOUNCE_MS), watches every
  // route and starts the forwarder. AlreadyStarted once a debouncer is in
  // place (also after a start that failed at a watch: that source never
  // forwards). Backend with the watcher's message otherwise.
  boost::asio::awaitable<void> start(JobEventSender sender) override;

 private:
  std::shared_ptr<FileWatchRoutes> routes_;
  std::mutex watcher_mu_;
  std::unique_ptr<fswatch::Debouncer> watcher_;  // guarded by watcher_mu_
};

// Builds, fills and starts the source: the settings' routes, then (with
// load_routes_from_db) the enabled file-watch jobs of the store; a pair
// equal to an earlier one (same job, same path component-wise) is skipped.
// Logs under kestrune_core::scheduler_bridge. Throws types::Error
// "file_watch source start: <SourceError display>" when start fails.
boost::asio::awaitable<std::shared_ptr<FileWatchSource>> bootstrap_file_watch_source(
    settings::FileWatchSettings settings, std::shared_ptr<JobRepository> jobs, JobEventSender sender);

}  // namespace kestrune::scheduler
