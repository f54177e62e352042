// The Ollama adapter: its request, and its newline-delimited reply.
#include "llm/ollama.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/fixture_server.h"
#include "providers/support.h"

namespace kestrune::providers_test {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using llm::ChatRequest;
using llm::Message;
using llm::OllamaBackend;
using llm::OllamaStreamDecoder;
using llm::ToolChoice;
using llm::ToolSpec;

ScriptedResponse ndjson(std::vector<std::string> parts, int status = 200) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"content-type", "application/x-ndjson"}};
  r.parts = std::move(parts);
  return r;
}

ChatRequest hello() {
  ChatRequest r;
  r.model = "qwen2.5-coder";
  r.messages = {Message::user("hi")};
  return r;
}

class OllamaTest : public ::testing::Test {
 protected:
  std::shared_ptr<OllamaBackend> backend(std::string suffix = "") {
    return std::make_shared<OllamaBackend>(server.url() + suffix);
  }

  FixtureServer server;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(OllamaTest, SendsTheChatRequest) {
  ChatRequest r;
  r.model = "llama3.2";
  r.messages = {
      Message::system("Be brief."),
      Message::user(""),
      Message::assistant("", {ToolCall{"id-1", "read_file", R"({"path":"/a","mode":"r"})"},
                              ToolCall{"id-2", "list", "not json"}, ToolCall{"id-3", "count", "[1, 2] "}}),
      Message::tool("id-1", "contents"),
  };
  r.tools = {ToolSpec("read_file", "Read a file", types::parse_json(R"({"type":"object","properties":{}})")),
             ToolSpec("list", std::nullopt, types::Json::object()), ToolSpec("count", "", types::Json::object())};
  // Not part of Ollama's request: none of these changes the body.
  r.temperature = 0.2f;
  r.max_tokens = 64;
  r.tool_choice = ToolChoice::named("list");
  r.session_id = "ses_1";
  r.user_id = "usr_1";
  r.request_id = "req_1";
  const std::string expected =
      R"({"model":"llama3.2","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":""},)"
      R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"/a","mode":"r"}}},)"
      R"({"function":{"name":"list","arguments":{}}},{"function":{"name":"count","arguments":[1,2]}}]},)"
      R"({"role":"tool","content":"contents"}],"stream":true,"tools":[)"
      R"({"type":"function","function":{"name":"read_file","description":"Read a file","parameters":{"type":"object","properties":{}}}},)"
      R"({"type":"function","function":{"name":"list","parameters":{}}},)"
      R"({"type":"function","function":{"name":"count","description":"","parameters":{}}}]})";
  EXPECT_EQ(llm::ollama_request_body(r), expected);
  EXPECT_EQ(llm::ollama_request_body(hello()),
            R"({"model":"qwen2.5-coder","messages":[{"role":"user","content":"hi"}],"stream":true})");

  for (std::string suffix : {"", "/", "//"}) {
    server.enqueue(ndjson({R"({"message":{"role":"assistant","content":"ok"},"done":true})"}));
    ask(rt, backend(suffix), r);
  }
  for (size_t i = 0; i < 3; ++i) {
    auto req = server.wait_request(i);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/chat");
    EXPECT_EQ(req.body, expected);
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("authorization"), std::nullopt);
  }
}

TEST_F(OllamaTest, StatusesAndUnsendableRequests) {
  server.enqueue(ndjson({R"({"message":{"content":"made"},"done":true})"}, 201));
  EXPECT_EQ(ask(rt, backend(), hello()),
            (std::vector<ChatItem>{final_chunk({}, FinishReason::stop(), "made")}));

  server.enqueue(ScriptedResponse::text(404, R"({"error":"model 'x' not found"})"));
  auto not_found = ask_fails(rt, backend(), hello());
  EXPECT_EQ(not_found, LlmError::provider("status 404 Not Found"));

  auto refused = ask_fails(rt, std::make_shared<OllamaBackend>(fmt::format("http://127.0.0.1:{}", fixture::unused_port())),
                           hello());
  EXPECT_EQ(refused.kind(), LlmError::Kind::Network);
  EXPECT_TRUE(refused.message().starts_with("error sending request for url (http://127.0.0.1:")) << refused.message();

  auto unparsable = ask_fails(rt, std::make_shared<OllamaBackend>("not a url"), hello());
  EXPECT_EQ(unparsable.kind(), LlmError::Kind::Network);
  EXPECT_TRUE(unparsable.message().starts_with("builder error")) << unparsable.message();
}

// Decoding, line by line: each case is the body's lines and the items they give.
TEST(OllamaDecoder, Lines) {
  const std::string call_line =
      R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"/a","n":1}}},{"function":{"name":"now"}}]},"done":false})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<ChatItem> items;
  };
  std::vector<Case> cases = {
      {"text then done",
       {R"({"model":"m","message":{"role":"assistant","content":"Hel"},"done":false})",
        R"({"message":{"role":"assistant","content":"lo"},"done":false})",
        R"({"message":{"role":"assistant","content":""},"done":true,"eval_count":3})"},
       {text("Hel"), text("lo"), final_chunk({}, FinishReason::stop())}},
      {"tool calls on an early line reach the done item",
       {call_line, R"({"message":{"content":"x"},"done":false})",
        R"({"message":{"tool_calls":[{"function":{"name":"third","arguments":"s"}}]},"done":false})",
        R"({"done":true})"},
       {text(""), text("x"), text(""),
        final_chunk({ToolCall{"call_0", "read_file", R"({"path":"/a","n":1})"}, ToolCall{"call_1", "now", "null"},
                     ToolCall{"call_2", "third", R"("s")"}},
                    FinishReason::tool_calls())}},
      {"calls on the done line itself",
       {R"({"message":{"content":"","tool_calls":[{"function":{"name":"a","arguments":{}}}]},"done":true})"},
       {final_chunk({ToolCall{"call_0", "a", "{}"}}, FinishReason::tool_calls())}},
      {"each reply numbers its own calls; lines after done still count",
       {R"({"message":{"content":"","tool_calls":[{"function":{"name":"a","arguments":{}}}]},"done":true})",
        R"({"message":{"content":"","tool_calls":[{"function":{"name":"b","arguments":{}}}]},"done":false})",
        R"({"message":{"content":"late"},"done":true})"},
       {final_chunk({ToolCall{"call_0", "a", "{}"}}, FinishReason::tool_calls()), text(""),
        final_chunk({ToolCall{"call_0", "b", "{}"}}, FinishReason::tool_calls(), "late")}},
      {"message null or missing",
       {R"({"message":null,"done":false})", R"({"done":false})", R"({"message":{},"done":true})"},
       {text(""), text(""), final_chunk({}, FinishReason::stop())}},
      {"a line without done fails, whatever it carries",
       {R"({"message":{"content":"lost","tool_calls":[{"function":{"name":"a"}}]}})",
        R"({"message":{"content":"next"},"done":true})"},
       {LlmError::provider("decode: missing field `done` at line 1 column 71"),
        final_chunk({}, FinishReason::stop(), "next")}},
      {"the server's own error lines carry its message",
       {R"({"message":{"content":"a"},"done":false})", R"({"error":"model 'x' not found, try pulling it first"})",
        R"({"error":{"code":7},"done":true})", R"({"error":"a","error":"b"})", R"({"error":"x"} y)"},
       {text("a"), LlmError::provider("model 'x' not found, try pulling it first"),
        LlmError::provider(R"({"code":7})"), LlmError::provider("decode: duplicate field `error` at line 1 column 21"),
        LlmError::provider("decode: trailing characters at line 1 column 15")}},
      {"a white-space line is not skipped", {"\r", "{\"done\":true}\r"},
       {LlmError::provider("decode: EOF while parsing a value at line 1 column 1"),
        final_chunk({}, FinishReason::stop())}},
      {"repeated members and wrong types fail the line",
       {R"({"done":false,"done":true})", R"({"message":{"content":null},"done":false})",
        R"({"message":{"tool_calls":null},"done":false})", R"({"message":{"tool_calls":[{}]},"done":false})",
        R"({"message":"x","done":false})", R"({"done":"yes"})", R"({"done":true} x)", "[1]"},
       {LlmError::provider("decode: duplicate field `done` at line 1 column 21"),
        LlmError::provider("decode: invalid type: null, expected a string at line 1 column 26"),
        LlmError::provider("decode: invalid type: null, expected a sequence at line 1 column 29"),
        LlmError::provider("decode: missing field `function` at line 1 column 28"),
        LlmError::provider("decode: invalid type: string \"x\", expected struct OllamaChunkMessage at line 1 column 14"),
        LlmError::provider("decode: invalid type: string \"yes\", expected a boolean at line 1 column 13"),
        LlmError::provider("decode: trailing characters at line 1 column 15"),
        LlmError::provider("decode: invalid type: sequence, expected struct OllamaChunk at line 1 column 3")}},
  };
  for (const auto& c : cases) {
    OllamaStreamDecoder decoder;
    std::vector<ChatItem> items;
    for (const auto& line : c.lines) decoder.on_line(line, items);
    decoder.on_end(items);
    EXPECT_EQ(items, c.items) << c.name;
  }
}

TEST(OllamaDecoder, CallsHeldWhenTheBodyEndsWithoutDoneAreStillDelivered) {
  OllamaStreamDecoder decoder;
  std::vector<ChatItem> items;
  decoder.on_line(R"({"message":{"content":"","tool_calls":[{"function":{"name":"a","arguments":{}}}]},"done":false})",
                  items);
  decoder.on_end(items);
  EXPECT_EQ(items, (std::vector<ChatItem>{text(""), final_chunk({ToolCall{"call_0", "a", "{}"}},
                                                                FinishReason::tool_calls())}));
  // Without held calls the end adds nothing.
  OllamaStreamDecoder plain;
  std::vector<ChatItem> none;
  plain.on_line(R"({"message":{"content":"a"},"done":false})", none);
  plain.on_end(none);
  EXPECT_EQ(none, (std::vector<ChatItem>{text("a")}));
}

TEST_F(OllamaTest, StreamsLinesAsTheyArriveWhateverTheCuts) {
  // A tool call on an early line, lines cut across writes, empty pieces
  // between newlines, a character split between two writes.
  server.enqueue(ndjson({
      R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"get_weather","arguments":{"city":"Paris"}}}]},"done":false})"
      "\n\n",
      R"({"message":{"role":"assistant","content":"w)",
      "\xC3",
      "\xB6rld\"},\"done\":false}\n",
      R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})",
  }));
  EXPECT_EQ(ask(rt, backend(), hello()),
            (std::vector<ChatItem>{
                text(""), text("w\xC3\xB6rld"),
                final_chunk({ToolCall{"call_0", "get_weather", R"({"city":"Paris"})"}}, FinishReason::tool_calls())}));
}

TEST_F(OllamaTest, ABrokenBodyIsOneNetworkErrorAndTheEnd) {
  auto reply = ndjson({"{\"message\":{\"content\":\"Hi\"},\"done\":false}\n"});
  reply.framing = ScriptedResponse::Framing::ContentLength;
  reply.declared_length = 4096;
  server.enqueue(reply);
  auto items = ask(rt, backend(), hello());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], ChatItem(text("Hi")));
  const auto& e = std::get<LlmError>(items[1]);
  EXPECT_EQ(e.kind(), LlmError::Kind::Network);
  EXPECT_TRUE(e.message().starts_with("error reading response body for url (")) << e.message();
}

}  // namespace
}  // namespace kestrune::providers_test
