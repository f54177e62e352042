/*
 * Turns webhook deliveries into job events and defines the source's error type. start parks one
 * sender, register_route builds a route-to-jobs map, and fire copies both under their locks before
 * sending one event per job with no lock held; fire fails until start has run.
 */
#include "scheduler/webhook_source.h"

#include <algorithm>

namespace kestrune::scheduler {

SourceError::SourceError(Kind kind, std::string display, std::string message)
    : types::Error(std::move(display)), kind_(kind), message_(std::move(message)) {}

SourceError SourceError::already_started() { return SourceError(Kind::AlreadyStarted, "source already started", ""); }

SourceError SourceError::backend(std::string text) {
  std::string display = "source backend: " + text;
  return SourceError(Kind::Backend, std::move(display), std::move(text));
}

types::Diag SourceError::diagnostic() const {
  if (kind_ == Kind::AlreadyStarted) return types::Diag::tuple("AlreadyStarted");
  return types::Diag::tuple("Backend", {types::Diag::text(message_)});
}

// Emplaces only into an empty slot; on a second call the lock is released before the given sender
// is reset and AlreadyStarted is thrown, so the parked sender stays in place.
boost::asio::awaitable<void> WebhookSource::start(JobEventSender sender) {
  {
    std::lock_guard lk(sender_mu_);
    if (!sender_) {
      sender_.emplace(std::move(sender));
      co_return;
    }
  }
  sender.reset();
  throw SourceError::already_started();
}

void WebhookSource::register_route(std::string route_id, std::string job_id) {
  std::lock_guard lk(routes_mu_);
  auto& jobs = routes_[std::move(route_id)];
  if (std::find(jobs.begin(), jobs.end(), job_id) == jobs.end()) jobs.push_back(std::move(job_id));
}

// Sender and job list are copied so both locks are dropped before send is awaited; each job id is
// moved out of the copy and the body is copied into every event.
boost::asio::awaitable<uint64_t> WebhookSource::fire(std::string route_id, types::Json body) {
  std::optional<JobEventSender> sender;
  {
    std::lock_guard lk(sender_mu_);
    if (sender_) sender.emplace(*sender_);
  }
  if (!sender) throw SourceError::backend("webhook source not started");
  std::vector<std::string> jobs;
  {
    std::lock_guard lk(routes_mu_);
    if (auto it = routes_.find(route_id); it != routes_.end()) jobs = it->second;
  }
  uint64_t sent = 0;
  for (auto& job_id : jobs) {
    JobEvent event{std::move(job_id), body, types::Timestamp::now()};
    if (!co_await sender->send(std::move(event))) throw SourceError::backend("event receiver dropped");
    ++sent;
  }
  co_return sent;
}

}  // namespace kestrune::scheduler
