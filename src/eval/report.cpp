/*
 * Builds the JSON and text forms of a suite report and writes the pretty JSON to a file.
 * eval_report_json is the one source for both the compact and the pretty rendering, while the text
 * summary is formatted separately with fmt and pads case ids by code points. Failures from
 * rendering and from writing are wrapped as ReportWriteError of kind Json or Io.
 */
#include "eval/report.h"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "types/file_output.h"
#include "types/utf8.h"

namespace kestrune::eval {

namespace {

// Counts code points for column padding. A byte that starts no valid sequence counts as one and
// moves on by one byte. Example: "é1" is three bytes but two code points.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = types::utf8_sequence_length(s, i);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

size_t passed_count(const EvalReport& report) {
  size_t n = 0;
  for (const auto& r : report.results) n += r.passed ? 1 : 0;
  return n;
}

}  // namespace

types::Json eval_report_json(const EvalReport& report) {
  types::Json results = types::Json::array();
  for (const auto& r : report.results) {
    types::Json item = types::Json::object();
    item["case_id"] = r.case_id;
    item["status"] = r.passed ? "pass" : "fail";
    // The reasons key appears only for failed cases.
    if (!r.passed) item["reasons"] = r.reasons;
    item["transcript_len"] = r.transcript_len;
    item["duration_ms"] = r.duration_ms;
    results.push_back(std::move(item));
  }
  types::Json out = types::Json::object();
  out["suite"] = report.suite;
  out["started_at"] = types::format_rfc3339(report.started_at, types::FractionDigits::Auto);
  out["finished_at"] = types::format_rfc3339(report.finished_at, types::FractionDigits::Auto);
  out["results"] = std::move(results);
  // The rate is a 32-bit value: it is written in its own shortest form. The
  // double read back from that text has the same shortest form, so the
  // ordinary writer gives it unchanged (0.6666667, not 0.6666666865348816).
  std::string rate = types::format_f32(report.pass_rate);
  // When format_f32 gives the text "null", pass_rate is written as JSON null instead of a number.
  if (rate == "null") {
    out["pass_rate"] = nullptr;
  } else {
    // strtod reads the short 32-bit text back as a double, so the JSON writer prints the same
    // short digits.
    out["pass_rate"] = std::strtod(rate.c_str(), nullptr);
  }
  return out;
}

std::string render_eval_report_compact(const EvalReport& report) {
  return types::to_json_text(eval_report_json(report));
}

std::string render_eval_report_pretty(const EvalReport& report) {
  return types::to_json_pretty(eval_report_json(report));
}

std::string render_eval_report_text(const EvalReport& report) {
  std::string out;
  char percent[64];
  // The pass rate is printed as a percentage with one decimal: 2 of 3 passed gives 66.7.
  std::snprintf(percent, sizeof percent, "%.1f", static_cast<double>(report.pass_rate) * 100.0);
  out += fmt::format("suite: {} \u2014 {}/{} passed ({}%)\n", report.suite, passed_count(report),
                     report.results.size(), percent);
  for (const auto& r : report.results) {
    // Case ids are padded to 40 code points so the counts line up in a column; an id of 40 or more
    // code points gets no padding.
    size_t width = code_points(r.case_id);
    std::string padding(width < 40 ? 40 - width : 0, ' ');
    out += fmt::format("  {}  {}{} {} events, {} ms\n", r.passed ? "PASS" : "FAIL", r.case_id, padding,
                       r.transcript_len, r.duration_ms);
    for (const auto& reason : r.reasons) out += fmt::format("        - {}\n", reason);
  }
  return out;
}

// The agent error is kept as the nested exception, next to the prefixed display text.
EvalRunError::EvalRunError(const agent::AgentError& source)
    : types::Error("agent: " + source.display(), std::make_exception_ptr(source)) {}

ReportWriteError::ReportWriteError(Kind kind, std::string display) : types::Error(std::move(display)), kind_(kind) {}

ReportWriteError ReportWriteError::io(const std::filesystem::path& path, int err) {
  return ReportWriteError(Kind::Io,
                          fmt::format("io error writing {}: {} (os error {})", types::path_text(path), std::strerror(err), err));
}

ReportWriteError ReportWriteError::json(const std::string& message) {
  return ReportWriteError(Kind::Json, "json serialization failed: " + message);
}

void write_eval_report_json(const EvalReport& report, const std::filesystem::path& path) {
  std::string text;
  try {
    // Any exception thrown while rendering becomes the Json kind, carrying that exception's
    // message.
    text = render_eval_report_pretty(report);
  } catch (const std::exception& e) {
    throw ReportWriteError::json(e.what());
  }
  // Written whole beside its place and renamed over it: a report cut short
  // never replaces one. New reports are 0644 (less the umask); a report
  // replaced keeps its mode.
  try {
    types::write_file_replacing(path, text, {.mode = 0644, .keep_replaced_mode = true});
  } catch (const types::FileError& e) {
    // Only FileError is turned into the Io kind, with its OS error number; other exceptions from
    // the write pass through unchanged.
    throw ReportWriteError::io(path, e.os_error());
  }
}

}  // namespace kestrune::eval
