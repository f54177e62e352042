/*
 * Parses cron expressions into one bit mask per field and searches the masks for matching UTC
 * seconds. parse splits the text on blanks and tabs, reads each part with parse_field under the
 * FieldSpec of its position, and packs it with to_bits so that bit v means value v; years go into
 * a bitset offset by kCronFirstYear instead. matches and next_after split Unix seconds into civil
 * fields with civil_from_unix and test them against the masks, and next_after builds its result
 * with Timestamp::from_civil.
 */
#include "scheduler/cron.h"

#include <array>
#include <bit>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace kestrune::scheduler {

CronParseError::CronParseError(std::string message) : types::Error(std::move(message)) {}

types::Diag CronParseError::diagnostic() const {
  return types::Diag::tuple("CronParseError", {types::Diag::text(display())});
}

namespace {

// Order matters: parse_value maps index i to min + i, so JAN is 1 and, since the weekday field
// starts at 1, SUN is 1 and SAT is 7.
constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct FieldSpec {
  std::string_view name;
  unsigned min;
  unsigned max;
  const std::string_view* names;  // names[i] stands for min + i
  size_t name_count;
  bool question_mark;  // `?` allowed as `*`
};

// Indexed by position in parse: entry k describes the k-th blank-separated part. Only the two day
// fields accept `?`, and only month and weekday accept names.
constexpr FieldSpec kFields[] = {
    {"second", 0, 59, nullptr, 0, false},
    {"minute", 0, 59, nullptr, 0, false},
    {"hour", 0, 23, nullptr, 0, false},
    {"day of month", 1, 31, nullptr, 0, true},
    {"month", 1, 12, kMonthNames.data(), kMonthNames.size(), false},
    {"day of week", 1, 7, kWeekdayNames.data(), kWeekdayNames.size(), true},
    {"year", kCronFirstYear, kCronLastYear, nullptr, 0, false},
};

[[noreturn]] void fail_field(const FieldSpec& f, std::string detail) {
  throw CronParseError(fmt::format("{} field: {}", f.name, detail));
}

// Digits are read into a 64-bit value before the range check, so even a long number is reported as
// out of range. A token such as `5x` is invalid because from_chars stops before its end.
unsigned parse_value(const FieldSpec& f, std::string_view token, std::string_view item) {
  if (token.empty()) fail_field(f, fmt::format("invalid value `{}`", item));
  if (token[0] >= '0' && token[0] <= '9') {
    uint64_t v = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec == std::errc::result_out_of_range && r.ptr == token.data() + token.size()) {
      fail_field(f, fmt::format("value {} out of range {}-{}", token, f.min, f.max));
    }
    if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
      fail_field(f, fmt::format("invalid value `{}`", item));
    }
    if (v < f.min || v > f.max) fail_field(f, fmt::format("value {} out of range {}-{}", v, f.min, f.max));
    return static_cast<unsigned>(v);
  }
  // Names match only at exactly three characters, and lowercase ASCII letters are folded first, so
  // `jan`, `Jan` and `JAN` all give 1. Fields without names have name_count 0 and fall through to
  // the error.
  if (token.size() == 3) {
    for (size_t i = 0; i < f.name_count; ++i) {
      bool same = true;
      for (size_t k = 0; k < 3; ++k) {
        char c = token[k];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != f.names[i][k]) same = false;
      }
      if (same) return f.min + static_cast<unsigned>(i);
    }
  }
  fail_field(f, fmt::format("invalid value `{}`", item));
}

unsigned parse_step(const FieldSpec& f, std::string_view token, std::string_view item) {
  uint64_t v = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  if (token.empty() || r.ec != std::errc() || r.ptr != token.data() + token.size()) {
    fail_field(f, fmt::format("invalid step in `{}`", item));
  }
  if (v == 0) fail_field(f, fmt::format("step 0 in `{}`", item));
  return v > f.max ? f.max + 1 : static_cast<unsigned>(v);
}

// The allowed values of one field, as bits offset by the field's minimum.
std::vector<bool> parse_field(const FieldSpec& f, std::string_view text) {
  // Slot v - min stands for value v, so day of month has 31 slots and slot 0 means day 1. Every
  // item sets at least its low value; an empty item, as in `1,,2`, fails in parse_value.
  std::vector<bool> allowed(f.max - f.min + 1, false);
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view range = item;
    unsigned step = 1;
    bool stepped = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      step = parse_step(f, item.substr(slash + 1), item);
      stepped = true;
    }
    unsigned lo, hi;
    if (range == "*" || (f.question_mark && range == "?")) {
      lo = f.min;
      hi = f.max;
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      lo = parse_value(f, range.substr(0, dash), item);
      hi = parse_value(f, range.substr(dash + 1), item);
      if (lo > hi) fail_field(f, fmt::format("range `{}` runs backwards", range));
    } else {
      lo = parse_value(f, range, item);
      // A bare value with a step runs to the field's maximum: minute `5/15` allows 5, 20, 35 and
      // 50, while `5` alone allows only 5.
      hi = stepped ? f.max : lo;
    }
    for (unsigned v = lo; v <= hi; v += step) allowed[v - f.min] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return allowed;
}

template <typename Bits>
Bits to_bits(const FieldSpec& f, const std::vector<bool>& allowed) {
  Bits out = 0;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (allowed[i]) out |= static_cast<Bits>(Bits{1} << (f.min + i));
  }
  return out;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts from a year that starts in March, so February's leap day falls at the year's end; each
  // 400-year era has 146097 days. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306,
  // doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civil_from_unix(int64_t secs) {
  // Floor division, so negative times land on the previous day: -1 gives z = -1 and rem = 86399,
  // that is 1969-12-31 23:59:59.
  int64_t z = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - z * 86400;
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
               static_cast<unsigned>(rem % 60)};
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// 1 = Sunday ... 7 = Saturday. 1970-01-01 was a Thursday (5).
unsigned weekday_of(int64_t days) {
  // Day 0 is four days after a Sunday, so it gives w = 4 and weekday 5; the correction below keeps
  // days before 1970 within 1..7.
  int64_t w = (days + 4) % 7;  // 0 = Sunday
  if (w < 0) w += 7;
  return static_cast<unsigned>(w) + 1;
}

// The lowest set bit of `bits` at or above `from`; -1 when none.
int next_bit(uint64_t bits, int from) {
  if (from >= 64) return -1;
  uint64_t masked = bits & (~uint64_t{0} << from);
  if (masked == 0) return -1;
  return std::countr_zero(masked);
}

}  // namespace

// Any run of blanks and tabs separates fields, and leading or trailing ones are ignored; the field
// count is checked before any field is parsed.
CronSchedule CronSchedule::parse(std::string_view expr) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && (expr[i] == ' ' || expr[i] == '\t')) ++i;
    if (i >= expr.size()) break;
    size_t start = i;
    while (i < expr.size() && expr[i] != ' ' && expr[i] != '\t') ++i;
    parts.push_back(expr.substr(start, i - start));
  }
  if (parts.size() != 6 && parts.size() != 7) {
    throw CronParseError(fmt::format("expected 6 or 7 fields, found {}", parts.size()));
  }
  CronSchedule s;
  s.seconds_ = to_bits<uint64_t>(kFields[0], parse_field(kFields[0], parts[0]));
  s.minutes_ = to_bits<uint64_t>(kFields[1], parse_field(kFields[1], parts[1]));
  s.hours_ = to_bits<uint32_t>(kFields[2], parse_field(kFields[2], parts[2]));
  s.days_ = to_bits<uint32_t>(kFields[3], parse_field(kFields[3], parts[3]));
  s.months_ = to_bits<uint16_t>(kFields[4], parse_field(kFields[4], parts[4]));
  s.weekdays_ = to_bits<uint8_t>(kFields[5], parse_field(kFields[5], parts[5]));
  if (parts.size() == 7) {
    auto years = parse_field(kFields[6], parts[6]);
    for (size_t k = 0; k < years.size(); ++k) s.years_[k] = years[k];
  } else {
    s.years_.set();
  }
  return s;
}

bool CronSchedule::day_allowed(int year, unsigned month, unsigned day) const {
  if (!(days_ >> day & 1u)) return false;
  return weekdays_ >> weekday_of(days_from_civil(year, month, day)) & 1u;
}

bool CronSchedule::matches(const types::Timestamp& t) const {
  Civil c = civil_from_unix(t.unix_seconds());
  if (c.year < kCronFirstYear || c.year > kCronLastYear || !years_[static_cast<size_t>(c.year - kCronFirstYear)]) {
    return false;
  }
  return (months_ >> c.month & 1u) && day_allowed(static_cast<int>(c.year), c.month, c.day) &&
         (hours_ >> c.hour & 1u) && (minutes_ >> c.minute & 1u) && (seconds_ >> c.second & 1ull);
}

std::optional<types::Timestamp> CronSchedule::next_after(const types::Timestamp& after) const {
  int64_t lower = after.unix_seconds() + 1;
  Civil lb = civil_from_unix(lower);
  if (lb.year > kCronLastYear) return std::nullopt;
  // Before the first year every field starts from its minimum, as in any
  // year after the lower bound's.
  int first_year = lb.year < kCronFirstYear ? kCronFirstYear : static_cast<int>(lb.year);
  for (int y = first_year; y <= kCronLastYear; ++y) {
    if (!years_[static_cast<size_t>(y - kCronFirstYear)]) continue;
    bool y_same = y == lb.year;
    // Each level starts from the lower bound's value only while every level above still equals the
    // lower bound; once a higher field is later, lower fields restart at their minimum. The first
    // hit found is therefore the earliest.
    for (int mo = next_bit(months_, y_same ? static_cast<int>(lb.month) : 1); mo >= 0; mo = next_bit(months_, mo + 1)) {
      bool mo_same = y_same && static_cast<unsigned>(mo) == lb.month;
      unsigned dim = days_in_month(y, static_cast<unsigned>(mo));
      // Day bits past the month's length, such as 31 in April, end the loop because days ascend.
      // An expression like day 30 of month 2 never matches, so the search walks every allowed year
      // and returns nullopt.
      for (int d = next_bit(days_, mo_same ? static_cast<int>(lb.day) : 1); d >= 0 && static_cast<unsigned>(d) <= dim;
           d = next_bit(days_, d + 1)) {
        if (!day_allowed(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))) continue;
        bool d_same = mo_same && static_cast<unsigned>(d) == lb.day;
        for (int h = next_bit(hours_, d_same ? static_cast<int>(lb.hour) : 0); h >= 0; h = next_bit(hours_, h + 1)) {
          bool h_same = d_same && static_cast<unsigned>(h) == lb.hour;
          int mi = next_bit(minutes_, h_same ? static_cast<int>(lb.minute) : 0);
          for (; mi >= 0; mi = next_bit(minutes_, mi + 1)) {
            bool mi_same = h_same && static_cast<unsigned>(mi) == lb.minute;
            // When the lower bound's minute has no allowed second at or after its second, the loop
            // moves to the next allowed minute, where seconds start again from 0.
            int s = next_bit(seconds_, mi_same ? static_cast<int>(lb.second) : 0);
            if (s >= 0) {
              return types::Timestamp::from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d),
                                                  static_cast<unsigned>(h), static_cast<unsigned>(mi),
                                                  static_cast<unsigned>(s));
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace kestrune::scheduler
