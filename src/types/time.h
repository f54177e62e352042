// Wall-clock instants for the years 0001 to 9999 with nanosecond precision,
// and their RFC 3339 text forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::types {

class Timestamp {
 public:
  constexpr Timestamp() = default;

  static Timestamp now();
  // Seconds and nanoseconds since 1970-01-01T00:00:00Z; nanos < 1e9.
  static std::optional<Timestamp> from_unix(int64_t seconds, uint32_t nanos = 0);
  static std::optional<Timestamp> from_unix_millis(int64_t millis);
  // Calendar fields in UTC; nullopt when they name no valid instant.
  static std::optional<Timestamp> from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                             unsigned minute, unsigned second, uint32_t nanos = 0);

  int64_t unix_seconds() const { return seconds_; }
  uint32_t subsec_nanos() const { return nanos_; }
  int64_t unix_millis() const { return seconds_ * 1000 + nanos_ / 1000000; }

  // nullopt when the result leaves the years 0001..9999.
  std::optional<Timestamp> plus(std::chrono::nanoseconds d) const;
  // this - other, saturating at the nanoseconds range.
  std::chrono::nanoseconds since(const Timestamp& other) const;

  auto operator<=>(const Timestamp&) const = default;

 private:
  constexpr Timestamp(int64_t s, uint32_t n) : seconds_(s), nanos_(n) {}
  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

enum class FractionDigits {
  Auto,  // none, 3, 6 or 9 digits: the fewest that keep the value exact
  None,
  Millis,
  Micros,
  Nanos,
};

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// "YYYY-MM-DDTHH:MM:SS[.fff]Z"
std::string format_rfc3339(const Timestamp& t, FractionDigits digits = FractionDigits::None,
                           UtcSuffix suffix = UtcSuffix::Z);

// Accepts "T" or "t" or " " between date and time, an optional fraction of
// 1-9 digits, and "Z", "z" or a numeric offset ±HH:MM.
std::optional<Timestamp> parse_rfc3339(std::string_view s);

// RFC 3339 and SQLite's date-time texts: "YYYY-MM-DD", or date and time
// joined by "T" or a blank, seconds optional, fraction of any length (cut
// to nanoseconds), "Z"/"z" or ±HH:MM optional (none means UTC).
std::optional<Timestamp> parse_datetime_lenient(std::string_view s);

}  // namespace kestrune::types
