/*
 * Checks the scheduler's trigger timing. `next_fire_after` adds a trigger's period to a given
 * instant, or yields none for event-driven triggers and for sums that leave the supported instant
 * range. `validate` throws a `TriggerError` that carries a kind and a display text, and these
 * tests compare both.
 */
#include "scheduler/timing.h"

#include <gtest/gtest.h>

#include "scheduler/civil_time.h"

namespace kestrune::scheduler {
namespace {

using testing::at;

TEST(TriggerTiming, AdditionsKeepTheFractionAndStopAtTheLimits) {
  // The half-second fraction shows that additions move whole seconds and keep the nanoseconds:
  // 10:00:00.5 plus 60 s is 10:01:00.5.
  const auto ten = at(2024, 5, 1, 10, 0, 0, 500000000);
  EXPECT_EQ(next_fire_after(Trigger::Interval{60}, ten), at(2024, 5, 1, 10, 1, 0, 500000000));
  // A zero interval is not refused here; it returns the same instant, although `validate` rejects
  // it.
  EXPECT_EQ(next_fire_after(Trigger::Interval{0}, ten), ten);
  // A proactive trigger fires on its own interval and its prompt plays no part: 10:00:00.5 plus
  // 300 s is 10:05:00.5.
  EXPECT_EQ(next_fire_after(Trigger::Proactive{"ignored", 300}, ten), at(2024, 5, 1, 10, 5, 0, 500000000));
  // The largest supported duration leaves the instant range: none, no crash.
  EXPECT_EQ(next_fire_after(Trigger::Interval{kMaxTriggerIntervalSecs}, ten), std::nullopt);
  EXPECT_EQ(next_fire_after(Trigger::Interval{kMaxTriggerIntervalSecs + 1}, ten), std::nullopt);
  EXPECT_EQ(next_fire_after(Trigger::Interval{UINT64_MAX}, ten), std::nullopt);
  EXPECT_EQ(next_fire_after(Trigger::Proactive{"p", UINT64_MAX}, ten), std::nullopt);
  // 23:59:59 plus one second would be the first instant of year 10000, which lies past the range.
  EXPECT_EQ(next_fire_after(Trigger::Interval{1}, at(9999, 12, 31, 23, 59, 59)), std::nullopt);
  // Ending exactly on 23:59:59.999999999 is still in range, so that is the last instant a sum may
  // reach.
  EXPECT_EQ(next_fire_after(Trigger::Interval{1}, at(9999, 12, 31, 23, 59, 58, 999999999)),
            at(9999, 12, 31, 23, 59, 59, 999999999));

  // File, webhook, git and database triggers fire on events, not on a clock, so they have no next
  // time.
  for (const Trigger& t : {Trigger(Trigger::FileWatch{"/x"}), Trigger(Trigger::Webhook{"r"}),
                           Trigger(Trigger::GitPush{"u", "b"}), Trigger(Trigger::DbPoll{"SELECT 1"})}) {
    EXPECT_EQ(next_fire_after(t, ten), std::nullopt) << t.wire_name();
  }
}

TEST(TriggerTiming, ValidateReportsTheFirstBrokenRule) {
  struct Case {
    Trigger trigger;
    std::optional<TriggerError::Kind> kind;
    const char* message;
  };
  using K = TriggerError::Kind;
  // `validate` checks only emptiness and zero. A blank route, a missing file, an empty branch and
  // the largest interval all pass. For Proactive{"", 0} the empty prompt is reported, not the zero
  // interval, so the prompt is checked first.
  const std::vector<Case> cases = {
      {Trigger::Cron{"0 0 8 * * *"}, std::nullopt, ""},
      {Trigger::Interval{0}, K::InvalidInterval, "interval must be > 0 seconds"},
      {Trigger::Interval{UINT64_MAX}, std::nullopt, ""},
      {Trigger::FileWatch{""}, K::EmptyFileWatchPath, "file watch path must be non-empty"},
      {Trigger::FileWatch{"/does/not/exist"}, std::nullopt, ""},
      {Trigger::Webhook{""}, K::EmptyWebhookRoute, "webhook route_id must be non-empty"},
      {Trigger::Webhook{"   "}, std::nullopt, ""},
      {Trigger::GitPush{"", "main"}, K::EmptyGitRepoUrl, "git repo_url must be non-empty"},
      {Trigger::GitPush{"https://g/r.git", ""}, std::nullopt, ""},
      {Trigger::DbPoll{""}, K::EmptyDbPollQuery, "db poll query must be non-empty"},
      {Trigger::Proactive{"", 0}, K::EmptyCheckPrompt, "proactive check prompt must be non-empty"},
      {Trigger::Proactive{"disk?", 0}, K::InvalidProactiveInterval, "proactive interval must be > 0 seconds"},
      {Trigger::Proactive{"disk?", 1}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    if (!c.kind) {
      EXPECT_NO_THROW(validate(c.trigger)) << c.trigger.wire_name();
      continue;
    }
    // Only a `TriggerError` is caught; any other exception escapes and fails the test.
    try {
      validate(c.trigger);
      ADD_FAILURE() << c.message << " not reported";
    } catch (const TriggerError& e) {
      EXPECT_EQ(e.kind(), *c.kind);
      EXPECT_EQ(e.display(), c.message);
    }
  }
}

}  // namespace
}  // namespace kestrune::scheduler
