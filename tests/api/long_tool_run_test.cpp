// A turn over HTTP whose model, a scripted OpenAI-compatible server on
// loopback, asks for a tool twenty times before it answers: the message
// window (32) trims the early rounds, yet every request still carries the
// persona's system prompt and the user's prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/routes.h"
#include "http/fixture_server.h"
#include "llm/openai_compat.h"
#include "session_store_fixture.h"
#include "turn_fixture.h"
#include "web/live_server.h"

using namespace kestrune;
using fixture::FixtureServer;
using fixture::ScriptedResponse;
using testing_web::curl;
using testing_web::LiveServer;
using testing_api::SessionStore;
using types::Json;

namespace {

std::string chunk(const std::string& delta, const std::string& finish) {
  const std::string head =
      R"(data: {"id":"c1","object":"chat.completion.chunk","model":"fake-model","choices":[{"index":0,"delta":)";
  return head + delta + R"(,"finish_reason":null}]})" + "\n\n" + head + R"({},"finish_reason":")" + finish +
         R"("}]})" + "\n\ndata: [DONE]\n\n";
}

// One round: a call of a tool the turn does not have (answered with an
// error result, so the loop asks the model again).
ScriptedResponse unknown_tool_call(int round) {
  return ScriptedResponse::event_stream_by_event(chunk(
      R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_)" + std::to_string(round) +
          R"(","type":"function","function":{"name":"no_such_tool","arguments":"{}"}}]})",
      "tool_calls"));
}

TEST(LongToolRun, TheSystemAndUserPromptsOutlastTheWindow) {
  constexpr int kRounds = 20;
  FixtureServer model;
  for (int i = 0; i < kRounds; ++i) model.enqueue(unknown_tool_call(i));
  model.enqueue(ScriptedResponse::event_stream_by_event(chunk(R"({"role":"assistant","content":"all done"})", "stop")));

  SessionStore db{false};
  db.add_session("s1");
  auto personas = std::make_shared<testing_api::FakePersonas>();
  personas->persona = testing_api::fake_persona("Counter", "You count tools.", std::nullopt, false);
  db.state().personas = personas;
  auto backend = std::make_shared<llm::OpenAiCompatBackend>(model.url("/v1"), std::nullopt);
  db.state().llm = backend;
  db.state().agent_config.backend = backend;
  db.state().agent_config.max_iterations = kRounds + 1;
  ASSERT_EQ(db.state().agent_config.history_window, 32u);

  std::unique_ptr<LiveServer> server;
  {
    testing_web::LogCapture quiet("error");
    server = std::make_unique<LiveServer>(api::build_api_router(db.state()));
  }
  auto reply = curl({"-N", "-H", "Content-Type: application/json", "--data-binary", R"({"content":"use the tool"})",
                     server->url("/v1/sessions/s1/messages")});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find(R"(data: {"type":"done","stop_reason":"completed"})"), std::string::npos) << reply.body;
  for (int i = 0; i < 1000 && db.state().in_flight_turns->is_in_flight("s1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kRounds + 1));
  bool trimmed = false;
  for (size_t i = 0; i < requests.size(); ++i) {
    const Json sent = types::parse_json(requests[i].body)["messages"];
    ASSERT_GE(sent.size(), 2u) << "request " << i;
    EXPECT_EQ(sent[0]["role"], "system") << "request " << i;
    EXPECT_EQ(sent[0]["content"], "You count tools.") << "request " << i;
    size_t others = 0, prompts = 0, tool_results = 0;
    for (const auto& m : sent) {
      if (m["role"] == "system") continue;
      ++others;
      if (m["role"] == "user") {
        ++prompts;
        EXPECT_EQ(m["content"], "use the tool") << "request " << i;
      }
      if (m["role"] == "tool") ++tool_results;
    }
    EXPECT_EQ(prompts, 1u) << "request " << i << ": " << sent.dump();
    EXPECT_EQ(sent[1]["role"], "user") << "request " << i;
    // The window holds at most 32 non-system messages, the prompt put back
    // in front of them once the rounds have pushed it out.
    EXPECT_LE(others, 33u) << "request " << i;
    if (tool_results < i) trimmed = true;
  }
  EXPECT_TRUE(trimmed) << "twenty rounds should overflow the window";
  const Json last = types::parse_json(requests.back().body)["messages"];
  EXPECT_EQ(last.back()["role"], "tool");
}

}  // namespace
