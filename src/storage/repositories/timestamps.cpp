#include "storage/repositories/timestamps.h"

#include <cmath>

namespace kestrune::storage {

std::string encode_timestamp(const types::Timestamp& t) {
  return types::format_rfc3339(t, types::FractionDigits::Auto, types::UtcSuffix::PlusZero);
}

std::optional<types::Timestamp> parse_stored_timestamp(std::string_view s) {
  if (auto t = types::parse_rfc3339(s)) return t;
  // SQLite's own forms: seconds and zone are optional.
  size_t i = 0;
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
  if (i == s.size()) return types::Timestamp::from_civil(static_cast<int>(year), month, day, 0, 0, 0);
  if (!(lit('T') || lit(' '))) return std::nullopt;
  if (!num(2, hour) || !lit(':') || !num(2, minute)) return std::nullopt;
  uint32_t nanos = 0;
  if (lit(':')) {
    if (!num(2, second)) return std::nullopt;
    if (lit('.')) {
      size_t start = i;
      uint32_t scale = 100000000;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (i - start < 9) nanos += static_cast<uint32_t>(s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      if (i == start) return std::nullopt;
    }
  }
  int64_t offset = 0;
  if (lit('Z') || lit('z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    unsigned oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * static_cast<int64_t>(oh * 3600 + om * 60);
  }
  if (i != s.size()) return std::nullopt;
  auto local = types::Timestamp::from_civil(static_cast<int>(year), month, day, hour, minute, second, nanos);
  if (!local) return std::nullopt;
  return types::Timestamp::from_unix(local->unix_seconds() - offset, nanos);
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
