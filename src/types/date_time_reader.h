// The lenient reader of date-time texts that records and requests carry
// (job JSON, memory import lines): RFC 3339 with "T", "t" or one blank
// between date and time, seconds required, fraction kept to the nanosecond
// (further digits dropped), "Z", "z", "UTC" in any case or ±HH:MM. White
// space may stand before each hyphen and colon, after the seconds, before
// the offset and after the whole text. Converted to UTC.
#pragma once

#include <string>
#include <string_view>

#include "types/error.h"
#include "types/time.h"

namespace kestrune::types {

// Display: one of "input contains invalid characters", "premature end of
// input", "trailing input", "input is out of range" (a field, a date or an
// instant outside its range) or "no possible date and time matching input"
// (a leap second, which Timestamp cannot hold).
class DateTimeError : public Error {
 public:
  explicit DateTimeError(std::string message);
  Diag diagnostic() const override;
};

Timestamp read_offset_date_time(std::string_view text);

}  // namespace kestrune::types
