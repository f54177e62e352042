// The deduplication cache of pack watches: which rows a watch has already
// reported. A key is canonical_item_hash(spec_id, row), so two rows that
// differ only in the order of their top-level keys are one row, and watches
// of one id share keys.
//
// At most `capacity` keys, each living `ttl` from its insertion (a look-up
// does not extend it). When full, the oldest key goes (O(1)). Safe for
// concurrent use; is_seen and mark_seen are separate steps. Memory only:
// the cache starts empty with the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "types/json.h"

namespace kestrune::watch {

class WatchDedup {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr size_t kCapacity = 10'000;
  static constexpr std::chrono::seconds kTimeToLive{86'400};

  explicit WatchDedup(Clock clock = std::chrono::steady_clock::now, size_t capacity = kCapacity,
                      std::chrono::seconds ttl = kTimeToLive);

  // Present and not expired.
  bool is_seen(std::string_view spec_id, const types::Json& row);
  // Inserts the row's key (again, with a new life, when it expired).
  void mark_seen(std::string_view spec_id, const types::Json& row);
  size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::chrono::steady_clock::time_point inserted;
  };
  void drop_expired(std::chrono::steady_clock::time_point now);

  Clock clock_;
  size_t capacity_;
  std::chrono::seconds ttl_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace kestrune::watch
