// The watchers the /v1/watchers routes show and control, behind one
// interface. The server installs EmptyWatcherStore, which knows none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::api {

enum class WatcherSourceType { Schedule, Webhook, Manual, Other };
enum class WatcherStatus { Running, Paused, Error };

// "schedule", "webhook", "manual", "other".
std::string_view to_string(WatcherSourceType type);
// "running", "paused", "error".
std::string_view to_string(WatcherStatus status);

// One item of the watcher list.
struct WatcherSummary {
  std::string id;
  std::string name;
  WatcherSourceType source_type = WatcherSourceType::Other;
  std::optional<types::Timestamp> last_fired_at;
  WatcherStatus status = WatcherStatus::Running;
  std::optional<std::string> schedule;
  bool operator==(const WatcherSummary&) const = default;
};

// {"id","name","source_type","last_fired_at","status","schedule"}: an
// absent time is null ("Z" time otherwise), an absent schedule is left out.
types::Json watcher_summary_json(const WatcherSummary& summary);

// Display texts: "watcher not found: <id>" (NotFound), "watcher backend:
// <text>" (Backend).
class WatcherError : public types::Error {
 public:
  enum class Kind { NotFound, Backend };
  static WatcherError not_found(std::string id);
  static WatcherError backend(std::string text);
  Kind kind() const noexcept { return kind_; }
  // The id (NotFound) or the backend's text (Backend).
  const std::string& payload() const noexcept { return payload_; }
  types::Diag diagnostic() const override;

 private:
  WatcherError(Kind kind, std::string payload, std::string display);
  Kind kind_;
  std::string payload_;
};

// Shared by every request; implementations are thread-safe. Failures are
// WatcherError.
class WatcherStore {
 public:
  virtual ~WatcherStore() = default;
  // The watchers of a session, in the store's order.
  virtual asio::awaitable<std::vector<WatcherSummary>> list_watchers(std::string session_id) = 0;
  virtual asio::awaitable<void> pause_watcher(std::string id) = 0;
  virtual asio::awaitable<void> resume_watcher(std::string id) = 0;
};

// No watchers: an empty list whatever the session; pausing or resuming any
// id is NotFound carrying it.
class EmptyWatcherStore final : public WatcherStore {
 public:
  asio::awaitable<std::vector<WatcherSummary>> list_watchers(std::string session_id) override;
  asio::awaitable<void> pause_watcher(std::string id) override;
  asio::awaitable<void> resume_watcher(std::string id) override;
};

}  // namespace kestrune::api
