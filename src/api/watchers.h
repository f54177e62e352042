// The watchers the /v1/watchers routes show and control, behind one
// interface. The server installs EmptyWatcherStore, which knows none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "types/error.h"
#include "types/json.h"

namespace kestrune::api {

// One item of the watcher list.
struct WatcherSummary {
  std::string id;
  std::string name;
  std::string source_type;
  std::optional<std::string> last_fired_at;  // RFC 3339, "Z"
  std::string status;
};

// {"id","name","source_type","last_fired_at","status"}; an absent time is null.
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
  virtual asio::awaitable<std::vector<WatcherSummary>> list_watchers() = 0;
  virtual asio::awaitable<void> pause_watcher(std::string id) = 0;
  virtual asio::awaitable<void> resume_watcher(std::string id) = 0;
};

// No watchers: an empty list; pausing or resuming any id is NotFound.
class EmptyWatcherStore final : public WatcherStore {
 public:
  asio::awaitable<std::vector<WatcherSummary>> list_watchers() override;
  asio::awaitable<void> pause_watcher(std::string id) override;
  asio::awaitable<void> resume_watcher(std::string id) override;
};

}  // namespace kestrune::api
