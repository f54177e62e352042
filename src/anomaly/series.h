// The back-test's inputs: a time series read from CSV text, and the check of
// a detector kind before a detector is built from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"
#include "types/spec_anomaly.h"
#include "types/time.h"

namespace kestrune::anomaly {

struct DataPoint {
  types::Timestamp ts;
  double value = 0;  // finite
  bool operator==(const DataPoint&) const = default;
};

// The first problem of a series; the display text names it (and the line).
class SeriesError : public types::Error {
 public:
  explicit SeriesError(std::string text) : types::Error(std::move(text)) {}
};

// Reads the series in one pass, in file order. Lines end at "\n" (a "\r"
// before it belongs to the ending) and are numbered from 1, blank ones
// included; blank lines are skipped. The first non-blank line is the header;
// cells are split at every comma and trimmed of Unicode white space; the
// columns are the first header cells equal to `ts_col` and `val_col`
// (exactly). A timestamp is RFC 3339 with an offset or signed integer epoch
// seconds; a value a finite decimal number. Throws SeriesError.
std::vector<DataPoint> parse_csv_series(std::string_view csv, std::string_view ts_col, std::string_view val_col);

// The problem of a detector kind a back-test refuses: an EWMA alpha outside
// [0, 1], or a sigma_threshold that is not a finite number above 0.
std::optional<std::string> detector_config_problem(const types::DetectorKind& kind);

// The shortest decimal text that reads back to `v`, without exponent and
// without a trailing ".0" ("-1", "0", "1.5"); "NaN", "inf", "-inf".
std::string plain_number(double v);

// "zscore" or "ewma".
std::string_view detector_name(const types::DetectorKind& kind);

}  // namespace kestrune::anomaly
