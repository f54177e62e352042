// A 100-case suite of four-iteration cases with tool calls, beside the bare
// agent loop over the same scripts; and rendering a 10,000-result report
// beside the generic pretty writer over the same JSON.
#include <benchmark/benchmark.h>

#include "async/runtime.h"
#include "eval/runner.h"
#include "runtime/agent_runtime.h"

namespace {

namespace eval = kestrune::eval;
namespace types = kestrune::types;

types::EvalCase make_case(int i) {
  types::EvalCase c;
  c.id = "case-";
  c.id += std::to_string(i);
  c.input_messages.push_back(types::Message::user("go"));
  types::MockScript script;
  for (int t = 0; t < 3; ++t) {
    script.turns.push_back({"", {{"c" + std::to_string(t), "read_file", R"({"path": "a.txt"})"}}});
  }
  script.turns.push_back({"finished", {}});
  c.mock_script = script;
  c.assertions.push_back({types::Assertion::ToolInvocationCount{"read_file", 3}});
  c.assertions.push_back({types::Assertion::FinalMessageContains{"finished"}});
  return c;
}

void BM_Suite100(benchmark::State& state) {
  kestrune::async::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  eval::EvalSuite suite{"bench", {}};
  for (int i = 0; i < 100; ++i) suite.cases.push_back(make_case(i));
  eval::MockAgentFactory factory;
  for (auto _ : state) {
    auto report = rt.run(eval::run_eval_suite(suite, factory));
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Suite100)->Unit(benchmark::kMillisecond);

void BM_BareLoop100(benchmark::State& state) {
  kestrune::async::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  std::vector<types::EvalCase> cases;
  for (int i = 0; i < 100; ++i) cases.push_back(make_case(i));
  eval::MockAgentFactory factory;
  for (auto _ : state) {
    for (const auto& c : cases) {
      auto config = factory.make_config(kestrune::llm::MockBackend::with_script(c.mock_script->turns));
      auto run = rt.run(kestrune::runtime::run_agent_collect_events(config, c.input_messages, {}));
      benchmark::DoNotOptimize(run);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_BareLoop100)->Unit(benchmark::kMillisecond);

eval::EvalReport big_report() {
  eval::EvalReport report{"bench", types::Timestamp::now(), types::Timestamp::now(), {}, 0.5f};
  for (int i = 0; i < 10000; ++i) {
    eval::EvalCaseResult r{"case-" + std::to_string(i), i % 2 == 0, {}, 12, 3};
    if (!r.passed) r.reasons.push_back("tool_invocation_count: tool \"read_file\" expected=1 actual=2");
    report.results.push_back(std::move(r));
  }
  return report;
}

void BM_RenderReport10k(benchmark::State& state) {
  auto report = big_report();
  for (auto _ : state) benchmark::DoNotOptimize(eval::render_eval_report_pretty(report));
}
BENCHMARK(BM_RenderReport10k)->Unit(benchmark::kMillisecond);

void BM_GenericPretty10k(benchmark::State& state) {
  auto json = eval::eval_report_json(big_report());
  for (auto _ : state) benchmark::DoNotOptimize(types::to_json_pretty(json));
}
BENCHMARK(BM_GenericPretty10k)->Unit(benchmark::kMillisecond);

}  // namespace
