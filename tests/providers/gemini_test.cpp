// The Gemini adapter: its request against golden bodies, the model id in the
// URL, failing calls, and its event decoding, table by table and over
// recorded streams.
#include "llm/gemini.h"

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
using llm::ChatRequest;
using llm::decode_gemini_event;
using llm::GeminiBackend;
using llm::Message;

// A single user message "hi" for the given model id.
ChatRequest gemini_hello(std::string model = "gemini-2.0-flash") {
  ChatRequest r;
  r.model = std::move(model);
  r.messages = {Message::user("hi")};
  return r;
}

class GeminiTest : public ::testing::Test {
 protected:
  // The base URL is the fixture server plus an optional suffix; the key defaults to a test value.
  std::shared_ptr<GeminiBackend> backend(std::string suffix = "", std::string key = "AIza-test") {
    return std::make_shared<GeminiBackend>(server.url() + suffix, std::move(key));
  }

  FixtureServer server;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
};

// Each shared native request is sent once; its body must equal both the golden file and
// build_gemini_request's output, and only content-type and x-goog-api-key are compared, in the
// order sent.
TEST_F(GeminiTest, SendsTheGoldenBodiesWithTheHeadersInOrder) {
  auto requests = native_requests("gemini-2.0-flash");
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    // A reply is queued for every request so each call completes; its items are not checked here.
    server.enqueue(ScriptedResponse::event_stream(test_file("data/gemini_text.sse")));
    ask(rt, backend(), requests[i].request);
    auto sent = server.wait_request(i);
    EXPECT_EQ(sent.method, "POST");
    // The model id sits in the path before :streamGenerateContent, with alt=sse as the query.
    EXPECT_EQ(sent.target, fmt::format("/v1beta/models/{}:streamGenerateContent?alt=sse", requests[i].request.model));
    EXPECT_EQ(sent.body, test_file(fmt::format("golden/gemini_{}.json", requests[i].name)));
    EXPECT_EQ(llm::build_gemini_request(requests[i].request), sent.body);
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : sent.headers) {
      if (name == "content-type" || name == "x-goog-api-key") ours.emplace_back(name, value);
    }
    EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                                      {"x-goog-api-key", "AIza-test"}}));
  }
}

TEST_F(GeminiTest, TheUrlAndWhatNeverLeaves) {
  // Any number of trailing slashes on the base gives the same path, while a base path such as
  // /base is kept in front.
  for (std::string suffix : {"", "/", "///", "/base/"}) {
    server.enqueue(ScriptedResponse::event_stream(test_file("data/gemini_text.sse")));
    ask(rt, backend(suffix), gemini_hello());
  }
  const std::string target = "/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse";
  EXPECT_EQ(server.wait_request(0).target, target);
  EXPECT_EQ(server.wait_request(1).target, target);
  EXPECT_EQ(server.wait_request(2).target, target);
  EXPECT_EQ(server.wait_request(3).target, "/base" + target);

  server.enqueue(ScriptedResponse::event_stream(test_file("data/gemini_text.sse")));
  // An empty key is still sent, as an empty header.
  ask(rt, backend("", ""), gemini_hello());
  EXPECT_EQ(server.wait_request(4).header("x-goog-api-key"), "");

  // Ids that would change the path the key is sent to are refused.
  for (std::string model : {"a/b", "x/../../y", "m?q", "m#f", "m%2Fx", "a\\b"}) {
    auto e = ask_fails(rt, backend(), gemini_hello(model));
    EXPECT_EQ(e.kind(), LlmError::Kind::InvalidRequest) << model;
    // The error message quotes the refused id.
    EXPECT_NE(e.message().find(types::debug_quote(model)), std::string::npos) << e.message();
  }
  // An empty base URL fails while the client builds the request and is reported as Network rather
  // than InvalidRequest.
  auto empty = ask_fails(rt, std::make_shared<GeminiBackend>("", "k"), gemini_hello());
  EXPECT_EQ(empty.kind(), LlmError::Kind::Network);
  EXPECT_TRUE(empty.message().starts_with("builder error")) << empty.message();
  // Five requests only: the four suffix calls and the empty-key call; refused ids and the empty
  // base sent nothing.
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(GeminiTest, FailingStatusesCarryCodePhraseAndBody) {
  const std::string body = R"({"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED"}})";
  server.enqueue(ScriptedResponse::text(429, body));
  server.enqueue(ScriptedResponse::text(599, ""));
  // The provider error is the status code, its reason phrase and the body; 599 gets a placeholder
  // phrase, and an empty body leaves nothing after the colon.
  EXPECT_EQ(ask_fails(rt, backend(), gemini_hello()), LlmError::provider("status 429 Too Many Requests: " + body));
  EXPECT_EQ(ask_fails(rt, backend(), gemini_hello()), LlmError::provider("status 599 <unknown status code>: "));
}

TEST(GeminiDecoder, EventsToChunks) {
  struct Case {
    std::string name;
    std::string data;
    ChatItem item;
  };
  const std::string raw_dup = R"({"candidates":[],"candidates":[]})";
  // In the table: a tool call id is "call_" plus the function name, so two calls to one function
  // share an id; args are compacted with their key order kept; error messages give the position
  // and then the raw event text.
  const std::vector<Case> cases = {
      {"two text parts are joined", R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"},{"text":"b"}]}}]})",
       text("ab")},
      {"function calls: ids from the name, args compact in received order; responses skipped",
       R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"search","args":{"q": "x", "a": [1, 2.5]}}},{"functionResponse":{"name":"r","response":{}}},{"functionCall":{"name":"search","args":null}}]},"finishReason":"STOP"}]})",
       final_chunk({ToolCall{"call_search", "search", R"({"q":"x","a":[1,2.5]})"}, ToolCall{"call_search", "search", "null"}},
                   FinishReason::stop())},
      {"a part with text and a call is text; a thought is text", R"({"candidates":[{"content":{"role":"model","parts":[{"text":"t","functionCall":{"name":"f","args":{}}},{"text":"!","thought":true}]}}]})",
       text("t!")},
      {"MAX_TOKENS is Length", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", final_chunk({}, FinishReason::length())},
      {"another stop is Other; the last candidate with one wins",
       R"({"candidates":[{"finishReason":"STOP"},{"content":null,"finishReason":null},{"finishReason":"SAFETY"}]})",
       final_chunk({}, FinishReason::of_other("SAFETY"))},
      {"no candidates: an empty chunk that is not done", R"({"usageMetadata":{"promptTokenCount":3}})", text("")},
      {"a part of no known shape",
       R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"f"}}]}}]})",
       LlmError::provider("decode SSE: data did not match any variant of untagged enum GeminiPart at line 1 column 80 "
                          "\xE2\x80\x94 raw: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"functionCall\":{\"name\":\"f\"}}]}}]}")},
      {"a repeated key inside a part makes it fit no shape",
       R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a","text":"b"}]}}]})",
       LlmError::provider("decode SSE: data did not match any variant of untagged enum GeminiPart at line 1 column 70 "
                          "\xE2\x80\x94 raw: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"a\",\"text\":\"b\"}]}}]}")},
      {"a repeated key anywhere else fails the event", raw_dup,
       LlmError::provider("decode SSE: duplicate field `candidates` at line 1 column 30 \xE2\x80\x94 raw: " + raw_dup)},
      {"content without parts", R"({"candidates":[{"content":{"role":"model"}}]})",
       LlmError::provider("decode SSE: missing field `parts` at line 1 column 42 \xE2\x80\x94 raw: "
                          R"({"candidates":[{"content":{"role":"model"}}]})")},
      {"trailing text after the object", R"({"candidates":[]} tail)",
       LlmError::provider("decode SSE: trailing characters at line 1 column 19 \xE2\x80\x94 raw: {\"candidates\":[]} tail")},
      {"candidates must be a list", R"({"candidates":null})",
       LlmError::provider("decode SSE: invalid type: null, expected a sequence at line 1 column 18 \xE2\x80\x94 raw: "
                          R"({"candidates":null})")},
  };
  // The case name is printed on failure, since all cases share one loop.
  for (const auto& c : cases) EXPECT_EQ(decode_gemini_event(c.data), c.item) << c.name;
}

TEST_F(GeminiTest, RecordedRepliesThroughTheBackend) {
  // Each recorded event is written separately, so text comes in pieces, one with non-ASCII, and
  // the tool events end in one final chunk holding both calls with Stop.
  server.enqueue(ScriptedResponse::event_stream_by_event(test_file("data/gemini_text.sse")));
  EXPECT_EQ(ask(rt, backend(), gemini_hello()),
            (std::vector<ChatItem>{text("Hel"), text("lo, w\xC3\xB6rld"), final_chunk({}, FinishReason::stop())}));
  server.enqueue(ScriptedResponse::event_stream_by_event(test_file("data/gemini_tools.sse")));
  EXPECT_EQ(ask(rt, backend(), gemini_hello()),
            (std::vector<ChatItem>{text("Let me check."),
                                   final_chunk({ToolCall{"call_get_weather", "get_weather", R"({"city":"Paris","days":2.5})"},
                                                ToolCall{"call_get_time", "get_time", R"({"tz":"CET"})"}},
                                               FinishReason::stop())}));
}

TEST_F(GeminiTest, TheStreamEndsAtTheFirstDoneChunkOrClosesWithStop) {
  const std::string a = "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"a\"}]}}]}\n\n";
  const std::string max = "data: {\"candidates\":[{\"finishReason\":\"MAX_TOKENS\"}]}\n\n";
  // An event after the done chunk is never delivered, even on a held connection.
  auto held = ScriptedResponse::event_stream(a + max + a);
  held.hold_open = true;
  server.enqueue(held);
  // After the MAX_TOKENS chunk the third event is never delivered, although the server keeps the
  // connection open.
  EXPECT_EQ(ask(rt, backend(), gemini_hello()), (std::vector<ChatItem>{text("a"), final_chunk({}, FinishReason::length())}));
  // The client must close the held connection once the done chunk has ended the stream.
  EXPECT_TRUE(server.wait_client_closed(0));
  // A body that ends without a finish reason gets the closing Stop chunk;
  // an error item does not end the stream.
  server.enqueue(ScriptedResponse::event_stream(a + "data: {oops}\n\n" + a));
  // A malformed event gives a Provider error item, decoding goes on with the next event, and the
  // body's end adds the Stop chunk.
  auto items = ask(rt, backend(), gemini_hello());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], ChatItem(text("a")));
  EXPECT_EQ(std::get<LlmError>(items[1]).kind(), LlmError::Kind::Provider);
  EXPECT_EQ(items[2], ChatItem(text("a")));
  EXPECT_EQ(items[3], ChatItem(final_chunk({}, FinishReason::stop())));
}

TEST_F(GeminiTest, ABrokenBodyIsANetworkItemWithTheClientsText) {
  auto reply = ScriptedResponse::event_stream("data: {\"candidates\":[]}\n\n");
  reply.framing = ScriptedResponse::Framing::ContentLength;
  reply.declared_length = 4096;
  server.enqueue(reply);
  // The empty-candidates event gives an empty text chunk, the cut body a Network item with the
  // client's message, and the stream still closes with Stop.
  auto items = ask(rt, backend(), gemini_hello());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], ChatItem(text("")));
  const auto& e = std::get<LlmError>(items[1]);
  EXPECT_EQ(e.kind(), LlmError::Kind::Network);
  EXPECT_TRUE(e.message().starts_with("error reading response body for url (")) << e.message();
  EXPECT_EQ(items[2], ChatItem(final_chunk({}, FinishReason::stop())));
}

}  // namespace
}  // namespace kestrune::providers_test
