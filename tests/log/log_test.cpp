/*
 * Tests the process-wide logger: how a filter string decides which target and level are enabled,
 * how invalid directives are reported on stderr, and how a line with fields is formatted. Each
 * test installs a Captured hook before changing the filter and clears it at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"

using namespace kestrune;

namespace {

// Appends each line it is handed; it has no lock, which is enough for these single-threaded tests.
struct Captured {
  std::vector<std::string> lines;
  static void add(void* self, std::string_view line) { static_cast<Captured*>(self)->lines.emplace_back(line); }
};

}  // namespace

// A target directive covers that name and names below it after "::", but not a longer name sharing
// the prefix. A bare target enables all its levels, and "off" silences even errors.
TEST(LogFilter, LevelsAndTargets) {
  Captured cap;
  log::set_capture(&Captured::add, &cap);
  struct Case {
    const char* filter;
    const char* target;
    log::Level level;
    bool enabled;
  } cases[] = {
      {"", "kestrune_api::turn", log::Level::Warn, false},  // only errors without a level
      {"", "kestrune_api::turn", log::Level::Error, true},
      {"info", "kestrune_api::turn", log::Level::Info, true},
      {"info", "kestrune_api::turn", log::Level::Debug, false},
      {"warn,kestrune_storage=debug", "kestrune_storage::db", log::Level::Debug, true},
      {"warn,kestrune_storage=debug", "kestrune_storage", log::Level::Debug, true},
      {"warn,kestrune_storage=debug", "kestrune_storage_x", log::Level::Debug, false},
      {"warn,kestrune_storage=debug", "kestrune_api", log::Level::Info, false},
      {"kestrune_cli", "kestrune_cli::smoke", log::Level::Trace, true},
      {"info,kestrune_cli=off", "kestrune_cli", log::Level::Error, false},
  };
  for (const auto& c : cases) {
    // Stderr is captured around set_filter to swallow any diagnostics it prints for these filters.
    testing::internal::CaptureStderr();
    log::set_filter(c.filter);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(log::enabled(c.target, c.level), c.enabled) << c.filter << " " << c.target;
  }
  // Clears the hook so later tests do not write into this test's destroyed local.
  log::set_capture(nullptr, nullptr);
}

TEST(LogFilter, InvalidDirectivesAreReportedAndSkipped) {
  Captured cap;
  log::set_capture(&Captured::add, &cap);
  testing::internal::CaptureStderr();
  // Each bad directive yields one stderr line and is dropped, while the valid "info" still takes
  // effect.
  log::set_filter("info,kestrune_api=loud,bad target=debug");
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ignoring `kestrune_api=loud`: invalid level\nignoring `bad target=debug`: invalid target\n");
  EXPECT_TRUE(log::enabled("kestrune_api", log::Level::Info));
  log::set_capture(nullptr, nullptr);
}

TEST(LogWrite, FormatsFields) {
  Captured cap;
  log::set_capture(&Captured::add, &cap);
  log::set_filter("info");
  log::info("kestrune_api::turn", "turn started", {{"session_id", "sess_1"}, {"note", "two words"}, {"n", 3}});
  log::debug("kestrune_api::turn", "hidden");
  ASSERT_EQ(cap.lines.size(), 1u);
  // A value containing a space is quoted and a number is written bare; the debug line is filtered
  // out, leaving one line.
  EXPECT_EQ(cap.lines[0], " INFO kestrune_api::turn: turn started session_id=sess_1 note=\"two words\" n=3");
  log::set_capture(nullptr, nullptr);
}
