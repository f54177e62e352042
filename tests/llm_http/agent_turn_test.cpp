// One agent turn end to end: the ReAct loop over the router, the router over
// a dead provider and the OpenAI-compatible adapter, the adapter against the
// loopback server replaying a tool-call reply and then a text reply.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/config.h"
#include "agent/tool_source.h"
#include "agent/toolbox.h"
#include "async/runtime.h"
#include "http/fixture_server.h"
#include "llm/openai_compat.h"
#include "llm/router.h"
#include "llm_http/support.h"
#include "runtime/agent_runtime.h"
#include "types/json.h"

namespace kestrune::llm {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;

// Answers every tool with a fixed text and remembers the calls.
class CannedTools final : public agent::McpClient {
 public:
  asio::awaitable<agent::ToolSourceIdentity> connect() override { co_return agent::ToolSourceIdentity{"fake", "0"}; }
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override {
    co_return std::vector<agent::ToolDescriptor>();
  }
  // Records the call as the tool name, a space and the compact JSON text of the arguments, then
  // answers. The lock is there because the runtime has two worker threads, so the tool calls and
  // the test's later read through calls() need not run on one thread.
  asio::awaitable<agent::CallToolResult> call_tool(std::string name, types::Json arguments) override {
    {
      std::lock_guard lock(mu_);
      // The arguments are written back out from parsed JSON. The model's {"city": "Paris"}, with a
      // space, is therefore recorded as {"city":"Paris"}, which is what the test expects.
      calls_.push_back(name + " " + types::to_json_text(arguments));
    }
    agent::CallToolResult r;
    // Any other name, here only get_time, gets the fixed time text.
    r.text = name == "get_weather" ? "{\"temp\":21.5}" : "14:05";
    co_return r;
  }
  asio::awaitable<void> shutdown() override { co_return; }

  // Returns a copy taken under the lock, so the test compares a snapshot rather than the live
  // vector.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Builds a descriptor whose schema is an object with no properties. The test later checks that
// both registered names are offered in the second request.
agent::ToolDescriptor tool(std::string name) {
  agent::ToolDescriptor d;
  d.name = std::move(name);
  d.description = "test tool";
  d.parameters = types::parse_json(R"({"type":"object"})");
  return d;
}

TEST(AgentTurnOverHttp, RunsToolsAndAnswersThroughRouterAndAdapter) {
  FixtureServer server;
  auto sse = [](std::string_view name) {
    return FixtureServer::read_test_file(fmt::format("llm_http/data/{}", name));
  };
  // Replies are served in enqueue order: the first request that reaches this server gets the tool
  // calls and the second gets the final answer. The dead backend never reaches this server, so it
  // uses up neither reply.
  server.enqueue(ScriptedResponse::event_stream_by_event(sse("tool_calls.sse")));
  server.enqueue(ScriptedResponse::event_stream_by_event(sse("final_answer.sse")));

  // Points at a port where nothing listens, so every request through it fails and the router moves
  // on.
  auto dead = std::make_shared<OpenAiCompatBackend>(fmt::format("http://127.0.0.1:{}/v1", fixture::unused_port()),
                                                    "sk-dead");
  auto live = std::make_shared<OpenAiCompatBackend>(server.url("/v1"), "sk-live");
  // The fallback order is applied to each model call. The dead backend is therefore tried and
  // fails twice in a two-iteration turn, which the log count below checks.
  auto router = std::make_shared<LlmRouter>(
      LlmRouter::Config{.fallback_order = {"dead", "live"}, .backends = {{"dead", dead}, {"live", live}}});

  auto tools = std::make_shared<CannedTools>();
  auto toolbox = std::make_shared<agent::Toolbox>();
  toolbox->register_tool(tool("get_weather"), tools);
  toolbox->register_tool(tool("get_time"), tools);
  agent::AgentConfig config("gpt-4o", router, toolbox);

  // Created before the run so that the router's failure lines are captured.
  test::LogCapture logs;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  std::vector<types::Message> history = {types::Message::system("Be brief."),
                                         types::Message::user("Weather and time in Paris?")};
  async::CancellationToken token;
  // Blocks until the whole turn has finished: both model calls and both tool calls.
  auto outcome = rt.run(runtime::run_agent_to_outcome(config, history, token));

  // The literal is split after the hex escapes so that the following C is not read as another hex
  // digit.
  EXPECT_EQ(outcome.final_text, "It is 21.5 \xC2\xB0" "C in Paris and 14:05 CET.");
  // One iteration answers with tool calls, and the second answers with text, which completes the
  // turn.
  EXPECT_EQ(outcome.iterations, 2u);
  EXPECT_EQ(outcome.stop_reason, agent::StopReason::Completed);
  EXPECT_EQ(tools->calls(), (std::vector<std::string>{"get_weather {\"city\":\"Paris\"}", "get_time {\"tz\":\"CET\"}"}));
  // The dead provider was tried and passed over once per model call.
  EXPECT_EQ(logs.count({"backend failed; trying next", "provider=dead"}), 2u);

  // The second request carries the whole round: the assistant's calls and
  // one tool message per call, in call order.
  auto second = types::parse_json(server.wait_request(1).body);
  // Request 1 is the second request this server received. The live key goes out as a Bearer token.
  EXPECT_EQ(server.wait_request(1).header("authorization"), "Bearer sk-live");
  const auto& messages = second["messages"];
  // The five messages are the system message, the user message, the assistant's call message and
  // one tool message for each of the two calls.
  ASSERT_EQ(messages.size(), 5u);
  // The assistant message has no content member. Its arguments are forwarded exactly as the model
  // streamed them, space included, unlike the compacted text the tool received.
  EXPECT_EQ(types::to_json_text(messages[2]),
            R"({"role":"assistant","tool_calls":[)"
            R"({"id":"call_abc123","type":"function","function":{"name":"get_weather","arguments":"{\"city\": \"Paris\"}"}},)"
            R"({"id":"call_def456","type":"function","function":{"name":"get_time","arguments":"{\"tz\":\"CET\"}"}}]})");
  EXPECT_EQ(types::to_json_text(messages[3]), R"({"role":"tool","content":"{\"temp\":21.5}","tool_call_id":"call_abc123"})");
  EXPECT_EQ(types::to_json_text(messages[4]), R"({"role":"tool","content":"14:05","tool_call_id":"call_def456"})");
  std::set<std::string> offered;
  // Collected into a set because only which tools are offered is checked, not their order.
  for (const auto& t : second["tools"]) offered.insert(t["function"]["name"].get<std::string>());
  EXPECT_EQ(offered, (std::set<std::string>{"get_weather", "get_time"}));
  EXPECT_EQ(second["model"], "gpt-4o");
  // Nothing in this test sets a temperature, yet the request is expected to carry 0.2.
  EXPECT_EQ(second["temperature"], 0.2);
}

// A provider that sends its head and then nothing: the turn ends with the
// stalled-reply error instead of waiting for ever (bound injected as 1 s).
TEST(AgentTurnOverHttp, ASilentProviderEndsTheTurn) {
  FixtureServer server;
  // Clearing the parts of an empty event stream leaves a reply with headers and no body data.
  // hold_open keeps the connection from closing, so only the idle timeout can end the read.
  auto reply = ScriptedResponse::event_stream("");
  reply.parts.clear();
  reply.hold_open = true;
  server.enqueue(reply);
  http::ClientOptions options;
  // The one-second bound keeps the test short and shows up in the error text as 1 s.
  options.idle_timeout = std::chrono::seconds(1);
  auto backend =
      std::make_shared<OpenAiCompatBackend>(server.url("/v1"), "sk-live", std::make_shared<http::Client>(options));
  // The backend is used directly, with no router and an empty toolbox, so the stall comes straight
  // from the single model call.
  agent::AgentConfig config("gpt-4o", backend, std::make_shared<agent::Toolbox>());

  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  std::vector<types::Message> history = {types::Message::user("Hello?")};
  async::CancellationToken token;
  try {
    rt.run(runtime::run_agent_to_outcome(config, history, token));
    FAIL() << "the turn did not end with an error";
  } catch (const runtime::RuntimeError& e) {
    // Each layer prefixes its own text: the agent, the backend error, the provider error's display
    // and finally the stall message with the bound.
    EXPECT_EQ(std::string(e.what()),
              "agent: llm backend error: provider returned error: reply stalled: no data received for 1 s");
  }
  // After the error, the client has closed connection 0 rather than leaving it open.
  EXPECT_TRUE(server.wait_client_closed(0));
}

}  // namespace
}  // namespace kestrune::llm
