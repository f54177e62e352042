// The agent loop's own cost per iteration: a turn of 6 iterations, each a
// mock reply asking for 4 tools that answer at once, run to its end through
// run_agent_collect_events. Nothing waits on a network or a tool, so the time
// is the loop's (request building, stream reading, concurrent dispatch of the
// calls, events, transcript) plus one hand-off into the runtime per turn.
//
// The transcript handed in holds `history` messages of about 200 bytes. With
// the default window (32) the model sees a bounded copy; with the window off
// (0) every request copies the whole transcript, which shows how the cost
// grows with its size. Runs on worker threads: wall-clock time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/gates.h"
#include "agent/tool_source.h"
#include "async/runtime.h"
#include "llm/mock.h"
#include "runtime/agent_runtime.h"

namespace {

using namespace kestrune;
using types::Message;

constexpr int kIterations = 6;
constexpr int kCallsPerIteration = 4;

class InstantTool final : public agent::McpClient {
 public:
  asio::awaitable<agent::ToolSourceIdentity> connect() override { co_return agent::ToolSourceIdentity{"instant", "0"}; }
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override {
    co_return std::vector<agent::ToolDescriptor>{};
  }
  asio::awaitable<void> shutdown() override { co_return; }
  asio::awaitable<agent::CallToolResult> call_tool(std::string name, types::Json arguments) override {
    agent::CallToolResult r;
    r.text = name + " ok " + types::to_json_text(arguments);
    co_return r;
  }
};

std::vector<Message> make_history(int n) {
  std::vector<Message> history{Message::system("You are a benchmark.")};
  const std::string filler(190, 'w');
  for (int i = 0; i < n; ++i) {
    history.push_back(i % 2 == 0 ? Message::user("question " + std::to_string(i) + " " + filler)
                                 : Message::assistant("answer " + std::to_string(i) + " " + filler));
  }
  history.push_back(Message::user("run the tools"));
  return history;
}

void run_turns(benchmark::State& state, std::size_t window, bool gated, int workers = 2) {
  async::Runtime rt({.worker_threads = static_cast<std::size_t>(workers), .blocking_threads = 1});
  auto tool = std::make_shared<InstantTool>();
  auto toolbox = std::make_shared<agent::Toolbox>();
  llm::MockTurn turn;
  for (int i = 0; i < kCallsPerIteration; ++i) {
    const std::string name = "tool_" + std::to_string(i);
    agent::ToolDescriptor d;
    d.name = name;
    d.description = "a tool";
    d.parameters = types::Json::object({{"type", "object"}});
    toolbox->register_tool(d, tool);
    turn.tool_calls.push_back({"call_" + std::to_string(i), name, R"({"path":"/tmp/file","limit":10})"});
  }
  std::vector<llm::MockTurn> script{turn};  // one step, repeated on every call
  agent::AgentConfig config("bench", llm::MockBackend::with_script(script), toolbox);
  config.max_iterations = kIterations;
  config.history_window = window;
  if (gated) config.gate = std::make_shared<agent::AllowAllGate>();
  const auto history = make_history(static_cast<int>(state.range(0)));
  async::CancellationToken token;

  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto collected = rt.run(runtime::run_agent_collect_events(config, history, token));
    total += std::chrono::steady_clock::now() - start;
    if (collected.run.iterations != kIterations) state.SkipWithError("unexpected iteration count");
    benchmark::DoNotOptimize(collected);
  }
  const double loop_iterations = static_cast<double>(state.iterations()) * kIterations;
  state.counters["us_per_loop_iteration"] =
      std::chrono::duration<double, std::micro>(total).count() / loop_iterations;
  state.counters["history"] = static_cast<double>(state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(loop_iterations));
}

void BM_TurnDefaultWindow(benchmark::State& state) { run_turns(state, 32, false); }
void BM_TurnWindowOff(benchmark::State& state) { run_turns(state, 0, false); }
void BM_TurnDefaultWindowGated(benchmark::State& state) { run_turns(state, 32, true); }
void BM_TurnOneWorker(benchmark::State& state) { run_turns(state, 32, false, 1); }

BENCHMARK(BM_TurnDefaultWindow)->Arg(0)->Arg(32)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnWindowOff)->Arg(0)->Arg(32)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnDefaultWindowGated)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnOneWorker)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
