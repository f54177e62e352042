// Agent turns through the router the registry builds from anthropic and
// gemini rows: the server plays the provider, the key comes from a variable.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/config.h"
#include "async/runtime.h"
#include "http/fixture_server.h"
#include "llm_registry/registry.h"
#include "providers/recording_tools.h"
#include "runtime/agent_runtime.h"
#include "types/json.h"

namespace kestrune::providers_test {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using types::ProviderKind;

llm_registry::LlmProviderRecord provider(std::string id, ProviderKind kind, std::string endpoint, std::string model,
                                         std::string key_env) {
  llm_registry::LlmProviderRecord r;
  r.id = id;
  r.name = id;
  r.kind = kind;
  r.endpoint = std::move(endpoint);
  r.models = {model};
  r.default_for_models = {model};
  r.api_key_env = std::move(key_env);
  r.created_at = *types::Timestamp::from_civil(2025, 1, 1, 0, 0, 0, 0);
  return r;
}

types::EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string anthropic_event(const std::string& json) {
  auto v = types::parse_json(json);
  return "event: " + v["type"].get<std::string>() + "\ndata: " + json + "\n\n";
}

ScriptedResponse anthropic_reply(std::vector<std::string> events) {
  std::string body;
  for (const auto& e : events) body += anthropic_event(e);
  return ScriptedResponse::event_stream_by_event(body);
}

ScriptedResponse gemini_reply(std::vector<std::string> events) {
  std::string body;
  for (const auto& e : events) body += "data: " + e + "\r\n\r\n";
  return ScriptedResponse::event_stream_by_event(body);
}

struct Turn {
  runtime::TurnOutcome outcome;
  std::vector<std::string> tool_calls;
};

Turn run_turn(std::shared_ptr<llm::LlmRouter> router, const std::string& model) {
  auto tools = std::make_shared<RecordingTools>("21.5 C");
  agent::AgentConfig config(model, router, toolbox_with("get_weather", tools));
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  std::vector<types::Message> history = {types::Message::user("Weather in Paris?")};
  async::CancellationToken token;
  Turn t;
  t.outcome = rt.run(runtime::run_agent_to_outcome(config, history, token));
  t.tool_calls = tools->calls();
  return t;
}

TEST(NativeTurn, AnAnthropicRowRunsAToolAndAnswers) {
  FixtureServer server;
  server.enqueue(anthropic_reply({
      R"({"type":"message_start","message":{"id":"msg_1","model":"claude-x"}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"city\":"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"Paris\"}"}})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})",
      R"({"type":"message_stop"})",
  }));
  server.enqueue(anthropic_reply({
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"It is 21.5 C."}})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
      R"({"type":"message_stop"})",
  }));
  auto built = llm_registry::build_llm_router(
      {provider("claude", ProviderKind::Anthropic, server.url(), "claude-x", "TEST_ANTHROPIC_KEY")},
      env({{"TEST_ANTHROPIC_KEY", "sk-ant-from-env"}}));
  EXPECT_TRUE(built.warnings.empty());

  auto turn = run_turn(built.router, "claude-x");
  EXPECT_EQ(turn.tool_calls, (std::vector<std::string>{R"(get_weather {"city":"Paris"})"}));
  EXPECT_EQ(turn.outcome.final_text, "It is 21.5 C.");
  EXPECT_EQ(turn.outcome.iterations, 2u);

  auto second = server.wait_request(1);
  EXPECT_EQ(second.header("x-api-key"), "sk-ant-from-env");
  auto body = types::parse_json(second.body);
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(types::to_json_text(body["messages"][1]),
            R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}}]})");
  EXPECT_EQ(types::to_json_text(body["messages"][2]),
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"21.5 C"}]})");
}

TEST(NativeTurn, AGeminiRowRunsAToolAndAnswers) {
  FixtureServer server;
  server.enqueue(gemini_reply({
      R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"get_weather","args":{"city":"Paris"}}}]},"finishReason":"STOP"}]})",
  }));
  server.enqueue(gemini_reply({
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"It is "}]}}]})",
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"21.5 C."}]},"finishReason":"STOP"}]})",
  }));
  auto built = llm_registry::build_llm_router(
      {provider("gem", ProviderKind::Gemini, server.url("/"), "gemini-x", "TEST_GEMINI_KEY")},
      env({{"TEST_GEMINI_KEY", "AIza-from-env"}}));

  auto turn = run_turn(built.router, "gemini-x");
  EXPECT_EQ(turn.tool_calls, (std::vector<std::string>{R"(get_weather {"city":"Paris"})"}));
  EXPECT_EQ(turn.outcome.final_text, "It is 21.5 C.");

  auto second = server.wait_request(1);
  EXPECT_EQ(second.target, "/v1beta/models/gemini-x:streamGenerateContent?alt=sse");
  EXPECT_EQ(second.header("x-goog-api-key"), "AIza-from-env");
  auto body = types::parse_json(second.body);
  ASSERT_EQ(body["contents"].size(), 3u);
  EXPECT_EQ(types::to_json_text(body["contents"][1]),
            R"({"role":"model","parts":[{"functionCall":{"name":"get_weather","args":{"city":"Paris"}}}]})");
  // The response is named by the call's id, "call_" + the function name.
  EXPECT_EQ(types::to_json_text(body["contents"][2]),
            R"({"role":"user","parts":[{"functionResponse":{"name":"call_get_weather","response":{"result":"21.5 C"}}}]})");
}

TEST(NativeTurn, AGeminiModelIdThatWouldChangeThePathSendsNothing) {
  FixtureServer server;
  auto built = llm_registry::build_llm_router(
      {provider("gem", ProviderKind::Gemini, server.url(), "gemini-x", "TEST_GEMINI_KEY")},
      env({{"TEST_GEMINI_KEY", "AIza-from-env"}}));
  EXPECT_THROW(run_turn(built.router, "a/b"), runtime::RuntimeError);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kestrune::providers_test
