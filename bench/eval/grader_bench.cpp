// Grading a long run: 100,000 events against a 1,000-pattern event sequence
// and a 1,000-pattern tool-call sequence, beside one plain pass that reads
// every event's type name.
#include <benchmark/benchmark.h>

#include <vector>

#include "eval/grader.h"

namespace {

using kestrune::agent::AgentEvent;
namespace types = kestrune::types;

std::vector<AgentEvent> make_events() {
  std::vector<AgentEvent> events;
  events.reserve(100'000);
  for (int i = 0; events.size() < 100'000; ++i) {
    events.emplace_back(AgentEvent::TextDelta("chunk"));
    events.emplace_back(AgentEvent::ToolCallStarted("c", "read_file", types::Json{{"path", "a.txt"}, {"n", i}}));
    events.emplace_back(AgentEvent::ToolCallFinished("c", "read_file", true, {}, {}));
    events.emplace_back(AgentEvent::IterationCompleted(static_cast<uint32_t>(i)));
  }
  return events;
}

void BM_PlainPass(benchmark::State& state) {
  auto events = make_events();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& e : events) n += e.type().size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlainPass);

void BM_EventSequence(benchmark::State& state) {
  auto events = make_events();
  types::Assertion::AgentEventSequence seq;
  for (int i = 0; i < 1000; ++i) seq.expected.push_back({i % 2 == 0 ? "tool_call_started" : "iteration_completed"});
  seq.expected.push_back({"done"});  // never matched: the whole run is walked
  const std::vector<types::Assertion> assertions = {{seq}};
  for (auto _ : state) {
    auto reasons = kestrune::eval::grade_eval_case(assertions, events, {});
    benchmark::DoNotOptimize(reasons);
  }
}
BENCHMARK(BM_EventSequence);

void BM_ToolCallSequence(benchmark::State& state) {
  auto events = make_events();
  types::Assertion::ToolCallSequence seq;
  for (int i = 0; i < 1000; ++i) {
    types::ToolCallPattern p;
    p.tool_name = "read_file";
    p.arguments_json_substring = "\"path\":\"b.txt\"";  // never matched: every call is written out
    seq.expected.push_back(p);
  }
  const std::vector<types::Assertion> assertions = {{seq}};
  for (auto _ : state) {
    auto reasons = kestrune::eval::grade_eval_case(assertions, events, {});
    benchmark::DoNotOptimize(reasons);
  }
}
BENCHMARK(BM_ToolCallSequence);

}  // namespace
