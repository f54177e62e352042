/*
 * Converts a Timestamp's pair of seconds and nanoseconds to and from Unix counts, calendar fields
 * and RFC 3339 text. Every factory except now ends in from_unix, which keeps nanos below 1e9 and
 * the seconds within years 0001 to 9999. As a result, plus, from_civil and both parsers share one
 * range check. Negative counts and instants before 1970 are split with floor division, so the
 * nanosecond part is never negative. format_rfc3339 and parse_datetime both go through the date
 * library's civil calendar.
 */
#include "types/time.h"

#include <date/date.h>

#include <fmt/format.h>

namespace kestrune::types {

namespace {
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z as Unix seconds.
constexpr int64_t kMinSeconds = -62135596800;
constexpr int64_t kMaxSeconds = 253402300799;
}  // namespace

Timestamp Timestamp::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // C++ division truncates toward zero, so an instant before the epoch needs the borrow below. For
  // example, -1.5 s first gives s = -1 and n = -500000000, which becomes s = -2 and n = 500000000.
  int64_t s = ns / 1000000000;
  int64_t n = ns % 1000000000;
  if (n < 0) {
    n += 1000000000;
    --s;
  }
  return Timestamp(s, static_cast<uint32_t>(n));
}

// A nanosecond value of 1000000000 or more is refused here rather than carried into the seconds.
std::optional<Timestamp> Timestamp::from_unix(int64_t seconds, uint32_t nanos) {
  if (nanos >= 1000000000 || seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  return Timestamp(seconds, nanos);
}

std::optional<Timestamp> Timestamp::from_unix_millis(int64_t millis) {
  // For -1 ms, truncation gives s = 0 and m = -1. The borrow turns this into s = -1 and m = 999,
  // so nanos is 999000000 before the range check.
  int64_t s = millis / 1000;
  int64_t m = millis % 1000;
  if (m < 0) {
    m += 1000;
    --s;
  }
  return from_unix(s, static_cast<uint32_t>(m * 1000000));
}

std::optional<Timestamp> Timestamp::from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                               unsigned minute, unsigned second, uint32_t nanos) {
  date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  // ymd.ok() checks the day against the month's length, leap years included, so 2023-02-29 gives
  // nullopt. A second of 60 is refused, so leap seconds cannot be written.
  if (year < 1 || year > 9999 || !ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // The day count is relative to 1970-01-01 and is negative before it. For example, 1970-01-02
  // gives 1, so 01:00:00 on that day is 86400 + 3600 = 90000 seconds.
  int64_t days = date::sys_days(ymd).time_since_epoch().count();
  return from_unix(days * 86400 + hour * 3600 + minute * 60 + second, nanos);
}

std::optional<Timestamp> Timestamp::plus(std::chrono::nanoseconds d) const {
  // The duration is split into whole seconds and a remainder that has the sign of d, and the
  // current nanos is added. One carry or borrow then brings n back into [0, 1e9). For example, 0.3
  // s plus -0.5 s gives n = -200000000, so n becomes 800000000 and s becomes -1. Since s stays
  // within about ±9.2e9, seconds_ + s cannot overflow before from_unix checks the range.
  int64_t total = d.count();
  int64_t s = total / 1000000000;
  int64_t n = total % 1000000000 + nanos_;
  if (n < 0) {
    n += 1000000000;
    --s;
  } else if (n >= 1000000000) {
    n -= 1000000000;
    ++s;
  }
  return from_unix(seconds_ + s, static_cast<uint32_t>(n));
}

std::chrono::nanoseconds Timestamp::since(const Timestamp& other) const {
  // The difference is computed in 128 bits because a span across the whole year range (about
  // 3.2e11 s times 1e9) does not fit in int64. Instants more than about 292 years apart give
  // INT64_MAX or INT64_MIN nanoseconds.
  __int128 diff = (static_cast<__int128>(seconds_) - other.seconds_) * 1000000000 +
                  (static_cast<int64_t>(nanos_) - static_cast<int64_t>(other.nanos_));
  constexpr __int128 kMax = INT64_MAX, kMin = INT64_MIN;
  if (diff > kMax) diff = kMax;
  if (diff < kMin) diff = kMin;
  return std::chrono::nanoseconds(static_cast<int64_t>(diff));
}

std::string format_rfc3339(const Timestamp& t, FractionDigits digits, UtcSuffix suffix) {
  int64_t secs = t.unix_seconds();
  // Floor division splits the seconds into days and a second of the day. For example, -1 s gives
  // day -1 and rem 86399, which prints as 1969-12-31T23:59:59.
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                rem / 3600, rem / 60 % 60, rem % 60);
  uint32_t n = t.subsec_nanos();
  // Auto picks the shortest exact width. 120000000 ns divides by 1e6 and prints as .120, while
  // 120500000 divides only by 1000 and prints as .120500.
  if (digits == FractionDigits::Auto) {
    digits = n == 0                 ? FractionDigits::None
             : n % 1000000 == 0     ? FractionDigits::Millis
             : n % 1000 == 0        ? FractionDigits::Micros
                                    : FractionDigits::Nanos;
  }
  // An explicit width cuts digits off and does not round, so 999999999 ns with Millis prints as
  // .999.
  switch (digits) {
    case FractionDigits::Millis: out += fmt::format(".{:03}", n / 1000000); break;
    case FractionDigits::Micros: out += fmt::format(".{:06}", n / 1000); break;
    case FractionDigits::Nanos: out += fmt::format(".{:09}", n); break;
    default: break;
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

namespace {

// One reader for both forms. Strict: RFC 3339 (seconds and zone required,
// at most 9 fraction digits). Lenient: also a bare date, minutes without
// seconds, no zone (UTC) and longer fractions (cut to nanoseconds).
std::optional<Timestamp> parse_datetime(std::string_view s, bool lenient) {
  size_t i = 0;
  // Reads exactly "width" decimal digits at i. It advances i only when all of them are digits.
  auto num = [&](size_t width, unsigned& v) {
    if (i + width > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < width; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += width;
    return true;
  };
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  unsigned year, month, day, hour = 0, minute = 0, second = 0;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day)) return std::nullopt;
  // In lenient mode a bare date reads as midnight UTC.
  if (lenient && i == s.size()) return Timestamp::from_civil(static_cast<int>(year), month, day, 0, 0, 0);
  // Lowercase 't' is accepted only in strict mode. Lenient mode takes 'T' or a blank.
  if (!(lit('T') || lit(' ') || (!lenient && lit('t')))) return std::nullopt;
  if (!num(2, hour) || !lit(':') || !num(2, minute)) return std::nullopt;
  uint32_t nanos = 0;
  bool has_seconds = lit(':');
  if (!has_seconds && !lenient) return std::nullopt;
  if (has_seconds) {
    if (!num(2, second)) return std::nullopt;
    if (lit('.')) {
      size_t start = i;
      // Each fraction digit takes the next lower power of ten. So ".5" adds 5 * 1e8 = 500000000
      // ns, and ".123" gives 123000000.
      uint32_t scale = 100000000;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the ninth are consumed and dropped in lenient mode, without rounding. In
        // strict mode they make the whole text fail.
        if (i - start >= 9) {
          if (!lenient) return std::nullopt;
        } else {
          nanos += static_cast<uint32_t>(s[i] - '0') * scale;
          scale /= 10;
        }
        ++i;
      }
      // A dot with no digit after it fails in both modes.
      if (i == start) return std::nullopt;
    }
  }
  int64_t offset = 0;
  // 'Z' or 'z' leaves the offset at 0.
  if (lit('Z') || lit('z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    unsigned oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return std::nullopt;
    // The offset is local time minus UTC, so it is subtracted below. For example, 12:00+02:00
    // becomes 10:00Z.
    offset = sign * static_cast<int64_t>(oh * 3600 + om * 60);
  } else if (!lenient) {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The calendar check runs on the local fields, so 2024-02-30 fails whatever the offset. Shifting
  // by the offset can cross a day or year boundary. For example, 0001-01-01T00:00:00+01:00 lands
  // before year 1, and from_unix refuses it.
  auto local = Timestamp::from_civil(static_cast<int>(year), month, day, hour, minute, second, nanos);
  if (!local) return std::nullopt;
  return Timestamp::from_unix(local->unix_seconds() - offset, nanos);
}

}  // namespace

std::optional<Timestamp> parse_rfc3339(std::string_view s) { return parse_datetime(s, false); }

std::optional<Timestamp> parse_datetime_lenient(std::string_view s) { return parse_datetime(s, true); }

}  // namespace kestrune::types
