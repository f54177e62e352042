#include "storage/repositories/timestamps.h"

#include <cmath>

namespace kestrune::storage {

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
      throw DbError::column_decode(col, st.column_name(col), "not a timestamp: " + std::string(text));
    }
    case ColumnType::Integer:
      if (auto t = types::Timestamp::from_unix(st.get_int(col))) return *t;
      break;
    case ColumnType::Real: {
      // Julian day number: day 2440587.5 is the Unix epoch.
      double unix_secs = (st.get_double(col) - 2440587.5) * 86400.0;
      if (std::isfinite(unix_secs)) {
        auto whole = static_cast<int64_t>(std::floor(unix_secs));
        int64_t nanos = std::llround((unix_secs - static_cast<double>(whole)) * 1e9);
        if (nanos >= 1000000000) {  // the fraction rounded up to a whole second
          nanos -= 1000000000;
          ++whole;
        }
        if (auto t = types::Timestamp::from_unix(whole, static_cast<uint32_t>(nanos))) return *t;
      }
      break;
    }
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
