/*
 * Loads a suite of YAML cases from one directory and runs each case through the agent runtime
 * against a mock backend built from that case's script. It then grades the collected events and
 * the run's final messages. load_eval_suite lists, filters, sorts and parses the case files.
 * run_eval_suite calls run_eval_case for each case in order and then derives the pass rate. An
 * EvalAgentFactory supplies each run's agent configuration around the case's backend.
 */
#include "eval/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <system_error>

#include "async/cancellation.h"
#include "eval/grader.h"
#include "runtime/agent_runtime.h"
#include "types/input_file.h"
#include "types/utf8.h"

namespace kestrune::eval {

namespace {

constexpr std::string_view kSuffix = ".eval.yaml";

[[noreturn]] void throw_io(const std::filesystem::path& path, int err) {
  throw types::EvalLoadError::io(path, std::error_code(err, std::generic_category()));
}

// The read is limited in size. An OS failure, a file over kMaxInputFileBytes, and text that is not
// valid UTF-8 all become an io load error for this path.
std::string read_case_file(const std::filesystem::path& path) {
  std::string text;
  try {
    text = types::read_input_file(path, types::kMaxInputFileBytes);
  } catch (const types::FileError& e) {
    throw_io(path, e.os_error());
  } catch (const types::InputTooLargeError& e) {
    throw types::EvalLoadError::io(path, std::string(e.what()));
  }
  if (!types::is_valid_utf8(text)) throw types::EvalLoadError::io(path, std::string("stream did not contain valid UTF-8"));
  return text;
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  // A negative duration is clamped to 0 before the conversion to unsigned.
  if (elapsed.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<uint64_t>(ms);
}

}  // namespace

bool is_eval_case_file(const std::filesystem::path& path) {
  // Paths with no last name part, "." and "..", and names that are not valid UTF-8 are refused
  // before the suffix test. A file named exactly ".eval.yaml" matches.
  if (path.empty() || !path.has_filename()) return false;
  std::string name = path.filename().native();
  if (name == "." || name == "..") return false;
  if (!types::is_valid_utf8(name)) return false;
  return name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

EvalSuite load_eval_suite(const std::filesystem::path& dir, std::string name) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) throw types::EvalLoadError::io(dir, ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // The entry is rebuilt from dir and its file name, and stat follows links. A link to a regular
    // file therefore counts, and a dangling link, where stat fails, is skipped.
    std::filesystem::path path = dir / it->path().filename();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_eval_case_file(path)) paths.push_back(path);
  }
  // An error raised while advancing the iteration is reported here, after the loop.
  if (ec) throw types::EvalLoadError::io(dir, ec);
  if (paths.empty()) throw types::EvalLoadError::empty_dir(dir);
  // Every path shares the same dir, so sorting the paths orders the cases by file name.
  std::sort(paths.begin(), paths.end());
  EvalSuite suite{std::move(name), {}};
  suite.cases.reserve(paths.size());
  for (const auto& path : paths) {
    std::string text = read_case_file(path);
    try {
      suite.cases.push_back(types::parse_eval_case_yaml(text));
    } catch (const types::SpecReadError& e) {
      // A YAML parse error is rethrown together with the file's path. The first bad file ends the
      // load, and no partial suite is returned.
      throw types::EvalLoadError::yaml(path, e);
    }
  }
  return suite;
}

agent::AgentConfig MockAgentFactory::make_config(std::shared_ptr<llm::MockBackend> backend) const {
  agent::AgentConfig config("eval-mock", std::move(backend), std::make_shared<agent::Toolbox>());
  // A value of 0 selects the default of 8 iterations.
  config.max_iterations = max_iterations_ == 0 ? 8 : max_iterations_;
  return config;
}

asio::awaitable<agent::AgentConfig> MockAgentFactory::agent_config(std::shared_ptr<llm::MockBackend> backend) {
  co_return make_config(std::move(backend));
}

asio::awaitable<EvalCaseResult> run_eval_case(const types::EvalCase& eval_case, EvalAgentFactory& factory) {
  const auto start = std::chrono::steady_clock::now();
  EvalCaseResult result;
  result.case_id = eval_case.id;
  // A case with no script, or with zero turns, fails with a fixed reason without running the
  // agent; its transcript_len stays 0.
  if (!eval_case.mock_script) {
    result.reasons.emplace_back(kNoScriptReason);
  } else if (eval_case.mock_script->turns.empty()) {
    result.reasons.emplace_back(kEmptyScriptReason);
  } else {
    auto backend = llm::MockBackend::with_script(eval_case.mock_script->turns);
    std::optional<agent::AgentError> failure;
    std::optional<runtime::CollectedRun> run;
    try {
      agent::AgentConfig config = co_await factory.agent_config(backend);
      run = co_await runtime::run_agent_collect_events(std::move(config), eval_case.input_messages,
                                                       async::CancellationToken());
    } catch (const agent::AgentError& e) {
      // The AgentError is copied out and thrown after the try block, wrapped as an EvalRunError.
      // Exceptions of other types propagate unchanged.
      failure = e;
    }
    if (failure) throw EvalRunError(*failure);
    // Grading uses the events as they were emitted and the message list of the finished run.
    result.reasons = grade_eval_case(eval_case.assertions, run->events, run->run.messages);
    result.transcript_len = run->events.size();
  }
  result.passed = result.reasons.empty();
  // The duration covers configuration, the run and grading; for a case that cannot run it covers
  // only the script checks.
  result.duration_ms = elapsed_ms(start);
  co_return result;
}

asio::awaitable<EvalReport> run_eval_suite(const EvalSuite& suite, EvalAgentFactory& factory) {
  EvalReport report;
  report.suite = suite.name;
  report.started_at = types::Timestamp::now();
  report.results.reserve(suite.cases.size());
  // Cases run one after another. An EvalRunError from any case leaves this coroutine without
  // returning a report.
  for (const auto& c : suite.cases) report.results.push_back(co_await run_eval_case(c, factory));
  report.finished_at = types::Timestamp::now();
  size_t passed = 0;
  for (const auto& r : report.results) passed += r.passed ? 1 : 0;
  // Float division gives the rate: 2 passed out of 3 gives 0.6666667, and a suite with no cases
  // gives 0.
  report.pass_rate =
      report.results.empty() ? 0.0f : static_cast<float>(passed) / static_cast<float>(report.results.size());
  co_return report;
}

}  // namespace kestrune::eval
