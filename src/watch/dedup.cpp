/*
 * Remembers which rows a watch has already reported, keyed by the canonical hash of the spec id
 * and the row, for at most `ttl` and at most `capacity` keys. order_ holds the entries oldest
 * first with their insertion times, and index_ maps each key to its place in that list for
 * constant-time removal. Both structures change only under mu_. The clock is read before the lock
 * is taken.
 */
#include "watch/dedup.h"

#include "types/canonical_hash.h"

namespace kestrune::watch {

WatchDedup::WatchDedup(Clock clock, size_t capacity, std::chrono::seconds ttl)
    : clock_(std::move(clock)), capacity_(capacity), ttl_(ttl) {}

void WatchDedup::drop_expired(std::chrono::steady_clock::time_point now) {
  // Insertion times only grow along the list, so expired keys are in front.
  while (!order_.empty() && now - order_.front().inserted >= ttl_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

// Only looks the key up; a hit does not renew its time or position.
bool WatchDedup::is_seen(std::string_view spec_id, const types::Json& row) {
  std::string key = types::canonical_item_hash(spec_id, row);
  auto now = clock_();
  std::lock_guard lk(mu_);
  drop_expired(now);
  return index_.count(key) != 0;
}

void WatchDedup::mark_seen(std::string_view spec_id, const types::Json& row) {
  std::string key = types::canonical_item_hash(spec_id, row);
  auto now = clock_();
  std::lock_guard lk(mu_);
  drop_expired(now);
  // Marking a key again moves it to the back with a new time, so its ttl restarts.
  if (auto it = index_.find(key); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  // With capacity 0 nothing is stored, so is_seen always answers false.
  if (capacity_ == 0) return;
  // Evicts the oldest keys until one slot is free, e.g. with capacity 2 and two keys held, one
  // eviction.
  while (order_.size() >= capacity_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Entry{key, now});
  // std::prev(end) is the entry just appended; list iterators stay valid when other entries are
  // erased.
  index_.emplace(std::move(key), std::prev(order_.end()));
}

size_t WatchDedup::size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

}  // namespace kestrune::watch
