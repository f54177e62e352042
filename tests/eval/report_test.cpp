/*
 * Tests the eval report renderers. An EvalReport holds a suite name, start and finish times,
 * per-case results and a pass rate. eval_report_json builds the JSON value that the pretty and
 * compact forms print. render_eval_report_text gives a readable summary, and
 * write_eval_report_json writes the pretty form to a file, throwing ReportWriteError when it
 * cannot. Times are written as UTC text ending in Z.
 */
#include "eval/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrune::eval {
namespace {

// Dereferences the optional from from_unix, so every call must pass a seconds and nanoseconds pair
// it accepts.
types::Timestamp at(int64_t secs, uint32_t nanos) { return *types::Timestamp::from_unix(secs, nanos); }

// The fourth field is rendered as transcript_len in JSON and as "events" in the text form; the
// fifth is duration_ms.
EvalCaseResult pass(std::string id, uint64_t events = 3, uint64_t ms = 7) {
  return {std::move(id), true, {}, events, ms};
}
EvalCaseResult fail(std::string id, std::vector<std::string> reasons, uint64_t events = 5, uint64_t ms = 9) {
  return {std::move(id), false, std::move(reasons), events, ms};
}

// The pretty form indents by two spaces and has no trailing newline. Status is "pass" or "fail",
// and passing cases have no reasons key at all. pass_rate keeps a fraction for 0.0 and prints 2/3
// at float precision as 0.6666667.
TEST(EvalReportTest, PrettyAndCompactForms) {
  EvalReport report{"smoke", at(1797007190, 123000000), at(1797007190, 131000000),
                    {fail("greets-user", {"tool_invocation_count: tool \"read_file\" expected=1 actual=0"}, 3, 7)},
                    0.0f};
  EXPECT_EQ(render_eval_report_pretty(report),
            "{\n"
            "  \"suite\": \"smoke\",\n"
            "  \"started_at\": \"2026-12-11T16:39:50.123Z\",\n"
            "  \"finished_at\": \"2026-12-11T16:39:50.131Z\",\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"case_id\": \"greets-user\",\n"
            "      \"status\": \"fail\",\n"
            "      \"reasons\": [\n"
            "        \"tool_invocation_count: tool \\\"read_file\\\" expected=1 actual=0\"\n"
            "      ],\n"
            "      \"transcript_len\": 3,\n"
            "      \"duration_ms\": 7\n"
            "    }\n"
            "  ],\n"
            "  \"pass_rate\": 0.0\n"
            "}");
  report.results = {pass("a"), pass("b"), fail("c", {"x\ny"})};
  report.pass_rate = 2.0f / 3.0f;
  EXPECT_EQ(render_eval_report_compact(report),
            R"({"suite":"smoke","started_at":"2026-12-11T16:39:50.123Z","finished_at":"2026-12-11T16:39:50.131Z",)"
            R"("results":[{"case_id":"a","status":"pass","transcript_len":3,"duration_ms":7},)"
            R"({"case_id":"b","status":"pass","transcript_len":3,"duration_ms":7},)"
            R"({"case_id":"c","status":"fail","reasons":["x\ny"],"transcript_len":5,"duration_ms":9}],)"
            R"("pass_rate":0.6666667})");
  report.results.clear();
  report.pass_rate = 0.0f;
  // An empty result list is printed as [] on one line rather than spread over two.
  EXPECT_NE(render_eval_report_pretty(report).find("\"results\": [],"), std::string::npos);
}

// Fractional seconds come in groups of three digits: none for zero nanoseconds, then millisecond,
// microsecond or nanosecond precision, as the value needs.
TEST(EvalReportTest, TimesKeepOnlyTheDigitsTheyNeed) {
  struct Case {
    uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {{0, "2026-12-11T16:39:50Z"},
                        {123000000, "2026-12-11T16:39:50.123Z"},
                        {123456000, "2026-12-11T16:39:50.123456Z"},
                        {123456789, "2026-12-11T16:39:50.123456789Z"}};
  for (const auto& c : cases) {
    EvalReport report{"s", at(1797007190, c.nanos), at(1797007190, c.nanos), {}, 1.0f};
    EXPECT_EQ(eval_report_json(report)["started_at"], c.text);
  }
}

// The header gives passed over total and the rate as a percent with one decimal. Each row pads the
// id to 40 characters and adds a space before the event count. Each reason goes on its own line,
// indented eight spaces after a dash.
TEST(EvalReportTest, TextForm) {
  EvalReport report{"smoke", at(0, 0), at(0, 0),
                    {pass("greets-user"), fail("reads-file", {"tool_invocation_count: tool \"read_file\" expected=1 actual=0"})},
                    0.5f};
  EXPECT_EQ(render_eval_report_text(report),
            "suite: smoke \u2014 1/2 passed (50.0%)\n"
            "  PASS  greets-user                              3 events, 7 ms\n"
            "  FAIL  reads-file                               5 events, 9 ms\n"
            "        - tool_invocation_count: tool \"read_file\" expected=1 actual=0\n");
  // Padding counts characters; a long id is written whole; rates round as printf does.
  std::string long_id(45, 'x');
  // The first id is three characters in six bytes, so 37 blanks bring it to 40 characters. The
  // 45-character id exceeds the width and gets only the separating space.
  report.results = {pass("\xC3\xA9\xC3\xA9\xC3\xA9"), pass(long_id), fail("z", {"a", "b"})};
  report.pass_rate = 2.0f / 3.0f;
  std::string text = render_eval_report_text(report);
  EXPECT_NE(text.find("(66.7%)"), std::string::npos);
  EXPECT_NE(text.find("  PASS  \xC3\xA9\xC3\xA9\xC3\xA9" + std::string(37, ' ') + " 3 events"), std::string::npos);
  EXPECT_NE(text.find("  PASS  " + long_id + " 3 events"), std::string::npos);
  EXPECT_NE(text.find("        - a\n        - b\n"), std::string::npos);
  report.pass_rate = 1.0f;
  EXPECT_NE(render_eval_report_text(report).find("(100.0%)"), std::string::npos);
  // In JSON a rate of 1.0 keeps its decimal point instead of printing as 1.
  EXPECT_EQ(types::to_json_text(eval_report_json(report)["pass_rate"]), "1.0");
}

// The file holds exactly the pretty text, with no trailing newline. Writing under a missing
// directory throws an Io-kind error whose message names the path and gives the OS error text and
// code.
TEST(EvalReportTest, WriteFile) {
  auto dir = std::filesystem::temp_directory_path() / ("eval-report-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EvalReport report{"s", at(0, 0), at(0, 0), {pass("a")}, 1.0f};
  write_eval_report_json(report, dir / "r.json");
  std::ifstream in(dir / "r.json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), render_eval_report_pretty(report));
  EXPECT_NE(ss.str().back(), '\n');
  auto missing = dir / "no" / "r.json";
  try {
    write_eval_report_json(report, missing);
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const ReportWriteError& e) {
    EXPECT_EQ(e.kind(), ReportWriteError::Kind::Io);
    EXPECT_EQ(std::string(e.what()),
              "io error writing " + missing.string() + ": No such file or directory (os error 2)");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::eval
