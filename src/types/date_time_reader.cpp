/*
 * Parses date-time texts with two fixed grammars that share a DateScanner cursor. Each reader
 * takes its fields in order and maps every failure to one fixed DateTimeError message through
 * fail_date, then converts through to_utc. read_offset_date_time accepts white space at set points
 * and delays its range checks until the whole text has been read, so trailing input is reported
 * before a bad field. read_rfc3339_date_time checks each field as soon as it is read.
 */
#include "types/date_time_reader.h"

namespace kestrune::types {

DateTimeError::DateTimeError(std::string message) : Error(std::move(message)) {}

// Renders as DateTimeError("...") with the display text quoted.
Diag DateTimeError::diagnostic() const { return Diag::tuple("DateTimeError", {Diag::text(display())}); }

namespace {

enum class DateError { Invalid, TooShort, TooLong, OutOfRange, Impossible };

// The final throw covers a value outside the enum's named members.
[[noreturn]] void fail_date(DateError e) {
  switch (e) {
    case DateError::Invalid: throw DateTimeError("input contains invalid characters");
    case DateError::TooShort: throw DateTimeError("premature end of input");
    case DateError::TooLong: throw DateTimeError("trailing input");
    case DateError::OutOfRange: throw DateTimeError("input is out of range");
    case DateError::Impossible: throw DateTimeError("no possible date and time matching input");
  }
  throw DateTimeError("input contains invalid characters");
}

class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }

  void skip_space() {
    while (!at_end() && is_space(s_[i_])) ++i_;
  }

  // Reads exactly `width` digits, with no sign. Running out of text fails as TooShort and a
  // non-digit as Invalid, so "20x4" is invalid and "20" is too short.
  unsigned digits(size_t width) {
    unsigned v = 0;
    for (size_t k = 0; k < width; ++k) {
      if (at_end()) fail_date(DateError::TooShort);
      char c = s_[i_];
      if (c < '0' || c > '9') fail_date(DateError::Invalid);
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++i_;
    }
    return v;
  }

  // White space, then `c`.
  void spaced_literal(char c) {
    skip_space();
    literal(c);
  }

  void literal(char c) {
    if (at_end()) fail_date(DateError::TooShort);
    if (s_[i_] != c) fail_date(DateError::Invalid);
    ++i_;
  }

  bool consume(char c) {
    if (!at_end() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // Only the input is folded to upper case, so `w` must be given in upper case; "utc", "Utc" and
  // "UTC" all match. The length check keeps the loop inside the text.
  bool consume_word_nocase(std::string_view w) {
    if (s_.size() - i_ < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      char c = s_[i_ + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != w[k]) return false;
    }
    i_ += w.size();
    return true;
  }

  // A fraction after '.': at least one digit; digits past nine are dropped.
  uint32_t fraction() {
    if (at_end()) fail_date(DateError::TooShort);
    if (s_[i_] < '0' || s_[i_] > '9') fail_date(DateError::Invalid);
    uint32_t nanos = 0;
    uint32_t scale = 100000000;
    while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') {
      nanos += static_cast<uint32_t>(s_[i_] - '0') * scale;
      scale /= 10;
      ++i_;
    }
    return nanos;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

namespace {

// Builds the local civil time, then subtracts the offset: 10:00 at +02:00 becomes 08:00 UTC.
// Second 60 passed the earlier range checks only so that it could be reported here as Impossible.
// A date refused by from_civil, or an instant outside Timestamp, fails as OutOfRange.
Timestamp to_utc(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                 uint32_t nanos, int64_t offset) {
  if (second == 60) fail_date(DateError::Impossible);
  auto local = Timestamp::from_civil(static_cast<int>(year), month, day, hour, minute, second, nanos);
  if (!local) fail_date(DateError::OutOfRange);
  auto utc = Timestamp::from_unix(local->unix_seconds() - offset, nanos);
  if (!utc) fail_date(DateError::OutOfRange);
  return *utc;
}

}  // namespace

Timestamp read_offset_date_time(std::string_view text) {
  DateScanner p(text);
  unsigned year = p.digits(4);
  p.spaced_literal('-');
  unsigned month = p.digits(2);
  p.spaced_literal('-');
  unsigned day = p.digits(2);
  if (p.at_end()) fail_date(DateError::TooShort);
  // Exactly one separator character; "2024-05-01  10:00" with two blanks is invalid.
  if (!(p.consume('T') || p.consume('t') || p.consume(' '))) fail_date(DateError::Invalid);
  unsigned hour = p.digits(2);
  p.spaced_literal(':');
  unsigned minute = p.digits(2);
  p.spaced_literal(':');
  unsigned second = p.digits(2);
  uint32_t nanos = 0;
  if (p.consume('.')) nanos = p.fraction();
  p.skip_space();
  // An offset is required, so text that ends after the seconds is too short.
  if (p.at_end()) fail_date(DateError::TooShort);
  int64_t offset = 0;
  bool offset_in_range = true;
  // Both branches of Z, z or UTC leave the offset at 0.
  if (p.consume('Z') || p.consume('z') || p.consume_word_nocase("UTC")) {
  } else if (p.peek() == '+' || p.peek() == '-') {
    int sign = p.peek() == '-' ? -1 : 1;
    p.consume(p.peek());
    unsigned oh = p.digits(2);
    // A blank may stand between the hours and the colon, and the colon is optional: "+0200",
    // "+02:00" and "+02 :00" are accepted, while "+02: 00" is not.
    p.skip_space();
    p.consume(':');
    unsigned om = p.digits(2);
    // The range result is only recorded here, so that trailing text is reported before an offset
    // such as +24:00.
    offset_in_range = oh <= 23 && om <= 59;
    offset = sign * static_cast<int64_t>(oh * 3600 + om * 60);
  } else {
    fail_date(DateError::Invalid);
  }
  p.skip_space();
  if (!p.at_end()) fail_date(DateError::TooLong);

  // The checks delayed until now. A day of 31 passes here in any month, and the month's real
  // length is left to to_utc.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
      !offset_in_range) {
    fail_date(DateError::OutOfRange);
  }
  return to_utc(year, month, day, hour, minute, second, nanos, offset);
}

Timestamp read_rfc3339_date_time(std::string_view text) {
  DateScanner p(text);
  // Checks the range right after reading the digits, so "13" for a month fails before the next
  // character is looked at.
  auto field = [&](size_t width, unsigned lo, unsigned hi) {
    unsigned v = p.digits(width);
    if (v < lo || v > hi) fail_date(DateError::OutOfRange);
    return v;
  };
  // The year is not range-checked; any four digits are accepted.
  unsigned year = p.digits(4);
  p.literal('-');
  unsigned month = field(2, 1, 12);
  p.literal('-');
  unsigned day = field(2, 1, 31);
  if (p.at_end()) fail_date(DateError::TooShort);
  if (!(p.consume('T') || p.consume('t') || p.consume(' '))) fail_date(DateError::Invalid);
  unsigned hour = field(2, 0, 23);
  p.literal(':');
  unsigned minute = field(2, 0, 59);
  p.literal(':');
  unsigned second = field(2, 0, 60);
  uint32_t nanos = 0;
  if (p.consume('.')) nanos = p.fraction();
  if (p.at_end()) fail_date(DateError::TooShort);
  int64_t offset = 0;
  if (p.consume('Z') || p.consume('z')) {
  } else if (p.peek() == '+' || p.peek() == '-') {
    int sign = p.peek() == '-' ? -1 : 1;
    p.consume(p.peek());
    unsigned oh = p.digits(2);
    p.literal(':');
    unsigned om = p.digits(2);
    if (oh > 23 || om > 59) fail_date(DateError::OutOfRange);
    offset = sign * static_cast<int64_t>(oh * 3600 + om * 60);
  } else {
    fail_date(DateError::Invalid);
  }
  // No trailing white space is allowed, unlike read_offset_date_time.
  if (!p.at_end()) fail_date(DateError::TooLong);
  return to_utc(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace kestrune::types
