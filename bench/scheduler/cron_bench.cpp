// The cost of one next-fire search, with and without parsing, for an
// every-second, a daily, a leap-day and a run-out expression, beside one
// civil-date conversion of the instant (the floor any search pays). The
// leap-day and run-out searches should stay within a few times the daily
// one: the search skips whole years, months and days that cannot match.
#include <benchmark/benchmark.h>

#include "scheduler/cron.h"
#include "scheduler/timing.h"

using namespace kestrune;
using namespace kestrune::scheduler;

namespace {

types::Timestamp at(int y, unsigned mo, unsigned d, unsigned h = 0) {
  return *types::Timestamp::from_civil(y, mo, d, h, 0, 0);
}

struct Case {
  const char* expr;
  types::Timestamp after;
};

const Case kCases[] = {
    {"* * * * * *", at(2024, 5, 1, 12)},
    {"0 0 8 * * *", at(2024, 5, 1, 12)},
    {"0 0 0 29 2 *", at(2024, 2, 29, 1)},  // the next one is four years on
    {"0 0 0 * * * 2020", at(2024, 5, 1)},   // no further year: none
};

void BM_NextFire(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  auto schedule = CronSchedule::parse(c.expr);
  for (auto _ : state) benchmark::DoNotOptimize(schedule.next_after(c.after));
  state.SetLabel(c.expr);
}
BENCHMARK(BM_NextFire)->DenseRange(0, 3);

void BM_ParseAndNextFire(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  Trigger trigger = Trigger::Cron{c.expr};
  for (auto _ : state) benchmark::DoNotOptimize(next_fire_after(trigger, c.after));
  state.SetLabel(c.expr);
}
BENCHMARK(BM_ParseAndNextFire)->DenseRange(0, 3);

void BM_CivilConversionFloor(benchmark::State& state) {
  int year = 2024;
  unsigned month = 5, day = 1, hour = 12;
  for (auto _ : state) {
    benchmark::DoNotOptimize(year);
    benchmark::DoNotOptimize(types::Timestamp::from_civil(year, month, day, hour, 0, 0));
  }
}
BENCHMARK(BM_CivilConversionFloor);

}  // namespace
