/*
 * Remembers each accepted (provider, event id) pair with its time of acceptance, under one mutex,
 * and forgets each pair once its age reaches the time-to-live.
 */
#include "im_gateway/dedup.h"

namespace kestrune::im_gateway {

EventDedup::EventDedup(std::function<Clock::time_point()> now, std::chrono::nanoseconds ttl)
    : now_(std::move(now)), ttl_(ttl) {}

size_t EventDedup::KeyHash::operator()(const std::pair<std::string, std::string>& k) const noexcept {
  size_t h = std::hash<std::string>{}(k.first);
  // Mixes the second hash with shifted copies of the first, so a pair and its swap do not simply
  // hash alike.
  return h ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool EventDedup::is_duplicate_event(std::string_view provider, std::string_view event_id) {
  if (event_id.empty()) return false;
  const Clock::time_point now = now_();
  std::pair<std::string, std::string> key{std::string(provider), std::string(event_id)};
  std::lock_guard lk(mu_);
  for (auto it = accepted_.begin(); it != accepted_.end();) {
    // A recorded time later than now, which a supplied now function can produce, counts as age
    // zero, so the entry stays.
    auto age = it->second > now ? Clock::duration::zero() : now - it->second;
    // An age equal to the time-to-live already expires: with 600 s, an id accepted at 0 is a
    // duplicate at 599 s and new again at 600 s.
    if (age >= ttl_) {
      it = accepted_.erase(it);
    } else {
      ++it;
    }
  }
  if (accepted_.contains(key)) return true;
  accepted_.emplace(std::move(key), now);
  return false;
}

void EventDedup::preload(const std::vector<std::pair<std::string, std::string>>& keys) {
  const Clock::time_point now = now_();
  std::lock_guard lk(mu_);
  accepted_.reserve(accepted_.size() + keys.size());
  // emplace leaves a key that is already present untouched, keeping its earlier acceptance time.
  for (const auto& key : keys) accepted_.emplace(key, now);
}

size_t EventDedup::size() const {
  std::lock_guard lk(mu_);
  return accepted_.size();
}

}  // namespace kestrune::im_gateway
