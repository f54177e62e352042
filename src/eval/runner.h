// Running an evaluation suite: every case of a suite directory replayed
// through the real agent loop against the scripted mock model it carries,
// graded, and gathered into a report. Shared by the `eval run` command and
// the server's run route; nothing here is tied to either caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/config.h"
#include "async/awaitable.h"
#include "eval/report.h"
#include "llm/mock.h"
#include "types/spec_eval.h"

namespace kestrune::eval {

// The fixed reasons of cases that cannot run.
inline constexpr std::string_view kNoScriptReason = "case has no mock_script; nothing to drive the agent with";
inline constexpr std::string_view kEmptyScriptReason = "case mock_script has zero turns";

struct EvalSuite {
  std::string name;
  std::vector<types::EvalCase> cases;  // in file-name byte order
};

// True when the path's last component is a name ending in ".eval.yaml"
// (exact case). Looks at the text only.
bool is_eval_case_file(const std::filesystem::path& path);

// Reads every case file directly inside `dir` (links followed; directories,
// dangling links and other names skipped) in byte order of their names.
// The first failure ends the load. Throws types::EvalLoadError.
EvalSuite load_eval_suite(const std::filesystem::path& dir, std::string name);

// Gives each case its agent configuration around the case's scripted model.
class EvalAgentFactory {
 public:
  virtual ~EvalAgentFactory() = default;
  // Throws agent::AgentError.
  virtual asio::awaitable<agent::AgentConfig> agent_config(std::shared_ptr<llm::MockBackend> backend) = 0;
};

// Model "eval-mock", the agent defaults, no gate, an empty tool box, and
// `max_iterations` (0: the default of 8).
class MockAgentFactory final : public EvalAgentFactory {
 public:
  explicit MockAgentFactory(uint32_t max_iterations = 0) : max_iterations_(max_iterations) {}
  asio::awaitable<agent::AgentConfig> agent_config(std::shared_ptr<llm::MockBackend> backend) override;
  agent::AgentConfig make_config(std::shared_ptr<llm::MockBackend> backend) const;

 private:
  uint32_t max_iterations_;
};

// One case: run, graded. Throws EvalRunError when the agent configuration or
// the agent loop fails.
asio::awaitable<EvalCaseResult> run_eval_case(const types::EvalCase& eval_case, EvalAgentFactory& factory);
// Every case, one after another. Throws EvalRunError (no partial report).
asio::awaitable<EvalReport> run_eval_suite(const EvalSuite& suite, EvalAgentFactory& factory);

}  // namespace kestrune::eval
