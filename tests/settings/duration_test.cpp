/*
 * Pins the duration grammar: which texts parse_duration accepts and the whole seconds and
 * nanoseconds it yields, which texts it refuses, that format_duration's output parses back to the
 * same value, and how to_chrono saturates.
 */
#include <gtest/gtest.h>

#include "settings/duration.h"

using namespace kestrune::settings;

namespace {

// Nanoseconds per second, for building expected chrono counts.
constexpr uint64_t kNs = 1'000'000'000;

}  // namespace

TEST(DurationParse, AcceptedForms) {
  struct Case {
    const char* text;
    uint64_t seconds;
    uint32_t nanos;
  } cases[] = {
      {"0", 0, 0},
      {"  0 ", 0, 0},
      {"0s", 0, 0},
      {"90s", 90, 0},
      {"15m", 900, 0},
      {"1h 30m", 5400, 0},
      {"1h30m", 5400, 0},
      {"1 h  30 m", 5400, 0},
      {" 45m ", 2700, 0},
      {"2days", 172800, 0},
      {"1.5h", 5400, 0},
      {"0.5s", 0, 500'000'000},
      {"1.000000001s", 1, 1},
      {"1.50000000000000000000000000000000000000000h", 5400, 0},
      {"3ns", 0, 3},
      {"2nsec 1nanos", 0, 3},
      {"1us", 0, 1000},
      {"1\xC2\xB5s", 0, 1000},
      {"1usec", 0, 1000},
      {"7ms", 0, 7'000'000},
      {"1msec 1millis", 0, 2'000'000},
      {"1sec 1secs 1second 2seconds", 5, 0},
      {"1min 1mins 1minute 1minutes", 240, 0},
      {"1hr 1hrs 1hour 1hours", 4 * 3600, 0},
      {"1d 1day", 2 * 86400, 0},
      {"1w 1wk 1wks 1week 1weeks", 5 * 604800, 0},
      {"1M", 2'630'016, 0},
      {"1month 1months", 2 * 2'630'016, 0},
      {"1y 1yr 1yrs 1year 1years", 5 * 31'557'600, 0},
      {"0.5y", 15'778'800, 0},
      {"18446744073709551615s", UINT64_MAX, 0},
      {"18446744073709551615s 999999999ns", UINT64_MAX, 999'999'999},
  };
  // Each number needs its own unit, and the parts add up. Fractions scale exactly, so "1.5h" is
  // 5400 s and "0.5y" is half of 31 557 600 s, i.e. 15 778 800 s. A year is 365.25 days and "M" is
  // a month of 2 630 016 s (30.44 days), while lowercase "m" is minutes.
  for (const auto& c : cases) {
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->seconds, c.seconds) << c.text;
    EXPECT_EQ(d->nanos, c.nanos) << c.text;
  }
}

TEST(DurationParse, RefusedForms) {
  const char* cases[] = {
      "",                       // empty
      "   ",                    // blank
      "90",                     // a number needs a unit
      "1h 30",                  // ... every number
      "1.5",                    // fraction without unit
      "h",                      // no number
      "s1",                     // does not begin with a number
      "1x",                     // unknown unit
      "1H",                     // units are case-sensitive
      "1Ms",                    // not a unit
      "1 hour,",                // stray punctuation
      "-1s",                    // no sign
      "+1s",                    // no sign
      "1.s",                    // a point needs a fraction
      ".5s",                    // and an integer part
      "0.5ns",                  // finer than a nanosecond
      "1.0000000001s",          // likewise
      "00",                     // zero without unit is only "0"
      "18446744073709551616s",  // beyond 2^64-1 seconds
      "18446744073709551615s 1s",
      "99999999999999999999999999999999999999999y",
  };
  // The quotes around the text make the blank and whitespace cases visible in a failure.
  for (const char* text : cases) EXPECT_FALSE(parse_duration(text).has_value()) << '"' << text << '"';
}

TEST(DurationFormat, ReadsBackToTheSameDuration) {
  const Duration cases[] = {
      {0, 0}, {90, 0}, {5400, 0}, {86400 + 3600 + 61, 0}, {0, 1}, {3, 250'000'000}, {UINT64_MAX, 999'999'999},
  };
  // Even {UINT64_MAX, 999999999} must format into text that parses back without overflow; whole
  // units are combined as in "1h 30m".
  for (const auto& d : cases) {
    const std::string text = format_duration(d);
    auto back = parse_duration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, d) << text;
  }
  EXPECT_EQ(format_duration({5400, 0}), "1h 30m");
  EXPECT_EQ(format_duration({0, 0}), "0s");
}

TEST(DurationChrono, SaturatesBeyondTheClockRange) {
  EXPECT_EQ(Duration::from_seconds(90).to_chrono().count(), 90 * static_cast<int64_t>(kNs));
  EXPECT_EQ((Duration{UINT64_MAX, 0}).to_chrono(), std::chrono::nanoseconds::max());
  // 9 223 372 036.999999999 s is just above the int64 nanosecond limit of 9 223 372 036.854775807
  // s, so the result clamps to max instead of wrapping.
  EXPECT_EQ((Duration{9'223'372'036, 999'999'999}).to_chrono(), std::chrono::nanoseconds::max());
}
