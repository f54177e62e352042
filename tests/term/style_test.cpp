/*
 * Tests the terminal styling helpers: the colour decision, ANSI painting, diff colouring, the
 * banner, pretty JSON, truncation by characters, and table cells. Most cases call pure "_if"
 * variants with the decision passed in as a flag. probe_output instead runs the separately built
 * paint probe in a child process, so the decision the library makes on its own from the real
 * environment and standard error is checked end to end.
 */
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "term/env_fixture.h"

#include "term/style.h"
#include "term/table.h"
#include "test_paths.h"

namespace kestrune::term {
namespace {

using testing::env_of;

// NO_COLOR with any value turns colour off, even an empty or non-UTF-8 value. TERM=dumb does not
// turn it off. With neither variable set, the tty flag alone decides.
TEST(ColorDecision, NoColorWinsEvenEmptyAndOnlyStderrCounts) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tty;
    bool expected;
  } cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{{"NO_COLOR", ""}}, true, false},
      {{{"NO_COLOR", "1"}}, true, false},
      {{{"NO_COLOR", "\xff"}}, true, false},
      {{{"TERM", "dumb"}}, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_color_support(env_of(c.env), c.tty), c.expected);
}

// Colour wraps the text in the given SGR code and a reset. Empty text stays empty, so no bare
// escape pair is written.
TEST(Paint, WrapsOnlyNonEmptyTextWhenColourIsOn) {
  EXPECT_EQ(paint_if(true, "1;36", "My agent>"), "\x1b[1;36mMy agent>\x1b[0m");
  EXPECT_EQ(paint_if(true, "31", ""), "");
  EXPECT_EQ(paint_if(false, "31", "boom"), "boom");
}

// Runs the probe with a pseudo-terminal as standard error and a file as
// standard output; returns what landed in the file.
std::string probe_output(bool stderr_tty, bool set_no_color) {
  // mkstemp replaces the X's and opens the file. The forked child inherits the descriptor and
  // writes through it.
  char path[] = "/tmp/term-probe-XXXXXX";
  int out = mkstemp(path);
  EXPECT_GE(out, 0);
  const std::string probe = kestrune::testing::build_path(TERM_PAINT_PROBE);
  int master = -1;
  // forkpty gives the child a pseudo-terminal on all its standard streams, and standard output is
  // then moved to the file, so only standard error stays a terminal. A plain fork keeps the test's
  // streams, and both stdout and stderr are moved to the file, so neither is a terminal.
  pid_t pid = stderr_tty ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    if (!stderr_tty) dup2(out, STDERR_FILENO);
    // The test process may itself carry NO_COLOR, so the child clears it and sets it to empty only
    // when asked.
    unsetenv("NO_COLOR");
    if (set_no_color) setenv("NO_COLOR", "", 1);
    execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. Exit code 127 makes the parent's status check fail, and _exit
    // skips the destructors and buffer flushes copied from the test process.
    _exit(127);
  }
  int status = 0;
  // The file is read only after the child has exited, so the probe's write is complete.
  waitpid(pid, &status, 0);
  if (master >= 0) close(master);
  close(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  unlink(path);
  return ss.str();
}

// Standard output is a file in all three runs, so only standard error being a terminal and
// NO_COLOR decide whether "x" comes back red.
TEST(Paint, DecidedByStandardErrorBeingATerminal) {
  EXPECT_EQ(probe_output(/*stderr_tty=*/true, /*no_color=*/false), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(probe_output(/*stderr_tty=*/true, /*no_color=*/true), "x");
  EXPECT_EQ(probe_output(/*stderr_tty=*/false, /*no_color=*/false), "x");
}

// Lines starting "---" or "+++" are never painted, even "---more". "--" counts as a removal. Only
// "@@" marks a hunk, so a lone "@" stays plain. A carriage return before a newline is dropped in
// both modes, and the final newline is not kept. A blank line passes through.
TEST(ColorizeDiff, PaintsHunksAndChangesButNeverFileHeaders) {
  std::string diff =
      "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-old\n+new\r\n same\n--\n---more\n@\n";
  EXPECT_EQ(colorize_diff_if(true, diff),
            "--- a/f\n+++ b/f\n\x1b[36m@@ -1,2 +1,2 @@\x1b[0m\n\x1b[41m-old\x1b[0m\n\x1b[42m+new\x1b[0m\n same\n"
            "\x1b[41m--\x1b[0m\n---more\n@");
  EXPECT_EQ(colorize_diff_if(false, diff), "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-old\n+new\n same\n--\n---more\n@");
  EXPECT_EQ(colorize_diff_if(true, ""), "");
  EXPECT_EQ(colorize_diff_if(true, "a\n\nb"), "a\n\nb");
}

TEST(Banner, FiveLinesWithTheTextInColumnSeventeen) {
  std::string plain = render_banner_if(false);
  std::vector<std::string> lines;
  std::stringstream ss(plain);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(plain.back(), '\n');
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "    \\\\   //");
  EXPECT_EQ(lines[2].substr(0, 16), "   ( o   o )    ");
  EXPECT_TRUE(lines[2].substr(16).starts_with("kestrune \u00b7 "));
  EXPECT_EQ(lines[3].substr(0, 16), "    \\  -  /     ");
  EXPECT_EQ(lines[4].substr(0, 16), "     \\___/      ");
  for (size_t i = 2; i < 5; ++i) EXPECT_NE(lines[i][16], ' ') << i;
  EXPECT_EQ(render_banner_if(true), "\x1b[35m" + plain + "\x1b[0m");
}

// Members keep their source order rather than being sorted. Empty arrays and objects print inline.
// Non-ASCII text stays unescaped. An empty object prints as "{}".
TEST(PrettyJson, TwoBlankIndentInMemberOrder) {
  types::Json v = types::parse_json(R"({"z":1,"a":[],"o":{},"l":[1,"é"]})");
  EXPECT_EQ(to_pretty_json(v), "{\n  \"z\": 1,\n  \"a\": [],\n  \"o\": {},\n  \"l\": [\n    1,\n    \"é\"\n  ]\n}");
  EXPECT_EQ(to_pretty_json(types::Json::object()), "{}");
}

// The limit counts code points, and the ellipsis is counted in it. Twenty-one letters at a limit
// of 20 keep 19 plus the ellipsis, so the result has 20 characters. Text at the limit is
// unchanged, and each multi-byte character counts as one.
TEST(Truncate, CountsScalarValues) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  } cases[] = {
      {"abcdefghijklmnopqrstu", 20, "abcdefghijklmnopqrs\u2026"},
      {"abcdefghijklmnopqrst", 20, "abcdefghijklmnopqrst"},
      {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"\u7ea2\u96bc\u7ea2\u96bc", 2, "\u7ea2\u2026"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_with_ellipsis(c.text, c.max), c.expected) << c.text;
}

// Widths count characters: six é characters take 12 bytes but 6 columns. They overflow a width of
// 4, so only their own line shifts, by two. A single é pads to 4 as if it were ASCII. The width-0
// last column is never padded.
TEST(Table, WidthsInCharactersAndOverlongCellsPushOnlyTheirLine) {
  const size_t widths[] = {4, 3, 0};
  std::string header[] = {"ID", "K", "LAST"};
  std::string wide[] = {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "x", "tail"};
  std::string narrow[] = {"\u00e9", "y", "z"};
  std::string out = table_line(widths, header) + table_line(widths, wide) + table_line(widths, narrow);
  EXPECT_EQ(out, "ID   K   LAST\n\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 x   tail\n\u00e9    y   z\n");
}

// Text accepts only strings. Seconds accepts only non-negative integers. Count accepts only
// integers, so 3.0 shows "-", and the largest 64-bit unsigned value prints exactly. Dollars and
// the Amount kinds take any number, round it (4.999 becomes $5.00, 2.26 becomes 2.3) and keep
// negatives. A null pointer gives "-".
TEST(Table, JsonCellKinds) {
  struct Case {
    const char* json;
    CellKind kind;
    const char* expected;
  } cases[] = {
      {R"("t")", CellKind::Text, "t"},       {"null", CellKind::Text, "-"},        {"5", CellKind::Text, "-"},
      {"3600", CellKind::Seconds, "3600 s"}, {"-1", CellKind::Seconds, "-"},       {"1.5", CellKind::Seconds, "-"},
      {R"("60")", CellKind::Seconds, "-"},   {"7", CellKind::Count, "7"},          {"3.0", CellKind::Count, "-"},
      {"5", CellKind::Dollars, "$5.00"},     {"4.999", CellKind::Dollars, "$5.00"}, {"true", CellKind::Dollars, "-"},
      {"-2", CellKind::Amount2, "-2.00"},    {"2.26", CellKind::Amount1, "2.3"},   {"18446744073709551615", CellKind::Count, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    types::Json v = types::parse_json(c.json);
    EXPECT_EQ(json_cell(&v, c.kind), c.expected) << c.json;
  }
  EXPECT_EQ(json_cell(nullptr, CellKind::Count), "-");
}

}  // namespace
}  // namespace kestrune::term
