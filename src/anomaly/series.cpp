/*
 * Turns CSV text into timestamped finite values and checks detector settings before a back-test.
 * Each line is split by Cells into trimmed cells without copying; the header fixes two 1-based
 * column positions, and every later row is read through them. A timestamp is tried as RFC 3339
 * first and as epoch seconds second. The first bad line throws SeriesError with its line number.
 */
#include "anomaly/series.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "types/utf8.h"

namespace kestrune::anomaly {

namespace {

std::string_view trim(std::string_view s) { return types::trim_unicode_white_space(s); }

// The cells of one line, walked without copying.
class Cells {
 public:
  explicit Cells(std::string_view line) : rest_(line) {}
  // The next trimmed cell; false after the last.
  bool next(std::string_view& cell) {
    // A trailing comma yields one last empty cell, and an empty line yields one empty cell rather
    // than none.
    if (done_) return false;
    size_t comma = rest_.find(',');
    if (comma == std::string_view::npos) {
      cell = trim(rest_);
      done_ = true;
    } else {
      cell = trim(rest_.substr(0, comma));
      rest_.remove_prefix(comma + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The 1-based position of the first cell equal to `name`, or 0.
size_t column_of(std::string_view header, std::string_view name) {
  Cells cells(header);
  std::string_view cell;
  for (size_t i = 1; cells.next(cell); ++i) {
    if (cell == name) return i;
  }
  return 0;
}

// RFC 3339 with an offset; a fraction longer than nine digits is cut to
// nanoseconds.
std::optional<types::Timestamp> read_rfc3339(std::string_view cell) {
  // 19 characters cover the date-time before a fraction, so a '.' at index 19 starts one. For 12
  // fraction digits, `end - dot - 1` is 12, the first 29 characters (point plus nine digits) are
  // kept, and the offset after the digits is appended.
  if (cell.size() > 20) {
    size_t dot = cell.find('.', 19);
    if (dot == 19) {
      size_t end = dot + 1;
      while (end < cell.size() && cell[end] >= '0' && cell[end] <= '9') ++end;
      if (end - dot - 1 > 9) {
        char buf[64];
        // A cell longer than the buffer is refused here, and parse_csv_series then tries it as
        // epoch seconds.
        if (cell.size() > sizeof buf) return std::nullopt;
        size_t keep = dot + 10;
        std::string_view head = cell.substr(0, keep);
        std::string_view tail = cell.substr(end);
        std::copy(head.begin(), head.end(), buf);
        std::copy(tail.begin(), tail.end(), buf + head.size());
        return types::parse_rfc3339(std::string_view(buf, head.size() + tail.size()));
      }
    }
  }
  return types::parse_rfc3339(cell);
}

// A signed decimal integer, whole cell; nullopt when it is not one or does
// not fit in int64.
std::optional<int64_t> read_epoch(std::string_view cell) {
  std::string_view digits = cell;
  // from_chars reads a leading '-' but not '+', so one '+' is dropped by hand; a second one
  // ("++5") is refused.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // An overflowing number gives result_out_of_range and a partial read stops short of the end;
  // either way nullopt.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only `a` is folded to lower case, so `b` must already be lower case, as the literals passed
    // to it are.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A decimal floating-point number, whole cell: optional sign, digits with an
// optional point, optional exponent; "inf", "infinity" and "nan" in any case.
std::optional<double> read_value(std::string_view cell) {
  std::string_view body = cell;
  bool negative = false;
  // The sign is removed here and put back at the end because from_chars rejects '+', and so that
  // "-inf" is matched by the word test below.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits, one point and an exponent: from_chars alone would also take
  // "nan(...)" and hexadecimal forms.
  bool digit = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != 'e' && c != 'E' &&
               !((c == '+' || c == '-') && i > 0 && (body[i - 1] == 'e' || body[i - 1] == 'E'))) {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Catches text the filter lets through but from_chars stops inside, such as "1.2.3" or "1e".
  if (res.ptr != body.data() + body.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Past the range: infinity or zero, as a decimal reader rounds it.
    size_t e = body.find_first_of("eE");
    // The value is left unset by from_chars on this error, so the exponent's sign decides:
    // "1e-400" becomes 0 and "1e400" infinity, which parse_csv_series then refuses as not finite.
    bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::string line_text(size_t n) { return "line " + std::to_string(n) + ": "; }

}  // namespace

std::vector<DataPoint> parse_csv_series(std::string_view csv, std::string_view ts_col, std::string_view val_col) {
  std::vector<DataPoint> points;
  size_t ts_pos = 0;
  size_t val_pos = 0;
  bool header_seen = false;
  size_t n = 0;
  while (!csv.empty()) {
    size_t lf = csv.find('\n');
    std::string_view line = csv.substr(0, lf);
    // With no '\n' left, the rest is the last line and `csv` becomes empty, ending the loop.
    csv = lf == std::string_view::npos ? std::string_view() : csv.substr(lf + 1);
    // A '\r' is stripped only when a '\n' follows it, so the last line keeps a trailing '\r'.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Counted before the blank check so error texts number lines as the file does, blank ones
    // included.
    ++n;
    if (trim(line).empty()) continue;
    if (!header_seen) {
      header_seen = true;
      ts_pos = column_of(line, ts_col);
      if (ts_pos == 0) throw SeriesError("timestamp column '" + std::string(ts_col) + "' not found in header");
      val_pos = column_of(line, val_col);
      if (val_pos == 0) throw SeriesError("value column '" + std::string(val_col) + "' not found in header");
      continue;
    }
    std::string_view ts_cell, val_cell, cell;
    Cells cells(line);
    size_t count = 0;
    // Every cell is walked even past both positions, so `count` holds the row's full width for the
    // error below.
    while (cells.next(cell)) {
      ++count;
      if (count == ts_pos) ts_cell = cell;
      if (count == val_pos) val_cell = cell;
    }
    const size_t need = std::max(ts_pos, val_pos);
    // With the timestamp in column 2 and the value in column 5, a row of four cells fails with
    // "expected at least 5 columns, found 4".
    if (count < need) {
      throw SeriesError(line_text(n) + "expected at least " + std::to_string(need) + " columns, found " +
                        std::to_string(count));
    }
    std::optional<types::Timestamp> ts = read_rfc3339(ts_cell);
    if (!ts) {
      std::optional<int64_t> secs = read_epoch(ts_cell);
      if (!secs) {
        throw SeriesError(line_text(n) + "unparseable timestamp '" + std::string(ts_cell) +
                          "' (expected RFC3339 or integer epoch seconds)");
      }
      // Epoch seconds can still fail to convert to a Timestamp, which gets its own out-of-range
      // text.
      ts = types::Timestamp::from_unix(*secs);
      if (!ts) throw SeriesError(line_text(n) + "epoch seconds out of range: '" + std::string(ts_cell) + "'");
    }
    std::optional<double> value = read_value(val_cell);
    if (!value) throw SeriesError(line_text(n) + "unparseable value '" + std::string(val_cell) + "'");
    // NaN and infinities parse so that they get this text rather than "unparseable".
    if (!std::isfinite(*value)) throw SeriesError(line_text(n) + "value '" + std::string(val_cell) + "' is not finite");
    points.push_back({*ts, *value});
  }
  // Input that is empty or only blank lines has no header; a header with no rows returns an empty
  // vector instead.
  if (!header_seen) throw SeriesError("CSV is empty (no header row)");
  return points;
}

std::string plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  // Fixed format with no precision gives the shortest digits that read back: 1.0 gives "1", 1e20
  // gives "100000000000000000000".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::optional<std::string> detector_config_problem(const types::DetectorKind& kind) {
  double sigma = 0;
  if (const auto* e = std::get_if<types::DetectorKind::Ewma>(&kind.value)) {
    // Alpha is checked before sigma, so when both are bad only the alpha problem is reported; a
    // NaN alpha fails this test too.
    if (!(e->alpha >= 0.0 && e->alpha <= 1.0)) return "alpha must be in [0, 1], got " + plain_number(e->alpha);
    sigma = e->sigma_threshold;
  } else {
    sigma = std::get<types::DetectorKind::ZScore>(kind.value).sigma_threshold;
  }
  // The negated test also refuses NaN; sigma 0 gives "sigma_threshold must be a positive finite
  // number, got 0".
  if (!(std::isfinite(sigma) && sigma > 0)) {
    return "sigma_threshold must be a positive finite number, got " + plain_number(sigma);
  }
  return std::nullopt;
}

std::string_view detector_name(const types::DetectorKind& kind) {
  // Every kind that is not ZScore is named "ewma".
  return std::holds_alternative<types::DetectorKind::ZScore>(kind.value) ? "zscore" : "ewma";
}

}  // namespace kestrune::anomaly
