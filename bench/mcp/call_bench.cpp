// What a tool call to an outbound MCP server costs on our side.
//
// CallToolRoundTrip: one call_tool at a time on one StdioMcpClient against
// a minimal server (bench/mcp/echo_server.py, Python) that answers every
// call with one fixed result. RawPipePingPong writes the same request line
// through a bare pipe to the same script in raw mode, which answers with the
// same result line: the same bytes both ways, so the difference between the
// two is the client's own work (JSON-RPC bookkeeping, JSON reading and
// writing, the result mapping, the hand-offs between its tasks). CallToolConcurrent keeps 16 calls in flight and reports
// calls per second. Every iteration is one hand-off into the runtime
// (Runtime::run), the same for all three.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "async/task.h"
#include "mcp/supervisor.h"
#include "process/process.h"

namespace {

using namespace kestrune;
using types::Json;

const std::string kScript = std::string(KESTRUNE_SOURCE_DIR) + "/bench/mcp/echo_server.py";
const std::string kPython = "/usr/bin/python3";

async::Runtime& runtime() {
  static async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  return rt;
}

std::shared_ptr<agent::McpClient> start_client() {
  storage::McpServerRecord row;
  row.name = "echo";
  row.version = "1";
  row.command = kPython;
  row.args = {kScript};
  return runtime().run(mcp::spawn_stdio_server(row, mcp::process_environment()));
}

Json arguments() { return Json{{"message", std::string(100, 'x')}}; }

void CallToolRoundTrip(benchmark::State& state) {
  auto client = start_client();
  for (auto _ : state) {
    agent::CallToolResult r = runtime().run(client->call_tool("echo", arguments()));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CallToolRoundTrip)->UseRealTime();

asio::awaitable<void> concurrent_calls(std::shared_ptr<agent::McpClient> client, int n) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<async::JoinHandle<agent::CallToolResult>> calls;
  for (int i = 0; i < n; ++i) calls.push_back(async::spawn_task(ex, client->call_tool("echo", arguments())));
  for (auto& c : calls) benchmark::DoNotOptimize(co_await c.join());
}

void CallToolConcurrent(benchmark::State& state) {
  auto client = start_client();
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) runtime().run(concurrent_calls(client, in_flight));
  state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(CallToolConcurrent)->Arg(16)->UseRealTime();

asio::awaitable<std::size_t> ping_pong(process::PipeWriter* in, process::PipeReader* out, std::string line) {
  co_await in->write_all(std::move(line));
  std::vector<char> buf(4096);
  std::size_t total = 0;
  for (;;) {
    std::size_t n = co_await out->read_some(buf);
    if (n == 0) co_return total;
    total += n;
    if (buf[n - 1] == '\n') co_return total;
  }
}

void RawPipePingPong(benchmark::State& state) {
  process::Command cmd{.program = kPython, .args = {kScript, "raw"}};
  cmd.stdin_mode = process::Stdio::Pipe;
  cmd.stdout_mode = process::Stdio::Pipe;
  process::Child child = process::spawn(runtime().executor(), cmd);
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}};
  request["params"] = Json{{"name", "echo"}, {"arguments", arguments()}};
  const std::string line = types::to_json_text(request) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(runtime().run(ping_pong(in.get(), out.get(), line)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RawPipePingPong)->UseRealTime();

}  // namespace
