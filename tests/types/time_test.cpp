/*
 * Pins RFC 3339 output and input of Timestamp. Output takes fraction-digit and UTC-suffix options.
 * Input accepts offsets, a lowercase z and a space separator. The tests also cover the year range
 * 1 to 9999, malformed texts, and nanosecond-exact arithmetic that returns an empty optional past
 * the range.
 */
#include <gtest/gtest.h>

#include "types/time.h"

using namespace kestrune::types;

TEST(Timestamp, FormatsAndParses) {
  auto t = *Timestamp::from_civil(2026, 12, 13, 9, 30, 0, 120000000);
  EXPECT_EQ(format_rfc3339(t), "2026-12-13T09:30:00Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::Auto), "2026-12-13T09:30:00.120Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::Micros, UtcSuffix::PlusZero), "2026-12-13T09:30:00.120000+00:00");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::Nanos), "2026-12-13T09:30:00.120000000Z");
  EXPECT_EQ(parse_rfc3339("2026-12-13T09:30:00.12Z"), t);
  // 11:30 at +02:00 is 09:30 UTC, so the offset is taken off before comparing with t.
  EXPECT_EQ(parse_rfc3339("2026-12-13T11:30:00.12+02:00"), t);
  EXPECT_EQ(parse_rfc3339("2026-12-13 09:30:00.120000000z"), t);
}

TEST(Timestamp, CoversYearsOneToNineThousand) {
  auto lo = *Timestamp::from_civil(1, 1, 1, 0, 0, 0);
  auto hi = *Timestamp::from_civil(9999, 12, 31, 23, 59, 59, 999999999);
  EXPECT_EQ(format_rfc3339(lo), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(hi, FractionDigits::Auto), "9999-12-31T23:59:59.999999999Z");
  EXPECT_FALSE(hi.plus(std::chrono::nanoseconds(1)).has_value());
  EXPECT_FALSE(Timestamp::from_civil(2026, 2, 29, 0, 0, 0).has_value());
  EXPECT_TRUE(Timestamp::from_civil(2024, 2, 29, 0, 0, 0).has_value());
  auto before_epoch = *parse_rfc3339("1969-12-31T23:59:59.5Z");
  // Half a second before the epoch gives -1 whole seconds but -500 millis, so unix_seconds rounds
  // toward negative infinity, not toward zero.
  EXPECT_EQ(before_epoch.unix_seconds(), -1);
  EXPECT_EQ(before_epoch.unix_millis(), -500);
}

TEST(Timestamp, RejectsMalformed) {
  for (auto bad : {"2026-12-13", "2026-12-13T09:30:00", "2026-13-01T00:00:00Z", "2026-12-13T09:30:00.Z",
                   "2026-12-13T09:30:00.1234567890Z", "2026-12-13T24:00:00Z", "x"}) {
    // The bad texts lack a zone, have month 13 or hour 24, have an empty or ten-digit fraction, or
    // are no timestamp at all.
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(Timestamp, ArithmeticAndOrdering) {
  auto a = *parse_rfc3339("2026-12-13T09:29:59.999Z");
  auto b = *a.plus(std::chrono::milliseconds(2));
  EXPECT_EQ(format_rfc3339(b, FractionDigits::Millis), "2026-12-13T09:30:00.001Z");
  EXPECT_LT(a, b);
  EXPECT_EQ(b.since(a), std::chrono::milliseconds(2));
  auto c = *b.plus(std::chrono::milliseconds(-2));
  EXPECT_EQ(c, a);
}
