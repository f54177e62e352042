/*
 * Turns watcher values into their API text and JSON, builds the error the watcher store throws,
 * and supplies the empty store. The to_string functions feed watcher_summary_json. WatcherError
 * keeps its kind and payload apart from its display text, so diagnostic() can report them as a
 * structured tuple.
 */
#include "api/services/watchers.h"

namespace kestrune::api {

std::string_view to_string(WatcherSourceType type) {
  switch (type) {
    case WatcherSourceType::Schedule: return "schedule";
    case WatcherSourceType::Webhook: return "webhook";
    case WatcherSourceType::Manual: return "manual";
    case WatcherSourceType::Other: return "other";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer; it
  // then reads as "other".
  return "other";
}

std::string_view to_string(WatcherStatus status) {
  switch (status) {
    case WatcherStatus::Running: return "running";
    case WatcherStatus::Paused: return "paused";
    case WatcherStatus::Error: return "error";
  }
  // The same fallback for an out-of-range status, which then reads as "error".
  return "error";
}

types::Json watcher_summary_json(const WatcherSummary& summary) {
  types::Json out = types::Json::object();
  out["id"] = summary.id;
  out["name"] = summary.name;
  out["source_type"] = std::string(to_string(summary.source_type));
  // The key is always written, so a watcher that never fired shows null rather than a missing
  // field.
  out["last_fired_at"] =
      summary.last_fired_at
          ? types::Json(types::format_rfc3339(*summary.last_fired_at, types::FractionDigits::Auto))
          : types::Json(nullptr);
  out["status"] = std::string(to_string(summary.status));
  if (summary.schedule) out["schedule"] = *summary.schedule;
  return out;
}

WatcherError::WatcherError(Kind kind, std::string payload, std::string display)
    : types::Error(std::move(display)), kind_(kind), payload_(std::move(payload)) {}

WatcherError WatcherError::not_found(std::string id) {
  std::string display = "watcher not found: " + id;
  return WatcherError(Kind::NotFound, std::move(id), std::move(display));
}

WatcherError WatcherError::backend(std::string text) {
  std::string display = "watcher backend: " + text;
  return WatcherError(Kind::Backend, std::move(text), std::move(display));
}

types::Diag WatcherError::diagnostic() const {
  return types::Diag::tuple(kind_ == Kind::NotFound ? "NotFound" : "Backend", {types::Diag::text(payload_)});
}

asio::awaitable<std::vector<WatcherSummary>> EmptyWatcherStore::list_watchers(std::string) {
  co_return std::vector<WatcherSummary>{};
}

asio::awaitable<void> EmptyWatcherStore::pause_watcher(std::string id) {
  // The co_return makes this body a coroutine, so the throw happens when the caller awaits the
  // result, not at the call.
  throw WatcherError::not_found(std::move(id));
  co_return;
}

asio::awaitable<void> EmptyWatcherStore::resume_watcher(std::string id) {
  throw WatcherError::not_found(std::move(id));
  co_return;
}

}  // namespace kestrune::api
