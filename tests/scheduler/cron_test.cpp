/*
 * Tests cron triggers through next_fire_after and validate. One table pins next fire times,
 * covering seconds, named months and weekdays, an optional year field and the 1970-2100 range. A
 * second table pins the parse error text for each field. A randomized run builds 2000 expressions,
 * feeds croner's form of each to a node script, and compares every next fire with its answer.
 */
#include "scheduler/cron.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "scheduler/civil_time.h"

#include "scheduler/timing.h"
#include "test_paths.h"

namespace kestrune::scheduler {
namespace {

using testing::at;

// Next fire of a cron expression after the given instant, or nullopt when none exists.
std::optional<types::Timestamp> next(std::string expr, types::Timestamp after) {
  return next_fire_after(Trigger::Cron{std::move(expr)}, after);
}

TEST(Cron, NextFireTimes) {
  struct Case {
    const char* expr;
    types::Timestamp after;
    std::optional<types::Timestamp> expected;
  };
  // Fields are second, minute, hour, day of month, month and day of week, then an optional year.
  // Day of week counts 1 as Sunday: from Monday 2024-05-06, "1" fires Sunday the 12th. Fires fall
  // strictly after the instant. In the longest case, 17:40:46 on Friday 2024-03-29 is past second
  // 45, minute 40 is the last one allowed, 18:00 is past hour 17, the weekend is excluded, and
  // April to November are not listed. The next fire is therefore Monday 2024-12-02 09:00:00.
  const std::vector<Case> cases = {
      {"0 0 8 * * *", at(2024, 5, 1, 8), at(2024, 5, 2, 8)},
      {"0 0 8 * * *", at(2024, 5, 1, 7, 59, 59, 500000000), at(2024, 5, 1, 8)},
      {"* * * * * *", at(2024, 5, 1, 12, 0, 0, 250000000), at(2024, 5, 1, 12, 0, 1)},
      {"* * * * * *", at(2024, 5, 1, 12), at(2024, 5, 1, 12, 0, 1)},
      {"0 0 0 31 * *", at(2024, 4, 15), at(2024, 5, 31)},
      {"0 0 0 29 2 *", at(2023, 3, 1), at(2024, 2, 29)},
      {"0 0 0 29 2 *", at(2024, 2, 29, 0, 0, 1), at(2028, 2, 29)},
      {"0 0 0 29 2 *", at(2096, 3, 1), std::nullopt},  // 2100 is no leap year
      {"0 0 12 * * 1", at(2024, 5, 6), at(2024, 5, 12, 12)},  // Monday -> Sunday
      {"0 0 12 * * SUN", at(2024, 5, 6), at(2024, 5, 12, 12)},
      {"0 0 12 * * sat", at(2024, 5, 6), at(2024, 5, 11, 12)},
      {"0 0 0 13 * 6", at(2024, 1, 1), at(2024, 9, 13)},  // both day fields: a Friday the 13th
      {"0 0 0 * * * 2020", at(2024, 1, 1), std::nullopt},
      {"0 0 0 1 1 * 2030", at(1960, 6, 1), at(2030, 1, 1)},
      {"0 0 0 * * *", at(1800, 6, 1), at(1970, 1, 1)},
      {"0 0 0 * * *", at(2100, 12, 31), std::nullopt},
      {"0 0 0 * * *", at(9999, 12, 31, 23, 59, 59), std::nullopt},
      {"59 59 23 31 12 *", at(2024, 12, 31, 23, 59, 58, 999999999), at(2024, 12, 31, 23, 59, 59)},
      {"59 59 23 31 12 *", at(2024, 12, 31, 23, 59, 59), at(2025, 12, 31, 23, 59, 59)},
      {"*/15 */20 9-17 ? JAN-MAR,DEC MON-FRI", at(2024, 3, 29, 17, 40, 46), at(2024, 12, 2, 9)},
      {"30 5/20 * * * *", at(2024, 1, 1, 0, 45, 30), at(2024, 1, 1, 1, 5, 30)},
      {"0 0 0 1 1 * 2025-2030/2", at(2025, 6, 1), at(2027, 1, 1)},
      {"\t0  0 8 * *\t*  ", at(2024, 5, 1, 8), at(2024, 5, 2, 8)},
  };
  for (const auto& c : cases) {
    // Each failure message shows the expression and the starting instant.
    EXPECT_EQ(next(c.expr, c.after), c.expected) << c.expr << " after " << format_rfc3339(c.after);
    // Repeat calls with the same input must agree, catching any answer that depends on an earlier
    // call.
    EXPECT_EQ(next(c.expr, c.after), next(c.expr, c.after));
  }
}

TEST(Cron, ParserMessagesNameTheFieldAndTheValue) {
  struct Case {
    const char* expr;
    const char* message;
  };
  // Out-of-range values name the field and its range. Weekday 0 is refused because weeks count
  // 1-7, and a 23-digit number still reports its full text. `?` is rejected in the second field,
  // and an empty list item shows as ``.
  const std::vector<Case> cases = {
      {"0 0 12 * * 0", "cron parse: day of week field: value 0 out of range 1-7"},
      {"0 0 12 * * 8", "cron parse: day of week field: value 8 out of range 1-7"},
      {"60 * * * * *", "cron parse: second field: value 60 out of range 0-59"},
      {"* 60 * * * *", "cron parse: minute field: value 60 out of range 0-59"},
      {"* * 24 * * *", "cron parse: hour field: value 24 out of range 0-23"},
      {"* * * 0 * *", "cron parse: day of month field: value 0 out of range 1-31"},
      {"* * * 32 * *", "cron parse: day of month field: value 32 out of range 1-31"},
      {"* * * * 13 *", "cron parse: month field: value 13 out of range 1-12"},
      {"* * * * * * 1969", "cron parse: year field: value 1969 out of range 1970-2100"},
      {"* * * * * * 2101", "cron parse: year field: value 2101 out of range 1970-2100"},
      {"* * * * * 99999999999999999999999", "cron parse: day of week field: value 99999999999999999999999 out of range 1-7"},
      {"* * * * FOO *", "cron parse: month field: invalid value `FOO`"},
      {"* * * * * MONDAY", "cron parse: day of week field: invalid value `MONDAY`"},
      {"* * * SUN * *", "cron parse: day of month field: invalid value `SUN`"},
      {"? * * * * *", "cron parse: second field: invalid value `?`"},
      {"1,,2 * * * * *", "cron parse: second field: invalid value ``"},
      {"5-2 * * * * *", "cron parse: second field: range `5-2` runs backwards"},
      {"*/0 * * * * *", "cron parse: second field: step 0 in `*/0`"},
      {"*/x * * * * *", "cron parse: second field: invalid step in `*/x`"},
      {"1-2-3 * * * * *", "cron parse: second field: invalid value `1-2-3`"},
      {"0 0 8 * *", "cron parse: expected 6 or 7 fields, found 5"},
      {"0 0 8 * * * 2024 x", "cron parse: expected 6 or 7 fields, found 8"},
      {"", "cron parse: expected 6 or 7 fields, found 0"},
  };
  // Every bad expression must also make next throw, not only validate.
  for (const auto& c : cases) {
    try {
      validate(Trigger::Cron{c.expr});
      ADD_FAILURE() << c.expr << " parsed";
    } catch (const TriggerError& e) {
      EXPECT_EQ(e.kind(), TriggerError::Kind::CronParse);
      EXPECT_EQ(e.display(), c.message) << c.expr;
    }
    EXPECT_THROW(next(c.expr, at(2024, 1, 1)), TriggerError) << c.expr;
  }
}

// ---------------------------------------------------------------------------
// Agreement with croner, a widely used cron library, as an outside oracle.

struct Field {
  // Inclusive bounds of one field.
  unsigned min, max;
};
// Bounds in field order: second, minute, hour, day of month, month, day of week.
constexpr Field kFields[] = {{0, 59}, {0, 59}, {0, 23}, {1, 31}, {1, 12}, {1, 7}};

// One field as this scheduler writes it and as croner does (weekdays 0-6).
std::pair<std::string, std::string> random_field(std::mt19937_64& rng, int index) {
  const Field f = kFields[index];
  const unsigned span = f.max - f.min + 1;
  // shift lowers each weekday number by one in croner's form; stars and steps are written the same
  // for both.
  const int shift = index == 5 ? -1 : 0;
  // Uniform value in [min, max] taken from rng modulo the span.
  auto value = [&] { return f.min + static_cast<unsigned>(rng() % span); };
  auto both = [&](unsigned v) { return std::pair{std::to_string(v), std::to_string(static_cast<int>(v) + shift)}; };
  auto item = [&]() -> std::pair<std::string, std::string> {
    // Five item shapes: single value, range, stepped range, value with a step, and star with a
    // step. Steps run from 1 to the field's span.
    switch (rng() % 5) {
      case 0: return both(value());
      case 1: {
        unsigned a = value(), b = value();
        // Bounds are put in ascending order, since a backwards range is a parse error.
        if (a > b) std::swap(a, b);
        auto [ra, ca] = both(a);
        auto [rb, cb] = both(b);
        return {ra + "-" + rb, ca + "-" + cb};
      }
      case 2: {
        unsigned a = value(), b = value(), step = 1 + static_cast<unsigned>(rng() % span);
        if (a > b) std::swap(a, b);
        auto [ra, ca] = both(a);
        auto [rb, cb] = both(b);
        std::string s = "/" + std::to_string(step);
        return {ra + "-" + rb + s, ca + "-" + cb + s};
      }
      case 3: {
        auto [ra, ca] = both(value());
        std::string s = "/" + std::to_string(1 + rng() % span);
        return {ra + s, ca + s};
      }
      default: {
        std::string s = "*/" + std::to_string(1 + rng() % span);
        return {s, s};
      }
    }
  };
  // One field in three is a bare star.
  if (rng() % 3 == 0) return {"*", "*"};
  auto [ours, theirs] = item();
  // Up to two more comma-joined items: extra starts at 0, 1 or 2, and each added item needs a
  // further coin flip. Two extra items therefore come with chance 1/3 × 1/4 = 1/12.
  for (int extra = static_cast<int>(rng() % 3); extra > 0 && rng() % 2 == 0; --extra) {
    auto [o, t] = item();
    ours += "," + o;
    theirs += "," + t;
  }
  return {ours, theirs};
}

// Runs the node script under tests/peers/croner with the whole input on stdin and returns its
// stdout; the caller expects one answer per line.
std::string run_croner(const std::string& input) {
  auto dir = std::filesystem::path(kestrune::testing::source_path("tests/peers/croner"));
  // A missing install records a failure and returns no output, so the caller's first getline fails
  // too.
  if (!std::filesystem::exists(dir / "node_modules/croner")) {
    ADD_FAILURE() << "croner is not installed; scripts/setup installs it";
    return "";
  }
  // The pid in the name keeps separate test processes from sharing one input file.
  auto in = std::filesystem::temp_directory_path() / ("croner-in-" + std::to_string(::getpid()));
  std::ofstream(in) << input;
  std::string cmd = "node '" + (dir / "next_fire.js").string() + "' < '" + in.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A nonzero exit from node fails the test even if some output arrived.
    EXPECT_EQ(::pclose(p), 0) << cmd;
  }
  std::filesystem::remove(in);
  return out;
}

TEST(Cron, AgreesWithCronerOnRandomExpressions) {
  // Fixed seed, so every run checks the same 2000 expressions.
  std::mt19937_64 rng(18106);
  // Start instants are drawn in milliseconds between 1970 and the end of 2099.
  const int64_t lo = at(1970, 1, 1).unix_millis();
  const int64_t hi = at(2099, 12, 31, 23, 59, 59).unix_millis();
  struct Probe {
    std::string ours;
    types::Timestamp after;
  };
  std::vector<Probe> probes;
  std::string input;
  for (int i = 0; i < 2000; ++i) {
    std::string ours, theirs;
    for (int f = 0; f < 6; ++f) {
      auto [o, t] = random_field(rng, f);
      ours += (f ? " " : "") + o;
      theirs += (f ? " " : "") + t;
    }
    // Draws a start in [lo, hi).
    int64_t ms = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo));
    probes.push_back({ours, *types::Timestamp::from_unix_millis(ms)});
    // One line per question: croner's expression, a tab, then the start in Unix milliseconds.
    input += theirs + "\t" + std::to_string(ms) + "\n";
  }
  std::istringstream answers(run_croner(input));
  const int64_t last_ms = at(2100, 12, 31, 23, 59, 59).unix_millis();
  int compared = 0;
  for (const auto& p : probes) {
    std::string line;
    ASSERT_TRUE(std::getline(answers, line)) << "croner gave fewer answers than questions";
    std::optional<types::Timestamp> theirs;
    // Each answer line is "none", an error text, or a fire time in Unix milliseconds.
    if (line != "none") {
      ASSERT_EQ(line.rfind("error", 0), std::string::npos) << p.ours << ": " << line;
      int64_t ms = std::stoll(line);
      // croner searches further than 2100; past it this scheduler has none.
      if (ms <= last_ms) theirs = types::Timestamp::from_unix_millis(ms);
    }
    // Millisecond digits in the message match the precision of the drawn starts.
    EXPECT_EQ(next(p.ours, p.after), theirs) << p.ours << " after " << format_rfc3339(p.after, types::FractionDigits::Millis);
    ++compared;
  }
  // Confirms every probe reached a comparison.
  EXPECT_EQ(compared, 2000);
}

}  // namespace
}  // namespace kestrune::scheduler
