#include "storage/repositories/timestamps.h"

#include <charconv>
#include <cmath>

namespace kestrune::storage {

namespace {

// Julian day number: day 2440587.5 is the Unix epoch.
std::optional<types::Timestamp> from_julian_day(double day) {
  double unix_secs = (day - 2440587.5) * 86400.0;
  if (!std::isfinite(unix_secs)) return std::nullopt;
  auto whole = static_cast<int64_t>(std::floor(unix_secs));
  int64_t nanos = std::llround((unix_secs - static_cast<double>(whole)) * 1e9);
  if (nanos >= 1000000000) {  // the fraction rounded up to a whole second
    nanos -= 1000000000;
    ++whole;
  }
  return types::Timestamp::from_unix(whole, static_cast<uint32_t>(nanos));
}

// A number written into a TEXT-affinity column is stored as its text: an
// integer is Unix seconds, any other number a Julian day, as for the
// INTEGER and REAL storage classes.
std::optional<types::Timestamp> from_numeric_text(std::string_view text) {
  const char* end = text.data() + text.size();
  int64_t secs = 0;
  auto r = std::from_chars(text.data(), end, secs);
  if (r.ec == std::errc() && r.ptr == end) return types::Timestamp::from_unix(secs);
  double day = 0;
  auto d = std::from_chars(text.data(), end, day);
  if (d.ec == std::errc() && d.ptr == end) return from_julian_day(day);
  return std::nullopt;
}

}  // namespace

std::string encode_timestamp(const types::Timestamp& t) {
  return types::format_rfc3339(t, types::FractionDigits::Auto, types::UtcSuffix::PlusZero);
}

std::optional<types::Timestamp> parse_stored_timestamp(std::string_view s) {
  return types::parse_datetime_lenient(s);
}

types::Timestamp read_timestamp(const Statement& st, int col) {
  switch (st.column_type(col)) {
    case ColumnType::Text: {
      auto text = st.get_text_view(col);
      if (auto t = parse_stored_timestamp(text)) return *t;
      if (auto t = from_numeric_text(text)) return *t;
      throw DbError::column_decode(col, st.column_name(col), "not a timestamp: " + std::string(text));
    }
    case ColumnType::Integer:
      if (auto t = types::Timestamp::from_unix(st.get_int(col))) return *t;
      break;
    case ColumnType::Real:
      if (auto t = from_julian_day(st.get_double(col))) return *t;
      break;
    default:
      break;
  }
  throw DbError::column_decode(col, st.column_name(col), "not a timestamp");
}

std::optional<types::Timestamp> read_optional_timestamp(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return read_timestamp(st, col);
}

}  // namespace kestrune::storage
