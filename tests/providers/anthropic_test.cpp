// The Anthropic adapter: its request against golden bodies, failing calls,
// and its event decoding, table by table and over recorded streams.
#include "llm/anthropic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/fixture_server.h"
#include "providers/native_requests.h"
#include "providers/support.h"

namespace kestrune::providers_test {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using llm::AnthropicBackend;
using llm::AnthropicStreamDecoder;
using llm::ChatRequest;
using llm::Message;

ChatRequest anthropic_hello() {
  ChatRequest r;
  r.model = "claude-x";
  r.messages = {Message::user("hi")};
  return r;
}

class AnthropicTest : public ::testing::Test {
 protected:
  std::shared_ptr<AnthropicBackend> backend(std::string suffix = "", std::string key = "sk-ant-test") {
    return std::make_shared<AnthropicBackend>(server.url() + suffix, std::move(key));
  }

  FixtureServer server;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(AnthropicTest, SendsTheGoldenBodiesWithTheHeadersInOrder) {
  auto requests = native_requests("claude-x");
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    server.enqueue(ScriptedResponse::event_stream(test_file("data/anthropic_text.sse")));
    ask(rt, backend(), requests[i].request);
    auto sent = server.wait_request(i);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/messages");
    EXPECT_EQ(sent.body, test_file(fmt::format("golden/anthropic_{}.json", requests[i].name)));
    // Ours first, in order; the client adds host, length and the like.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : sent.headers) {
      if (name == "x-api-key" || name == "anthropic-version" || name == "content-type") ours.emplace_back(name, value);
    }
    EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                        {"x-api-key", "sk-ant-test"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}}));
  }
}

TEST_F(AnthropicTest, EndpointSlashesAndEmptyValues) {
  // 0, 1 and 3 trailing slashes give one URL; an endpoint ending in /v1 gets a second one.
  for (std::string suffix : {"", "/", "///", "/v1"}) {
    server.enqueue(ScriptedResponse::event_stream(test_file("data/anthropic_text.sse")));
    ask(rt, backend(suffix), anthropic_hello());
  }
  EXPECT_EQ(server.wait_request(0).target, "/v1/messages");
  EXPECT_EQ(server.wait_request(1).target, "/v1/messages");
  EXPECT_EQ(server.wait_request(2).target, "/v1/messages");
  EXPECT_EQ(server.wait_request(3).target, "/v1/v1/messages");

  // An empty key is still sent, with an empty value.
  server.enqueue(ScriptedResponse::event_stream(test_file("data/anthropic_text.sse")));
  ask(rt, backend("", ""), anthropic_hello());
  EXPECT_EQ(server.wait_request(4).header("x-api-key"), "");

  // An empty endpoint is no URL: nothing is sent.
  auto e = ask_fails(rt, std::make_shared<AnthropicBackend>("", "k"), anthropic_hello());
  EXPECT_EQ(e.kind(), LlmError::Kind::Network);
  EXPECT_TRUE(e.message().starts_with("builder error")) << e.message();
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(AnthropicTest, FailingStatusesCarryCodePhraseAndBody) {
  const std::string body = R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of requests has exceeded your rate limit."}})";
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  std::vector<Case> cases = {
      {429, body, "status 429 Too Many Requests: " + body},
      {599, "x", "status 599 <unknown status code>: x"},
      {300, "", "status 300 Multiple Choices: "},
  };
  for (const auto& c : cases) server.enqueue(ScriptedResponse::text(c.status, c.body));
  for (const auto& c : cases) {
    auto e = ask_fails(rt, backend(), anthropic_hello());
    EXPECT_EQ(e, LlmError::provider(c.message));
  }
  EXPECT_EQ(LlmError::provider(cases[0].message).display(), "provider returned error: " + cases[0].message);
  // 299 is success.
  auto ok = ScriptedResponse::event_stream(test_file("data/anthropic_text.sse"));
  ok.status = 299;
  server.enqueue(ok);
  EXPECT_FALSE(ask(rt, backend(), anthropic_hello()).empty());
}

TEST_F(AnthropicTest, ARecordedReplyWithToolsThroughTheBackend) {
  server.enqueue(ScriptedResponse::event_stream_by_event(test_file("data/anthropic_tools.sse")));
  EXPECT_EQ(ask(rt, backend(), anthropic_hello()),
            (std::vector<ChatItem>{text("Let me check."),
                                   final_chunk({ToolCall{"toolu_01A09q90qw90lq917835lq9", "get_weather", R"({"city": "Paris"})"},
                                                ToolCall{"toolu_02", "get_time", R"({"tz":"CET"})"}},
                                               FinishReason::tool_calls())}));
  server.enqueue(ScriptedResponse::event_stream(test_file("data/anthropic_text.sse")));
  EXPECT_EQ(ask(rt, backend(), anthropic_hello()),
            (std::vector<ChatItem>{text("Hel"), text("lo, w\xC3\xB6rld"), final_chunk({}, FinishReason::stop())}));
}

// Events as data texts, fed to one decoder, then its items.
std::vector<ChatItem> decode(const std::vector<std::string>& events) {
  AnthropicStreamDecoder decoder;
  std::vector<ChatItem> out;
  for (const auto& data : events) {
    http::SseEvent ev;
    ev.data = data;
    decoder.on_event(ev, out);
  }
  return out;
}

std::string tool_start(int index, std::string id, std::string name) {
  return fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"{}","name":"{}","input":{{}}}}}})",
                     index, id, name);
}
std::string json_delta(int index, std::string fragment) {
  return fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":{}}}}})",
                     index, types::to_json_text(fragment));
}
std::string text_delta(std::string t) {
  return fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":{}}}}})",
                     types::to_json_text(t));
}
std::string stop_reason(std::string reason) {
  return fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":{}}},"usage":{{"output_tokens":3}}}})", reason);
}
const std::string kStop = R"({"type":"message_stop"})";

TEST(AnthropicDecoder, EventsToItems) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::vector<ChatItem> items;
  };
  const std::vector<Case> cases = {
      {"text in two deltas, end_turn",
       {R"({"type":"message_start","message":{"id":"m","model":"c"}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"dropped"}})", text_delta("a"),
        text_delta(""), R"({"type":"content_block_stop","index":0})", stop_reason("\"end_turn\""), kStop},
       {text("a"), text(""), final_chunk({}, FinishReason::stop())}},
      {"fragments joined in arrival order",
       {tool_start(0, "t1", "f"), json_delta(0, "{\"a\""), json_delta(0, ":1"), json_delta(0, "}"), stop_reason("\"tool_use\""),
        kStop},
       {final_chunk({ToolCall{"t1", "f", "{\"a\":1}"}}, FinishReason::tool_calls())}},
      {"indexes 3 then 1 come out as 1, 3; no fragment gives {}; no stop reason gives ToolCalls",
       {tool_start(3, "t3", "three"), tool_start(1, "t1", "one"), json_delta(3, "[3]"), kStop},
       {final_chunk({ToolCall{"t1", "one", "{}"}, ToolCall{"t3", "three", "[3]"}}, FinishReason::tool_calls())}},
      {"a fragment without its block is dropped; a restarted block loses its fragments",
       {json_delta(7, "lost"), tool_start(2, "old", "f"), json_delta(2, "gone"), tool_start(2, "new", "g"), kStop},
       {final_chunk({ToolCall{"new", "g", "{}"}}, FinishReason::tool_calls())}},
      {"stop reasons: the last one wins, null keeps it, others map",
       {stop_reason("\"max_tokens\""), stop_reason("\"stop_sequence\""), stop_reason("null"),
        R"({"type":"message_delta","delta":{}})", kStop},
       {final_chunk({}, FinishReason::of_other("stop_sequence"))}},
      {"max_tokens is Length; a second stop gives nothing",
       {stop_reason("\"max_tokens\""), kStop, kStop}, {final_chunk({}, FinishReason::length())}},
      {"after the final chunk text still flows, a second stop gives nothing",
       {kStop, text_delta("late"), tool_start(0, "t", "f"), kStop}, {final_chunk({}, FinishReason::stop()), text("late")}},
      {"error event", {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", text_delta("on")},
       {LlmError::provider("anthropic error: Overloaded"), text("on")}},
      {"unknown delta, block and event types name the value and the accepted ones",
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"x"}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"image"}})", R"({"type":"message_end"})",
        text_delta("next")},
       {LlmError::provider("decode SSE: unknown variant `thinking_delta`, expected `text_delta` or `input_json_delta` at "
                           "line 1 column 89"),
        LlmError::provider("decode SSE: unknown variant `image`, expected `text` or `tool_use` at line 1 column 73"),
        LlmError::provider("decode SSE: unknown variant `message_end`, expected one of `message_start`, "
                           "`content_block_start`, `content_block_delta`, `content_block_stop`, `message_delta`, "
                           "`message_stop`, `ping`, `error` at line 1 column 22"),
        text("next")}},
      {"malformed data, missing and mistyped keys",
       {"not json", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})",
        R"({"type":"content_block_stop","index":-1})", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":1}})",
        R"({"index":0})", R"({"type":"message_stop"} x)"},
       {LlmError::provider("decode SSE: expected ident at line 1 column 2"),
        LlmError::provider("decode SSE: missing field `index` at line 1 column 71"),
        LlmError::provider("decode SSE: invalid value: integer `-1`, expected u32 at line 1 column 40"),
        LlmError::provider("decode SSE: invalid type: integer `1`, expected a string at line 1 column 79"),
        LlmError::provider("decode SSE: missing field `type` at line 1 column 11"),
        LlmError::provider("decode SSE: trailing characters at line 1 column 25")}},
      {"a key given twice fails the event, listed or not; unlisted keys are ignored",
       {R"({"type":"content_block_delta","index":0,"index":0,"delta":{"type":"text_delta","text":"x"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"a":1,"a":2}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok","extra":[1]},"more":{}})"},
       {LlmError::provider("decode SSE: duplicate field `index` at line 1 column 47"),
        LlmError::provider("decode SSE: duplicate field `a` at line 1 column 77"), text("ok")}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.events), c.items) << c.name;
}

TEST(AnthropicDecoder, DecoderErrorsAreNetworkItemsAndTheStreamGoesOn) {
  AnthropicStreamDecoder decoder;
  std::vector<ChatItem> out;
  decoder.on_event(http::SseError{http::SseError::Kind::Utf8, "invalid utf-8 sequence of 1 bytes from index 0"}, out);
  http::SseEvent ev;
  ev.data = text_delta("after");
  decoder.on_event(ev, out);
  EXPECT_EQ(out, (std::vector<ChatItem>{LlmError::network("UTF8 error: invalid utf-8 sequence of 1 bytes from index 0"),
                                       text("after")}));
}

TEST_F(AnthropicTest, ABodyThatEndsEarlyGivesNoFinalChunk) {
  std::string sse = test_file("data/anthropic_tools.sse");
  sse.resize(sse.find("event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1"));
  server.enqueue(ScriptedResponse::event_stream(sse));
  EXPECT_EQ(ask(rt, backend(), anthropic_hello()), (std::vector<ChatItem>{text("Let me check.")}));
}

}  // namespace
}  // namespace kestrune::providers_test
