// The duplicate filter of one webhook route: a platform that re-delivers a
// message (same provider, same non-empty event id) within 600 s of its first
// acceptance is answered "duplicate" and gets no second turn.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune::im_gateway {

class EventDedup {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTimeToLive{600};

  // `now` reads the monotonic clock (tests pass their own).
  explicit EventDedup(std::function<Clock::time_point()> now = [] { return Clock::now(); },
                      std::chrono::nanoseconds ttl = kTimeToLive);

  // True when (provider, event_id) was accepted less than the time-to-live
  // ago; otherwise records it (now) and answers false. An empty event id is
  // never recorded and always answers false. Every other call first sweeps
  // out the entries whose age reached the time-to-live (a short-held lock,
  // never across a suspension point).
  bool is_duplicate_event(std::string_view provider, std::string_view event_id);

  // Records each key as accepted now, without the sweep (a filter filled
  // in bulk, as the benchmark does).
  void preload(const std::vector<std::pair<std::string, std::string>>& keys);

  size_t size() const;

 private:
  struct KeyHash {
    size_t operator()(const std::pair<std::string, std::string>& k) const noexcept;
  };
  std::function<Clock::time_point()> now_;
  std::chrono::nanoseconds ttl_;
  mutable std::mutex mu_;
  std::unordered_map<std::pair<std::string, std::string>, Clock::time_point, KeyHash> accepted_;
};

}  // namespace kestrune::im_gateway
