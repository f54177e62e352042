// Human-readable durations ("90s", "1h 30m", "1.5h", "2days"), as owners
// write them in the configuration.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::settings {

// Whole seconds plus nanoseconds (always below 1e9). Wider than
// std::chrono::nanoseconds: the parser accepts up to 2^64-1 seconds.
struct Duration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;

  static Duration from_seconds(uint64_t s) { return Duration{s, 0}; }
  // nullopt when the total does not fit.
  static std::optional<Duration> from_total_nanos(unsigned __int128 total);

  // Saturates at std::chrono::nanoseconds::max() (about 292 years); callers
  // that add a duration to a clock must still check the sum.
  std::chrono::nanoseconds to_chrono() const;

  auto operator<=>(const Duration&) const = default;
};

// Reads a duration:
//   * the text "0" alone is zero;
//   * otherwise one or more terms, each a decimal number (digits, optionally
//     "." and a fraction) followed by a unit, with or without blanks between
//     number and unit and between terms; the terms are added up;
//   * units (case-sensitive): ns nsec nanos | us µs usec | ms msec millis |
//     s sec secs second seconds | m min mins minute minutes |
//     h hr hrs hour hours | d day days | w wk wks week weeks |
//     M month months (30.44 days) | y yr yrs year years (365.25 days);
//   * a fraction must come to a whole number of nanoseconds ("1.5h" does).
// Returns nullopt for a number without a unit, an unknown unit, empty or
// blank text, a fraction finer than a nanosecond, or a total that overflows.
std::optional<Duration> parse_duration(std::string_view text);

// The form parse_duration reads back to the same value: terms from days down
// to nanoseconds, zero terms left out, separated by one blank ("1d 2h 3m",
// "1h 30m", "250ms"); zero is "0s".
std::string format_duration(Duration d);

}  // namespace kestrune::settings
