// The outcome of a suite run and its three forms: the pretty JSON file, the
// compact JSON the server answers, and the text summary the command prints;
// with the errors of running a suite and of writing its report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/events.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::eval {

struct EvalCaseResult {
  std::string case_id;
  bool passed = false;               // status pass, or fail with `reasons`
  std::vector<std::string> reasons;  // at least one when failed, in grader order
  uint64_t transcript_len = 0;       // agent events of the run; 0 when it never ran
  uint64_t duration_ms = 0;
  bool operator==(const EvalCaseResult&) const = default;
};

struct EvalReport {
  std::string suite;
  types::Timestamp started_at;
  types::Timestamp finished_at;
  std::vector<EvalCaseResult> results;
  float pass_rate = 0.0f;  // passed / results; 0 when there are none
};

// {"suite", "started_at", "finished_at", "results": [{"case_id", "status",
// "reasons" (only when failed), "transcript_len", "duration_ms"}], "pass_rate"}.
// Times are RFC 3339 UTC with 0, 3, 6 or 9 fraction digits.
types::Json eval_report_json(const EvalReport& report);
// The same in compact form (the server's answer): pass_rate in its shortest
// 32-bit form (0.6666667, 1.0).
std::string render_eval_report_compact(const EvalReport& report);
// The same, two-space indented, with no line feed after the closing brace.
std::string render_eval_report_pretty(const EvalReport& report);
// "suite: NAME — P/N passed (R%)" then a PASS/FAIL line per case and a line
// per reason; every line ends with a line feed.
std::string render_eval_report_text(const EvalReport& report);

// Running a suite failed: "agent: {}" over the run's AgentError.
class EvalRunError : public types::Error {
 public:
  explicit EvalRunError(const agent::AgentError& source);
};

// Writing the report file failed:
//   Io:   "io error writing {path}: {os text} (os error N)"
//   Json: "json serialization failed: {}"
class ReportWriteError : public types::Error {
 public:
  enum class Kind { Io, Json };
  static ReportWriteError io(const std::filesystem::path& path, int err);
  static ReportWriteError json(const std::string& message);
  Kind kind() const { return kind_; }

 private:
  ReportWriteError(Kind kind, std::string display);
  Kind kind_;
};

// Writes the pretty form as the file at `path`, through a temporary file
// beside it renamed into place (types/file_output.h). Throws
// ReportWriteError, or types::OutputTargetError for a path that is not a
// regular file.
void write_eval_report_json(const EvalReport& report, const std::filesystem::path& path);

}  // namespace kestrune::eval
