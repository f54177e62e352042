// The evaluation service of the API: one immutable object shared by every
// request (AppState.eval). It lists the suites of its directory, runs one on
// the scripted mock within a case limit and a time budget, and cuts a
// regression case from a stored session. Its errors reach clients through
// eval_error_to_api_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "eval/case_from_session.h"
#include "eval/report.h"
#include "eval/run_request.h"
#include "eval/runner.h"
#include "sessions_bridge/transcript_source.h"
#include "types/error.h"
#include "web/error.h"

namespace kestrune::api {

// Display texts:
//   Backend          "eval backend: {}"
//   NotFound         "not found: {}"
//   InvalidArgument  "invalid argument: {}"
//   SuiteTooLarge    "suite too large: {} cases (max {})"
//   Timeout          "suite exceeded {}s wall-clock budget"
class EvalServiceError : public types::Error {
 public:
  enum class Kind { Backend, NotFound, InvalidArgument, SuiteTooLarge, Timeout };
  static EvalServiceError backend(std::string message);
  static EvalServiceError not_found(std::string message);
  static EvalServiceError invalid_argument(std::string message);
  static EvalServiceError suite_too_large(uint64_t cases, uint64_t max);
  static EvalServiceError timeout(uint64_t budget_secs);
  Kind kind() const noexcept { return kind_; }
  // The message as given (NotFound and InvalidArgument answer it bare).
  const std::string& message() const noexcept { return message_; }

 private:
  EvalServiceError(Kind kind, std::string message, std::string display);
  Kind kind_;
  std::string message_;
};

// Backend → 500 "internal error" (text logged only); NotFound → 400
// "bad_request"; InvalidArgument → 400 "invalid_request"; SuiteTooLarge →
// 413; Timeout → 504.
web::ApiError eval_error_to_api_error(const EvalServiceError& error);

struct EvalSuiteSummary {
  std::string name;
  std::string path;
  std::optional<uint64_t> case_count;  // none for a single-file suite
  bool operator==(const EvalSuiteSummary&) const = default;
};

inline constexpr size_t kMaxSuiteCases = 100;
inline constexpr std::chrono::seconds kSuiteRunBudget{60};

class EvalService {
 public:
  // `suites_dir`: relative paths are taken from the working directory.
  EvalService(std::filesystem::path suites_dir, std::shared_ptr<eval::EvalAgentFactory> runner,
              std::shared_ptr<sessions_bridge::SessionTranscriptSource> transcripts,
              std::chrono::milliseconds run_budget = kSuiteRunBudget);

  const std::filesystem::path& suites_dir() const { return suites_dir_; }

  // Directories holding case files and single case files, sorted by name.
  // Throws EvalServiceError (Backend for an unlistable directory).
  std::vector<EvalSuiteSummary> list_suites() const;

  // The suite's directory: `cases_dir` exactly as sent (absolute, or relative
  // to the working directory), else the suites directory joined with the
  // name.
  std::filesystem::path resolve_suite_dir(const eval::RunEvalRequest& request) const;

  // Checks the name, loads, runs within the limits. Throws EvalServiceError.
  asio::awaitable<eval::EvalReport> run_suite(eval::RunEvalRequest request) const;

  // Throws EvalServiceError.
  asio::awaitable<eval::CaseFromSession> case_from_session(std::string session_id) const;

 private:
  std::filesystem::path suites_dir_;
  std::shared_ptr<eval::EvalAgentFactory> runner_;
  std::shared_ptr<sessions_bridge::SessionTranscriptSource> transcripts_;
  std::chrono::milliseconds run_budget_;
};

}  // namespace kestrune::api
