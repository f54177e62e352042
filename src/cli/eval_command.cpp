/*
 * Runs one evaluation suite end to end. It resolves the suite directory, checks any report target,
 * loads the suite and runs it through a mock agent factory. It then writes the JSON report when
 * asked, prints the text summary and derives the exit status from the case results.
 */
#include "cli/eval_command.h"

#include <filesystem>

#include <fmt/format.h>

#include "cli/process.h"
#include "eval/runner.h"
#include "types/file_output.h"
#include "types/utf8.h"

namespace kestrune::cli {

async::Task<int> run_eval_command(EvalCommand command) {
  auto& run = std::get<EvalCommand::Run>(command.value);
  // A relative --cases-dir, like the default eval/<suite>, resolves against the working directory.
  std::filesystem::path dir = run.cases_dir ? std::filesystem::path(*run.cases_dir)
                                            : std::filesystem::path("eval") / run.suite;
  // A report's target that is not a regular file is refused before the
  // suite is read.
  if (run.out) {
    types::with_context(fmt::format("write report to {}", types::path_text(std::filesystem::path(*run.out))),
                        [&] { types::resolve_output_target(*run.out); });
  }
  eval::EvalSuite suite = types::with_context(fmt::format("load suite {} from {}", run.suite, types::path_text(dir)),
                                              [&] { return eval::load_eval_suite(dir, run.suite); });
  eval::MockAgentFactory factory(run.max_iterations);
  std::optional<eval::EvalReport> report;
  std::exception_ptr failure;
  try {
    report = co_await eval::run_eval_suite(suite, factory);
  } catch (...) {
    failure = std::current_exception();
  }
  // The runner is awaited outside with_context, whose callback is a plain lambda that cannot
  // co_await. Its captured failure is rethrown inside with_context so the error chain gains "run
  // eval suite".
  if (failure) {
    types::with_context("run eval suite", [&] { std::rethrow_exception(failure); });
  }
  if (run.out) {
    std::filesystem::path out(*run.out);
    types::with_context(fmt::format("write report to {}", types::path_text(out)),
                        [&] { eval::write_eval_report_json(*report, out); });
  }
  write_stdout(eval::render_eval_report_text(*report));
  // Any failed case gives 1; an empty result list gives 0.
  for (const auto& r : report->results) {
    if (!r.passed) co_return 1;
  }
  co_return 0;
}

}  // namespace kestrune::cli
