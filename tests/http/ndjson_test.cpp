/*
 * Tests the NDJSON line reader, UTF-8 checking and HTTP status texts. Each reader case is fed in
 * two pieces, cut at every possible position, then finished, and must give the same items each
 * time, so a line's outcome never depends on where a chunk boundary falls. The UTF-8 cases compare
 * the description of the first fault found, and the status cases check the code followed by its
 * phrase.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/ndjson.h"
#include "http/status.h"
#include "http/utf8.h"

using namespace kestrune::http;

namespace {

// Feeds the first `at` bytes, then the rest, then calls finish. When `at` is 0 or input.size(),
// one piece is empty, and the cases expect that to change nothing.
std::vector<NdjsonItem> read_split(std::string_view input, size_t at, size_t limit = 1024) {
  NdjsonReader r(limit);
  std::vector<NdjsonItem> out;
  r.feed(input.substr(0, at), out);
  r.feed(input.substr(at), out);
  r.finish(out);
  return out;
}

}  // namespace

TEST(NdjsonReader, SplitsLinesWhateverTheChunking) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<NdjsonItem> expected;
    size_t limit = 1024;
  };
  // With limit 4, the 10-byte line yields one error item in its place and reading resumes at the
  // next line. The last-line case shows that finish emits a final line that has no LF.
  std::vector<Case> cases = {
      {"lines", "{\"a\":1}\n{\"b\":2}\n", {std::string("{\"a\":1}"), std::string("{\"b\":2}")}},
      {"empty pieces are skipped", "\n\n{}\n\n[]\n", {std::string("{}"), std::string("[]")}},
      {"CR is kept, a lone CR is a line", "{}\r\n\r\n", {std::string("{}\r"), std::string("\r")}},
      {"last line without LF", "{}\n{\"done\":true}", {std::string("{}"), std::string("{\"done\":true}")}},
      {"invalid UTF-8 replaced", "\"a\xFF\"\n", {std::string("\"a\xEF\xBF\xBD\"")}},
      {"over-long line skipped", "0123456789\nok\n", {NdjsonError{"line longer than 4 bytes"}, std::string("ok")}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `at` runs from 0 through size inclusive, so both empty-piece splits are covered. ASSERT
    // stops the case at its first failing split.
    for (size_t at = 0; at <= c.input.size(); ++at) {
      ASSERT_EQ(read_split(c.input, at, c.limit), c.expected) << "split at " << at;
    }
  }
}

TEST(Utf8, FindsTheFirstBadSequence) {
  struct Case {
    std::string text;
    std::optional<std::string> fault;
  };
  std::vector<Case> cases = {
      {"plain ascii text that is long enough for the fast path", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"abc\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 3"},        // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // above U+10FFFF
      {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"0123456789\xE2\x82", "incomplete utf-8 byte sequence from index 10"},
  };
  for (const auto& c : cases) {
    auto f = check_utf8(c.text);
    // The optional fault is mapped to its description, so the absence of a fault and the fault
    // text compare in one expectation.
    EXPECT_EQ(f ? std::optional<std::string>(f->describe()) : std::nullopt, c.fault) << c.text;
  }
  // Both the lone bad byte and the incomplete sequence at the end are each replaced by one
  // replacement sequence.
  EXPECT_EQ(lossy_utf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(Status, ShowsCodeAndStandardPhrase) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(404), "404 Not Found");
  // A code with no known phrase still shows its number, followed by a fixed placeholder.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}
