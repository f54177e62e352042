// Cron expressions of the scheduler, evaluated in UTC.
//
// Six fields, seconds first, and an optional seventh, the year:
//
//   second 0-59 | minute 0-59 | hour 0-23 | day of month 1-31 | month 1-12
//   | day of week 1-7 (1 = Sunday ... 7 = Saturday) | [year 1970-2100]
//
// Each field is a comma-separated list of items: `*`, a value `v`, a range
// `a-b`, each optionally followed by a step `/n` (`v/n` runs from v to the
// field's maximum). Months and weekdays may be written as three-letter
// English names in any case (JAN..DEC, SUN..SAT with SUN = 1). `?` stands for
// `*` in the two day fields. Fields are separated by blanks or tabs.
//
// A day matches only when both day fields allow it (a field left `*` allows
// every day). Without a year field every year from 1970 to 2100 is allowed;
// after 2100 an expression has no further fire time.
//
// Immutable once parsed; safe to share between threads.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/error.h"
#include "types/time.h"

namespace kestrune::scheduler {

// The parser's refusal: one line naming the field and the value, such as
// "day of week field: value 0 out of range 1-7".
class CronParseError : public types::Error {
 public:
  explicit CronParseError(std::string message);
  types::Diag diagnostic() const override;
};

inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2100;

class CronSchedule {
 public:
  // Throws CronParseError.
  static CronSchedule parse(std::string_view expr);

  // The earliest matching whole second strictly after `after`: the search
  // starts at `after` plus one second with its fraction dropped. nullopt
  // when the allowed years run out.
  std::optional<types::Timestamp> next_after(const types::Timestamp& after) const;

  // Whether every field allows the instant's whole second.
  bool matches(const types::Timestamp& t) const;

 private:
  CronSchedule() = default;
  bool day_allowed(int year, unsigned month, unsigned day) const;

  uint64_t seconds_ = 0;   // bit s for second s
  uint64_t minutes_ = 0;   // bit m
  uint32_t hours_ = 0;     // bit h
  uint32_t days_ = 0;      // bit d, 1..31
  uint16_t months_ = 0;    // bit m, 1..12
  uint8_t weekdays_ = 0;   // bit w, 1..7 (1 = Sunday)
  std::bitset<kCronLastYear - kCronFirstYear + 1> years_;
};

}  // namespace kestrune::scheduler
