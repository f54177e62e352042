/*
 * Parses and formats human-readable durations, holding every intermediate value as a 128-bit count
 * of nanoseconds. parse_duration walks the text term by term and looks each unit up in kUnits. It
 * adds whole and fractional parts with overflow checks bounded by kMaxTotalNanos, then hands the
 * total to Duration::from_total_nanos to split into seconds and nanoseconds. format_duration turns
 * a Duration back into text. to_chrono narrows a Duration to std::chrono, saturating at its limit.
 */
#include "settings/duration.h"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace kestrune::settings {

namespace {

using U128 = unsigned __int128;

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// The largest total that splits into a uint64_t second count plus nanoseconds below one second. It
// is about 1.8e28, well inside 128 bits, so every checked product and sum below stays
// representable.
constexpr U128 kMaxTotalNanos = U128(UINT64_MAX) * kNanosPerSecond + (kNanosPerSecond - 1);

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr uint64_t kSecond = kNanosPerSecond;
// Names match exactly and case-sensitively, so "M" is a month while "m" is a minute. Months and
// years are fixed averages, not calendar lengths. Each name appears once, so lookup order does not
// matter.
constexpr std::array kUnits = {
    Unit{"nanos", 1},
    Unit{"nsec", 1},
    Unit{"ns", 1},
    Unit{"usec", 1'000},
    Unit{"us", 1'000},
    Unit{"\xC2\xB5s", 1'000},  // µs, with the micro sign U+00B5
    Unit{"millis", 1'000'000},
    Unit{"msec", 1'000'000},
    Unit{"ms", 1'000'000},
    Unit{"seconds", kSecond},
    Unit{"second", kSecond},
    Unit{"secs", kSecond},
    Unit{"sec", kSecond},
    Unit{"s", kSecond},
    Unit{"minutes", 60 * kSecond},
    Unit{"minute", 60 * kSecond},
    Unit{"mins", 60 * kSecond},
    Unit{"min", 60 * kSecond},
    Unit{"m", 60 * kSecond},
    Unit{"hours", 3'600 * kSecond},
    Unit{"hour", 3'600 * kSecond},
    Unit{"hrs", 3'600 * kSecond},
    Unit{"hr", 3'600 * kSecond},
    Unit{"h", 3'600 * kSecond},
    Unit{"days", 86'400 * kSecond},
    Unit{"day", 86'400 * kSecond},
    Unit{"d", 86'400 * kSecond},
    Unit{"weeks", 604'800 * kSecond},
    Unit{"week", 604'800 * kSecond},
    Unit{"wks", 604'800 * kSecond},
    Unit{"wk", 604'800 * kSecond},
    Unit{"w", 604'800 * kSecond},
    Unit{"months", 2'630'016 * kSecond},
    Unit{"month", 2'630'016 * kSecond},
    Unit{"M", 2'630'016 * kSecond},
    Unit{"years", 31'557'600 * kSecond},
    Unit{"year", 31'557'600 * kSecond},
    Unit{"yrs", 31'557'600 * kSecond},
    Unit{"yr", 31'557'600 * kSecond},
    Unit{"y", 31'557'600 * kSecond},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<uint64_t> unit_nanos(std::string_view name) {
  for (const auto& u : kUnits) {
    if (u.name == name) return u.nanos;
  }
  return std::nullopt;
}

// Fails when a times b would pass kMaxTotalNanos. The division test runs first, so the product
// itself never wraps. out may alias an argument because a and b arrive by value.
bool checked_mul(U128 a, U128 b, U128& out) {
  if (a != 0 && b > kMaxTotalNanos / a) return false;
  out = a * b;
  return out <= kMaxTotalNanos;
}

bool checked_add(U128 a, U128 b, U128& out) {
  // Subtracting first keeps the test from wrapping; a is expected to be at most kMaxTotalNanos
  // already.
  if (b > kMaxTotalNanos - a) return false;
  out = a + b;
  return true;
}

// Euclid's algorithm; gcd128(x, 0) is x.
U128 gcd128(U128 a, U128 b) {
  while (b != 0) {
    U128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The nanoseconds of `digits` read as a decimal fraction of one `unit`, or
// nullopt when that is not a whole number of nanoseconds.
std::optional<U128> fraction_nanos(std::string_view digits, uint64_t unit) {
  while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
  // No fraction, or only zeros ("1.000h"), adds nothing. Trailing zeros are dropped first, so
  // "1.50" and "1.5" are treated alike.
  if (digits.empty()) return U128(0);
  // Every unit is at most 2^16 * 5^11 * (other factors) nanoseconds, so a
  // fraction with more than 16 significant decimals never comes out whole;
  // the bound also keeps 10^k inside 128 bits.
  if (digits.size() > 30) return std::nullopt;
  U128 numerator = 0;
  U128 denominator = 1;
  for (char c : digits) {
    numerator = numerator * 10 + static_cast<unsigned>(c - '0');
    denominator *= 10;
  }
  // numerator / denominator * unit must be whole: reduce unit / denominator.
  const U128 g = gcd128(unit, denominator);
  const U128 d = denominator / g;
  if (numerator % d != 0) return std::nullopt;
  return (numerator / d) * (unit / g);  // below `unit`, cannot overflow
}

}  // namespace

std::optional<Duration> Duration::from_total_nanos(U128 total) {
  if (total > kMaxTotalNanos) return std::nullopt;
  return Duration{static_cast<uint64_t>(total / kNanosPerSecond), static_cast<uint32_t>(total % kNanosPerSecond)};
}

std::chrono::nanoseconds Duration::to_chrono() const {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = std::numeric_limits<Rep>::max();
  // With a 64-bit Rep the cutoff is 9223372036 seconds. Testing before multiplying keeps the
  // signed product from overflowing.
  if (seconds > static_cast<uint64_t>(kMax / static_cast<Rep>(kNanosPerSecond))) return std::chrono::nanoseconds(kMax);
  const Rep whole = static_cast<Rep>(seconds) * static_cast<Rep>(kNanosPerSecond);
  // nanos, though below 1e9, can still push a near-maximum product over the limit, hence the
  // second test.
  if (whole > kMax - static_cast<Rep>(nanos)) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(whole + static_cast<Rep>(nanos));
}

std::optional<Duration> parse_duration(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  auto skip_blanks = [&] {
    while (i < n && is_blank(text[i])) ++i;
  };

  skip_blanks();
  // Empty or all-blank text.
  if (i == n) return std::nullopt;
  {
    size_t end = n;
    while (end > i && is_blank(text[end - 1])) --end;
    // A bare zero is the only number allowed without a unit. " 0 " also passes after trimming,
    // while "0s" takes the normal path.
    if (text.substr(i, end - i) == "0") return Duration{};
  }

  U128 total = 0;
  while (i < n) {
    // Number: digits, optionally "." and more digits.
    const size_t int_start = i;
    while (i < n && is_digit(text[i])) ++i;
    // Every term must start with a digit, so "-1s", ".5h" and a unit with no number are refused.
    if (i == int_start) return std::nullopt;
    std::string_view int_digits = text.substr(int_start, i - int_start);
    std::string_view frac_digits;
    if (i < n && text[i] == '.') {
      ++i;
      const size_t frac_start = i;
      while (i < n && is_digit(text[i])) ++i;
      if (i == frac_start) return std::nullopt;  // "1." has no fraction
      frac_digits = text.substr(frac_start, i - frac_start);
    }
    skip_blanks();

    // Unit: a run of ASCII letters and micro signs.
    const size_t unit_start = i;
    // The run stops at a digit, so "1h30m" splits into two terms without a blank. The micro sign
    // is two bytes and is consumed whole.
    while (i < n) {
      if (is_ascii_letter(text[i])) {
        ++i;
      } else if (text.substr(i, 2) == "\xC2\xB5") {
        i += 2;
      } else {
        break;
      }
    }
    const auto unit = unit_nanos(text.substr(unit_start, i - unit_start));
    // An empty run, meaning a number with no unit, also lands here, since no table entry is empty.
    if (!unit) return std::nullopt;

    U128 whole = 0;
    // Accumulating digit by digit under checks refuses an integer part beyond the range, however
    // many leading zeros or digits it has.
    for (char c : int_digits) {
      if (!checked_mul(whole, 10, whole) || !checked_add(whole, static_cast<unsigned>(c - '0'), whole)) {
        return std::nullopt;
      }
    }
    U128 term = 0;
    if (!checked_mul(whole, *unit, term)) return std::nullopt;
    const auto frac = fraction_nanos(frac_digits, *unit);
    if (!frac) return std::nullopt;
    if (!checked_add(term, *frac, term) || !checked_add(total, term, total)) return std::nullopt;

    skip_blanks();
  }
  // total never passed kMaxTotalNanos in the loop, so this conversion always succeeds here.
  return Duration::from_total_nanos(total);
}

std::string format_duration(Duration d) {
  // Without this, the terms below would all be skipped and the string left empty.
  if (d.seconds == 0 && d.nanos == 0) return "0s";
  std::string out;
  auto term = [&](uint64_t value, std::string_view unit) {
    if (value == 0) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", value, unit);
  };
  // Days is the largest unit written, so long durations come out as many days, never weeks, months
  // or years. Example: 90061.5 seconds gives "1d 1h 1m 1s 500ms".
  term(d.seconds / 86'400, "d");
  term(d.seconds % 86'400 / 3'600, "h");
  term(d.seconds % 3'600 / 60, "m");
  term(d.seconds % 60, "s");
  term(d.nanos / 1'000'000, "ms");
  term(d.nanos / 1'000 % 1'000, "us");
  term(d.nanos % 1'000, "ns");
  return out;
}

}  // namespace kestrune::settings
