/*
 * Turns debounced file-system change batches into job events for routes that pair a watched path
 * with a job id. FileWatchSource keeps routes in a shared FileWatchRoutes and, once started, owns
 * the debouncer; start watches the known routes and runs forward_file_changes on a blocking task,
 * which matches each batch through file_watch_events and pushes the events into the job channel.
 * bootstrap_file_watch_source gathers routes from settings and the job repository, drops
 * duplicates, registers them and starts the source.
 */
#include "scheduler/file_watch_source.h"

#include <charconv>
#include <cstdlib>

#include "async/runtime.h"
#include "async/task.h"
#include "http/utf8.h"
#include "log/log.h"

namespace kestrune::scheduler {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kForwarderTarget = "kestrune_scheduler::sources::file_watch";
constexpr std::string_view kBridgeTarget = "kestrune_core::scheduler_bridge";

// Returns views into text, so text must outlive the result. A leading "/" becomes its own
// component, empty parts are dropped and "." survives only as the first component: "/a//./b/"
// gives ["/", "a", "b"]; ".." is kept as it is.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view s = text;
  if (!s.empty() && s.front() == '/') out.push_back("/");
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool fires_jobs(fswatch::ChangeKind kind) { return kind != fswatch::ChangeKind::Metadata; }

}  // namespace

std::chrono::milliseconds file_watch_debounce_window(std::optional<std::string_view> value) {
  // Unset, empty, a lone "+", any non-digit (so any negative) or a number beyond 64 bits gives the
  // default; "+250" gives 250 ms.
  if (!value) return kDefaultFileWatchDebounce;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultFileWatchDebounce;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultFileWatchDebounce;
  }
  uint64_t ms = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return kDefaultFileWatchDebounce;
  // Windows beyond what a duration holds are as good as forever.
  constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kMaxMs)));
}

// Compares whole components, so /data/x is within /data but /data2 is not, and a path equal to the
// root counts as within it.
bool path_within(const fs::path& path, const fs::path& root) {
  auto p = components(path.native());
  auto r = components(root.native());
  if (r.size() > p.size()) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

std::vector<JobEvent> file_watch_events(const fswatch::Batch& batch, const std::vector<FileWatchRoute>& routes) {
  std::vector<JobEvent> out;
  for (const auto& change : batch.changes) {
    if (!fires_jobs(change.kind) || change.paths.empty()) continue;
    for (const auto& path : change.paths) {
      // One event per matching pair of path and route: a path under two routes fires both jobs,
      // and two paths under one route fire its job twice.
      for (const auto& route : routes) {
        if (!path_within(path, route.path)) continue;
        types::Json payload = types::Json::object();
        payload["source"] = "file_watch";
        payload["changed_path"] = http::lossy_utf8(path.native());
        payload["kind"] = std::string(fswatch::kind_text(change.kind));
        out.push_back(JobEvent{route.job_id, std::move(payload), types::Timestamp::now()});
      }
    }
  }
  return out;
}

void forward_file_changes(fswatch::BatchQueue& queue, FileWatchRoutes& routes, JobEventSender sender) {
  // Runs on a blocking thread until the queue yields nothing; errors are logged even for a batch
  // with no changes.
  while (auto batch = queue.pop()) {
    for (const auto& error : batch->errors) log::warn(kForwarderTarget, "notify-debouncer error", {{"error", error}});
    if (batch->changes.empty()) continue;
    // Routes are copied under the lock so the lock is not held while a full channel makes
    // blocking_send wait.
    std::vector<FileWatchRoute> current;
    {
      std::lock_guard lk(routes.mu);
      current = routes.routes;
    }
    for (auto& event : file_watch_events(*batch, current)) {
      if (!sender.blocking_send(std::move(event))) return;
    }
  }
}

FileWatchSource::FileWatchSource(std::shared_ptr<FileWatchRoutes> routes) : routes_(std::move(routes)) {}

void FileWatchSource::add_route(std::string job_id, std::string path) {
  {
    std::lock_guard lk(watcher_mu_);
    // Before start only the route is recorded and start watches it later; after start the path is
    // watched first, and a watch failure throws without adding the route. The two locks are never
    // held together.
    if (watcher_) {
      try {
        watcher_->watch(path);
      } catch (const fswatch::WatchError& e) {
        throw SourceError::backend(e.display());
      }
    }
  }
  std::lock_guard lk(routes_->mu);
  routes_->routes.push_back(FileWatchRoute{std::move(job_id), std::move(path)});
}

boost::asio::awaitable<void> FileWatchSource::start(JobEventSender sender) {
  {
    std::lock_guard lk(watcher_mu_);
    if (watcher_) {
      sender.reset();
      throw SourceError::already_started();
    }
  }
  std::optional<std::string_view> env;
  if (const char* v = std::getenv(std::string(kFileWatchDebounceEnv).c_str())) env = v;
  std::unique_ptr<fswatch::Debouncer> debouncer;
  try {
    debouncer = fswatch::Debouncer::start(file_watch_debounce_window(env));
  } catch (const fswatch::WatchError& e) {
    throw SourceError::backend(e.display());
  }
  auto queue = debouncer->queue();
  {
    std::lock_guard lk(watcher_mu_);
    watcher_ = std::move(debouncer);
  }
  std::vector<FileWatchRoute> routes;
  {
    std::lock_guard lk(routes_->mu);
    routes = routes_->routes;
  }
  // A watch failure here throws with watcher_ already set, so a further start reports
  // AlreadyStarted.
  for (const auto& route : routes) {
    std::lock_guard lk(watcher_mu_);
    try {
      watcher_->watch(route.path);
    } catch (const fswatch::WatchError& e) {
      throw SourceError::backend(e.display());
    }
  }
  auto forward = [queue, routes = routes_, sender = std::move(sender)]() mutable {
    forward_file_changes(*queue, *routes, std::move(sender));
  };
  // The forwarder owns what it uses and ends with the queue or the channel;
  // its handle is not kept.
  auto executor = co_await boost::asio::this_coro::executor;
  auto blocking = async::run_blocking(std::move(forward));
  (void)async::spawn_task(executor, std::move(blocking));
}

boost::asio::awaitable<std::shared_ptr<FileWatchSource>> bootstrap_file_watch_source(
    settings::FileWatchSettings settings, std::shared_ptr<JobRepository> jobs, JobEventSender sender) {
  auto source = std::make_shared<FileWatchSource>(std::make_shared<FileWatchRoutes>());
  // Static routes from settings come first, then those of reactive jobs with a FileWatch trigger;
  // a repository failure is logged and leaves only the static ones.
  std::vector<FileWatchRoute> candidates = settings.routes;
  if (settings.load_routes_from_db) {
    std::optional<std::string> failure;
    try {
      auto listed = co_await jobs->list_reactive();
      for (auto& job : listed) {
        if (const auto* fw = job.trigger.get_if<Trigger::FileWatch>()) {
          candidates.push_back(FileWatchRoute{job.id, fw->path});
        }
      }
    } catch (const RepositoryError& e) {
      failure = e.display();
    }
    if (failure) {
      log::warn(kBridgeTarget, "serve: file_watch list_reactive failed; only static routes will be registered",
                {{"error", *failure}});
    }
  }
  std::vector<FileWatchRoute> seen;
  uint64_t added = 0;
  // A candidate is skipped when an earlier one has the same job id and a path equal by components,
  // so "/a/b" and "/a//b/" for one job register once, while the same path for different jobs
  // stays.
  for (auto& route : candidates) {
    bool repeated = false;
    for (const auto& s : seen) {
      if (s.job_id == route.job_id && same_path(s.path, route.path)) repeated = true;
    }
    if (repeated) continue;
    seen.push_back(route);
    try {
      source->add_route(route.job_id, route.path);
      ++added;
    } catch (const SourceError& e) {
      log::warn(kBridgeTarget, "serve: file_watch route registration failed",
                {{"job_id", route.job_id}, {"path", route.path}, {"error", e.display()}});
    }
  }
  std::optional<std::string> start_failure;
  try {
    co_await source->start(std::move(sender));
  } catch (const SourceError& e) {
    // A start failure is rethrown as a plain Error prefixed "file_watch source start: ", ending
    // the bootstrap without a source.
    start_failure = "file_watch source start: " + e.display();
  }
  if (start_failure) throw types::Error(std::move(*start_failure));
  log::info(kBridgeTarget, "serve: file_watch source started", {{"routes", added}});
  co_return source;
}

}  // namespace kestrune::scheduler
