// The deduplication cache of pack watches on a test clock: keys by spec id
// and canonical row, the 24-hour life from insertion, and eviction of the
// oldest key when full.
#include <gtest/gtest.h>

#include "types/json.h"
#include "watch/dedup.h"

using kestrune::types::Json;
using kestrune::types::parse_json;
using kestrune::watch::WatchDedup;

namespace {

struct TestClock {
  std::chrono::steady_clock::time_point now{};
  WatchDedup::Clock fn() {
    return [this] { return now; };
  }
};

TEST(WatchDedup, KeysAreSpecAndCanonicalRow) {
  TestClock clock;
  WatchDedup d(clock.fn());
  d.mark_seen("w1", parse_json(R"({"a":1,"b":{"y":2,"x":1}})"));
  EXPECT_TRUE(d.is_seen("w1", parse_json(R"({"b":{"y":2,"x":1},"a":1})")));
  EXPECT_FALSE(d.is_seen("w1", parse_json(R"({"a":1,"b":{"x":1,"y":2}})")));  // nested order counts
  EXPECT_FALSE(d.is_seen("w2", parse_json(R"({"a":1,"b":{"y":2,"x":1}})")));
}

TEST(WatchDedup, AKeyLivesOneDayFromItsInsertion) {
  TestClock clock;
  WatchDedup d(clock.fn());
  Json row = parse_json(R"({"id":7})");
  d.mark_seen("w", row);
  clock.now += std::chrono::hours(23);
  EXPECT_TRUE(d.is_seen("w", row));  // a look-up does not extend the life
  clock.now += std::chrono::hours(1);
  EXPECT_FALSE(d.is_seen("w", row));
  EXPECT_EQ(d.size(), 0u);
  d.mark_seen("w", row);
  clock.now += std::chrono::hours(23);
  EXPECT_TRUE(d.is_seen("w", row));
}

TEST(WatchDedup, WhenFullTheOldestKeyGoes) {
  TestClock clock;
  WatchDedup d(clock.fn(), 3);
  for (int i = 0; i < 3; ++i) {
    d.mark_seen("w", Json{{"i", i}});
    clock.now += std::chrono::seconds(1);
  }
  d.mark_seen("w", Json{{"i", 0}});  // marked again: now the newest
  d.mark_seen("w", Json{{"i", 3}});
  EXPECT_EQ(d.size(), 3u);
  EXPECT_FALSE(d.is_seen("w", Json{{"i", 1}}));
  for (int i : {0, 2, 3}) EXPECT_TRUE(d.is_seen("w", Json{{"i", i}})) << i;

  WatchDedup full(clock.fn());
  for (int i = 0; i < 10'001; ++i) full.mark_seen("w", Json{{"i", i}});
  EXPECT_EQ(full.size(), WatchDedup::kCapacity);
  EXPECT_FALSE(full.is_seen("w", Json{{"i", 0}}));
  EXPECT_TRUE(full.is_seen("w", Json{{"i", 10'000}}));
}

}  // namespace
