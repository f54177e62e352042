/*
 * Serves evaluation suites from a suites directory: lists them, runs one under a wall-clock
 * budget, and builds a case from a stored session transcript. Directories are read with POSIX
 * opendir/readdir and stat, which follows symbolic links. Every failure surfaces as an
 * EvalServiceError of one of five kinds, and eval_error_to_api_error maps each kind to one HTTP
 * answer. A run validates the name, checks that the directory exists, loads the suite and caps its
 * case count, and only then races the run against a timer.
 */
#include "api/services/eval_service.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "types/utf8.h"

namespace kestrune::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCaseSuffix = ".eval.yaml";

bool stat_follow(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// The names in a directory ("." and ".." left out), in the order the system
// gives them. Throws EvalServiceError "read_dir {}: {}".
std::vector<std::string> list_dir(const fs::path& dir) {
  // errno is read right after opendir fails, before anything else can change it.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    throw EvalServiceError::backend(fmt::format("read_dir {}: {}", types::path_text(dir), std::strerror(errno)));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Counts the regular files directly in dir, following links, that is_eval_case_file accepts.
// Subdirectories are not entered, and entries that stat cannot reach are skipped.
uint64_t count_case_files(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& name : list_dir(dir)) {
    fs::path p = dir / name;
    struct stat st {};
    if (stat_follow(p, st) && S_ISREG(st.st_mode) && eval::is_eval_case_file(p)) ++n;
  }
  return n;
}

// Strips the case suffix repeatedly: "smoke.eval.yaml" and "smoke.eval.yaml.eval.yaml" both give
// "smoke". A name without the suffix comes back unchanged.
std::string suite_name_of_file(std::string name) {
  while (name.size() >= kCaseSuffix.size() &&
         name.compare(name.size() - kCaseSuffix.size(), kCaseSuffix.size(), kCaseSuffix) == 0) {
    name.resize(name.size() - kCaseSuffix.size());
  }
  return name;
}

}  // namespace

EvalServiceError::EvalServiceError(Kind kind, std::string message, std::string display)
    : types::Error(std::move(display)), kind_(kind), message_(std::move(message)) {}

EvalServiceError EvalServiceError::backend(std::string message) {
  std::string display = "eval backend: " + message;
  return {Kind::Backend, std::move(message), std::move(display)};
}
EvalServiceError EvalServiceError::not_found(std::string message) {
  std::string display = "not found: " + message;
  return {Kind::NotFound, std::move(message), std::move(display)};
}
EvalServiceError EvalServiceError::invalid_argument(std::string message) {
  std::string display = "invalid argument: " + message;
  return {Kind::InvalidArgument, std::move(message), std::move(display)};
}
// Message and display are the same text here, for example "suite too large: 600 cases (max 500)".
EvalServiceError EvalServiceError::suite_too_large(uint64_t cases, uint64_t max) {
  std::string display = fmt::format("suite too large: {} cases (max {})", cases, max);
  return {Kind::SuiteTooLarge, display, display};
}
EvalServiceError EvalServiceError::timeout(uint64_t budget_secs) {
  std::string display = fmt::format("suite exceeded {}s wall-clock budget", budget_secs);
  return {Kind::Timeout, display, display};
}

// NotFound is answered as a bad request and InvalidArgument as an invalid request, both with the
// bare message; the other kinds carry the prefixed display text.
web::ApiError eval_error_to_api_error(const EvalServiceError& error) {
  switch (error.kind()) {
    case EvalServiceError::Kind::Backend: return web::ApiError::internal(error.display());
    case EvalServiceError::Kind::NotFound: return web::ApiError::bad_request(error.message());
    case EvalServiceError::Kind::InvalidArgument: return web::ApiError::invalid_request(error.message());
    case EvalServiceError::Kind::SuiteTooLarge: return web::ApiError::payload_too_large(error.display());
    case EvalServiceError::Kind::Timeout: return web::ApiError::gateway_timeout(error.display());
  }
  // Reached only for a kind value outside the listed enumerators.
  return web::ApiError::internal(error.display());
}

EvalService::EvalService(fs::path suites_dir, std::shared_ptr<eval::EvalAgentFactory> runner,
                         std::shared_ptr<sessions_bridge::SessionTranscriptSource> transcripts,
                         std::chrono::milliseconds run_budget)
    : suites_dir_(std::move(suites_dir)),
      runner_(std::move(runner)),
      transcripts_(std::move(transcripts)),
      run_budget_(run_budget) {}

// A missing suites directory gives an empty list, but one that exists and cannot be opened throws
// from list_dir.
std::vector<EvalSuiteSummary> EvalService::list_suites() const {
  struct stat st {};
  if (!stat_follow(suites_dir_, st)) return {};
  std::vector<EvalSuiteSummary> suites;
  for (const auto& name : list_dir(suites_dir_)) {
    fs::path p = suites_dir_ / name;
    struct stat entry {};
    if (!stat_follow(p, entry)) continue;
    if (S_ISDIR(entry.st_mode)) {
      uint64_t n = count_case_files(p);
      // A directory with no case files, or a name that is not valid UTF-8, is not a suite;
      // otherwise its count is the number of case files directly inside it.
      if (n == 0 || !types::is_valid_utf8(name)) continue;
      suites.push_back({name, types::path_text(p), n});
    } else if (S_ISREG(entry.st_mode) && eval::is_eval_case_file(p)) {
      // A single case file is a suite named after the file with the suffix stripped, and it has no
      // case count.
      suites.push_back({suite_name_of_file(name), types::path_text(p), std::nullopt});
    }
  }
  // The sort is stable, so entries with equal names, such as a directory smoke and a file
  // smoke.eval.yaml, keep the order readdir gave.
  std::stable_sort(suites.begin(), suites.end(),
                   [](const EvalSuiteSummary& a, const EvalSuiteSummary& b) { return a.name < b.name; });
  return suites;
}

fs::path EvalService::resolve_suite_dir(const eval::RunEvalRequest& request) const {
  // The route is the owner's: a given directory is used exactly as sent.
  if (request.cases_dir) return fs::path(*request.cases_dir);
  return suites_dir_ / request.suite_name;
}

asio::awaitable<eval::EvalReport> EvalService::run_suite(eval::RunEvalRequest request) const {
  const std::string& name = request.suite_name;
  // The name is checked even when cases_dir is given, because it is also passed to
  // load_eval_suite.
  if (name.empty()) throw EvalServiceError::invalid_argument("suite_name must not be empty");
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    throw EvalServiceError::invalid_argument("suite_name must be a single path segment (no '/', '\\\\', or '..')");
  }
  fs::path dir = resolve_suite_dir(request);
  struct stat st {};
  if (!stat_follow(dir, st)) {
    throw EvalServiceError::not_found(fmt::format("suite directory {} does not exist", types::path_text(dir)));
  }
  eval::EvalSuite suite;
  try {
    suite = eval::load_eval_suite(dir, name);
  } catch (const types::EvalLoadError& e) {
    throw EvalServiceError::backend(e.display());
  }
  // The cap applies after loading, so an oversized suite is parsed in full before it is refused.
  if (suite.cases.size() > kMaxSuiteCases) throw EvalServiceError::suite_too_large(suite.cases.size(), kMaxSuiteCases);

  auto ex = co_await asio::this_coro::executor;
  // The timer starts here, so loading time above does not count against the budget.
  asio::steady_timer deadline(ex, run_budget_);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, eval::run_eval_suite(suite, *runner_), asio::deferred), deadline.async_wait(asio::deferred));
  auto [order, run_error, report, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // Index 1 finishing first means the timer fired, and wait_for_one then cancels the run. The
  // budget is reported in whole seconds, truncated: 1500 ms reads as 1s.
  if (order[0] == 1) {
    throw EvalServiceError::timeout(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(run_budget_).count()));
  }
  // Only EvalRunError is turned into a backend error; any other exception from the run does not
  // match this catch and propagates unchanged.
  if (run_error) {
    try {
      std::rethrow_exception(run_error);
    } catch (const eval::EvalRunError& e) {
      throw EvalServiceError::backend(e.display());
    }
  }
  co_return std::move(report);
}

asio::awaitable<eval::CaseFromSession> EvalService::case_from_session(std::string session_id) const {
  if (session_id.empty()) throw EvalServiceError::invalid_argument("session_id must not be empty");
  std::optional<sessions_bridge::SessionTranscript> transcript;
  std::optional<EvalServiceError> failure;
  try {
    transcript = co_await transcripts_->load_transcript(session_id);
  } catch (const sessions_bridge::TranscriptError& e) {
    // SessionNotFound becomes NotFound "session <id>", which is answered as a bad request. Any
    // other transcript error becomes a backend error with its text.
    failure = e.kind() == sessions_bridge::TranscriptError::Kind::SessionNotFound
                  ? EvalServiceError::not_found("session " + session_id)
                  : EvalServiceError::backend(e.text());
  }
  // The error is thrown after the handler, so past this line the load succeeded and transcript
  // holds a value.
  if (failure) throw *failure;
  eval::SessionCaseSource source;
  source.session_id = std::move(transcript->session_id);
  source.messages = std::move(transcript->messages);
  // Only the name and arguments of each tool call are carried over.
  for (auto& call : transcript->tool_calls) source.tool_calls.push_back({call.tool_name, call.arguments});
  source.final_reply = std::move(transcript->final_text);
  try {
    // A types::Error from building the case becomes a backend error with its display text.
    co_return eval::build_case_from_session(std::move(source));
  } catch (const types::Error& e) {
    throw EvalServiceError::backend(e.display());
  }
}

}  // namespace kestrune::api
