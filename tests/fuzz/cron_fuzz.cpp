// Cron expressions: the parser, and the schedule it gives. Whatever the
// expression, each next run must lie after the instant it was asked from
// and match the schedule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "scheduler/cron.h"
#include "types/time.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view expr(reinterpret_cast<const char*>(data), size);
  std::optional<scheduler::CronSchedule> schedule;
  try {
    schedule = scheduler::CronSchedule::parse(expr);
  } catch (const scheduler::CronParseError&) {
    return 0;
  }
  // 2026-03-08 09:59:59 UTC (a Sunday, a month start nearby), then onwards.
  std::optional<types::Timestamp> at = types::Timestamp::from_unix(1772963999, 500000000);
  for (int i = 0; i < 3 && at; ++i) {
    std::optional<types::Timestamp> next = schedule->next_after(*at);
    if (!next) break;
    fuzz_check(*next > *at, "next run not after the instant asked from");
    fuzz_check(schedule->matches(*next), "next run does not match the schedule");
    at = next;
  }
  return 0;
}
