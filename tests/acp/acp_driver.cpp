// The ACP agent loop over this process's standard input and output, with
// the runtime delegate over a scripted mock model, for the end-to-end tests
// with the official ACP SDK client:
//   acp_driver '<JSON list of {"text", "tool_calls":[{"id","name","arguments_json"}]}>'
// Its tool box holds one tool, "wait_forever", whose calls end only when
// the turn is cancelled. Logs go to standard error.
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/runtime_delegate.h"
#include "acp/server.h"
#include "async/runtime.h"
#include "llm/mock.h"
#include "log/log.h"
#include "process/process.h"

namespace {

using namespace kestrune;

class WaitForever final : public agent::McpClient {
 public:
  asio::awaitable<agent::ToolSourceIdentity> connect() override { co_return agent::ToolSourceIdentity{"wait", "1"}; }
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override { co_return std::vector<agent::ToolDescriptor>{}; }
  asio::awaitable<void> shutdown() override { co_return; }
  asio::awaitable<agent::CallToolResult> call_tool(std::string, types::Json) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return agent::CallToolResult{"woke", {}, false};
  }
};

std::vector<types::MockTurn> script_of(const std::string& text) {
  std::vector<types::MockTurn> turns;
  for (const auto& t : types::parse_json(text)) {
    types::MockTurn turn;
    turn.text = t.value("text", "");
    if (t.contains("tool_calls")) {
      for (const auto& c : t["tool_calls"]) {
        turn.tool_calls.push_back({c["id"].get<std::string>(), c["name"].get<std::string>(),
                                   c["arguments_json"].get<std::string>()});
      }
    }
    turns.push_back(std::move(turn));
  }
  return turns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: acp_driver '<script>'\n");
    return 2;
  }
  log::init("info");
  auto script = script_of(argv[1]);
  auto toolbox = std::make_shared<agent::Toolbox>();
  agent::ToolDescriptor wait{"wait_forever", "waits until the turn is cancelled", types::Json::object(), false};
  toolbox->register_tool(wait, std::make_shared<WaitForever>());
  agent::AgentConfig config("mock", llm::MockBackend::with_script(script), toolbox);
  auto delegate = acp::create_acp_runtime_delegate(std::move(config));
  async::Runtime rt;
  try {
    rt.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      co_await acp::run_acp_server(process::open_standard_input(ex), process::open_standard_output(ex), delegate);
    }());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "acp serve loop: %s\n", e.what());
    return 1;
  }
  return 0;
}
