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
// (a leap second, which Timestamp cannot hold). The reasons of the date
// parser family also hold "input is not enough for unique date and time"
// and "bad or unsupported format string"; no text read by these two fixed
// grammars can produce them.
class DateTimeError : public Error {
 public:
  explicit DateTimeError(std::string message);
  Diag diagnostic() const override;
};

Timestamp read_offset_date_time(std::string_view text);

// Strict RFC 3339 ("2024-05-01T10:00:00.5+02:00"): "T", "t" or one blank
// between date and time, seconds required, a fraction of at least one digit
// (kept to the nanosecond), "Z", "z" or ±HH:MM (colon required); no white
// space anywhere else. Each field is range-checked as soon as it is read
// ("2024-13-01x" is out of range, not invalid). Converted to UTC.
Timestamp read_rfc3339_date_time(std::string_view text);

}  // namespace kestrune::types
