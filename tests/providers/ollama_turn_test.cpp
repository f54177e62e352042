// One agent turn over the Ollama adapter, the server playing an Ollama that
// announces its tool call on a line before the last one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/config.h"
#include "async/runtime.h"
#include "http/fixture_server.h"
#include "llm/ollama.h"
#include "providers/recording_tools.h"
#include "runtime/agent_runtime.h"
#include "types/json.h"

namespace kestrune::providers_test {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;

ScriptedResponse ndjson_lines(std::vector<std::string> lines) {
  ScriptedResponse r;
  r.headers = {{"content-type", "application/x-ndjson"}};
  for (auto& l : lines) r.parts.push_back(l + "\n");
  return r;
}

TEST(OllamaTurn, AToolCallOnAnEarlyLineRunsAndItsResultGoesBack) {
  FixtureServer server;
  server.enqueue(ndjson_lines({
      R"({"model":"qwen2.5-coder","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"get_weather","arguments":{"city":"Paris"}}}]},"done":false})",
      R"({"model":"qwen2.5-coder","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})",
  }));
  server.enqueue(ndjson_lines({
      R"({"message":{"role":"assistant","content":"21.5 degrees"},"done":false})",
      R"({"message":{"role":"assistant","content":""},"done":true})",
  }));

  auto tools = std::make_shared<RecordingTools>();
  agent::AgentConfig config("qwen2.5-coder", std::make_shared<llm::OllamaBackend>(server.url()),
                            toolbox_with("get_weather", tools));

  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  std::vector<types::Message> history = {types::Message::user("Weather in Paris?")};
  async::CancellationToken token;
  auto outcome = rt.run(runtime::run_agent_to_outcome(config, history, token));

  EXPECT_EQ(tools->calls(), (std::vector<std::string>{R"(get_weather {"city":"Paris"})"}));
  EXPECT_EQ(outcome.final_text, "21.5 degrees");
  EXPECT_EQ(outcome.iterations, 2u);
  EXPECT_EQ(outcome.stop_reason, agent::StopReason::Completed);

  // The second request carries the call and its result.
  ASSERT_EQ(server.requests().size(), 2u);
  auto second = types::parse_json(server.wait_request(1).body);
  const auto& messages = second["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(types::to_json_text(messages[1]),
            R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"get_weather","arguments":{"city":"Paris"}}}]})");
  EXPECT_EQ(types::to_json_text(messages[2]), R"({"role":"tool","content":"21.5"})");
}

}  // namespace
}  // namespace kestrune::providers_test
