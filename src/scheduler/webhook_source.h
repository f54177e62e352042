// Webhook deliveries become job events: one per job registered on the
// delivery's route, with the delivery's body as payload.
//
// Shared (behind a shared_ptr) by the webhook firing service and the job
// creator. The route map and the sender slot each sit behind a short lock
// that is only held to copy; sending waits for room in the channel with no
// lock held. All members may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "scheduler/events.h"

namespace kestrune::scheduler {

class WebhookSource final : public TriggerSource {
 public:
  WebhookSource() = default;

  // Parks the sender. AlreadyStarted (the sender given is dropped, the first
  // one stays) when a sender is already parked.
  boost::asio::awaitable<void> start(JobEventSender sender) override;

  // Appends the job to the route's list (created when missing; exact,
  // case-sensitive ids). A job already on the route is not added again, so
  // a job registered at start-up and created again later still gets one
  // event per delivery. Entries are never removed.
  void register_route(std::string route_id, std::string job_id);

  // Sends one event per registered job, in registration order, waiting while
  // the channel is full, and returns how many were sent (0 for a route with
  // no jobs). Backend "webhook source not started" before start; Backend
  // "event receiver dropped" once the runner is gone (events already sent
  // stay sent).
  boost::asio::awaitable<uint64_t> fire(std::string route_id, types::Json body);

 private:
  std::mutex sender_mu_;
  std::optional<JobEventSender> sender_;  // guarded by sender_mu_
  std::mutex routes_mu_;
  std::unordered_map<std::string, std::vector<std::string>> routes_;  // guarded by routes_mu_
};

}  // namespace kestrune::scheduler
