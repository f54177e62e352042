// The back-test's CSV series reader. Input: the timestamp column's name and
// the value column's name on the first two lines, then the CSV text. Every
// point read must carry a finite value, and its value must read back from
// the plain number text written for it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "anomaly/series.h"
#include "fuzz_check.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto take_line = [&]() {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
  };
  std::string_view ts_col = take_line();
  std::string_view val_col = take_line();
  try {
    for (const auto& point : anomaly::parse_csv_series(text, ts_col, val_col)) {
      fuzz_check(std::isfinite(point.value), "a point with a value that is not finite");
      const std::string written = anomaly::plain_number(point.value);
      fuzz_check(std::strtod(written.c_str(), nullptr) == point.value, "a value that does not read back");
    }
  } catch (const anomaly::SeriesError&) {
  }
  return 0;
}
