/*
 * Tests the wire layer without a network. openai_request_body turns a ChatRequest into the JSON
 * body, map_finish_reason maps finish words, and OpenAiStreamDecoder turns SSE items into chunks
 * and error items. The decoder is driven by decode(), which feeds each event to on_event in order,
 * then calls on_end once and collects everything in one vector; each case therefore reads as input
 * events and the exact items expected. Request bodies are compared as exact text against golden
 * files or fixed strings. OpenAiDialect options change the word for a required tool choice, the
 * finish mapping, the tool-call bounds, fallback ids, reasoning and empty-event handling, and the
 * type name shown in decode errors.
 */
#include "llm/openai_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/fixture_server.h"
#include "llm_http/support.h"
#include "types/json.h"

namespace kestrune::llm {
namespace {

using test::final_chunk;
using test::text;

// Reads an expected body from the llm_http/golden test directory.
std::string golden(std::string_view name) {
  return fixture::FixtureServer::read_test_file(fmt::format("llm_http/golden/{}", name));
}

// Matches the request built by hello() in the adapter tests, since both are checked against
// minimal_request.json.
ChatRequest minimal_request() {
  ChatRequest r;
  r.model = "gpt-4o-mini";
  r.messages = {Message::system("You are terse."), Message::user("Say hi")};
  return r;
}

// Every optional member, every message shape and the escapes a body meets.
ChatRequest tool_round_request() {
  ChatRequest r;
  r.model = "gpt-4o";
  // Covers an assistant turn with calls and empty content, a tool result, an empty assistant and a
  // tool message with an empty id and empty content. It also includes quotes, a newline and a
  // multibyte character that the body must escape or carry.
  r.messages = {
      Message::system("Use tools when useful."),
      Message::user("Weather in \"Paris\"?\nAnd time \xE2\x80\x94 please."),
      Message::assistant("", {ToolCall{"call_1", "get_weather", "{\"city\":\"Paris\"}"}}),
      Message::tool("call_1", "{\"temp\":21.5}"),
      Message::assistant(""),
      Message::tool("", ""),
  };
  // Descriptions come in three forms: present, absent and empty. Parameters range from a full
  // schema to an empty object.
  r.tools = {
      ToolSpec{"get_weather", "Current weather",
               types::parse_json(R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")},
      ToolSpec{"get_time", std::nullopt, types::parse_json(R"({"type":"object","properties":{}})")},
      ToolSpec{"noop", "", types::Json::object()},
  };
  r.tool_choice = ToolChoice::named("get_weather");
  // A float, so the golden body shows how a 32-bit value is written.
  r.temperature = 0.2f;
  r.max_tokens = 512;
  // The three ids are set so that the golden body shows they are left out.
  r.session_id = "ses_1";
  r.user_id = "usr_1";
  r.request_id = "req_1";
  return r;
}

TEST(OpenAiRequestBody, MatchesTheGoldenBodies) {
  EXPECT_EQ(openai_request_body(minimal_request()), golden("minimal_request.json"));
  EXPECT_EQ(openai_request_body(tool_round_request()), golden("tool_round_request.json"));
}

TEST(OpenAiRequestBody, OptionalMembers) {
  struct Case {
    const char* name;
    void (*edit)(ChatRequest&);
    std::string expected_tail;  // what follows "\"stream\":true"
  };
  // Each edit is applied to a request with an empty model and no messages, so the body is the
  // fixed head followed by the member under test. 1.0f keeps its .0, and 0.7f is written as 0.7
  // rather than as the longer digits of its double widening. Non-finite values become null, and
  // zero max tokens is still sent.
  std::vector<Case> cases = {
      {"nothing optional", [](ChatRequest&) {}, "}"},
      {"temperature 1 keeps a fraction digit", [](ChatRequest& r) { r.temperature = 1.0f; }, ",\"temperature\":1.0}"},
      {"temperature is written as a 32-bit value", [](ChatRequest& r) { r.temperature = 0.7f; }, ",\"temperature\":0.7}"},
      {"infinite temperature is null", [](ChatRequest& r) { r.temperature = std::numeric_limits<float>::infinity(); },
       ",\"temperature\":null}"},
      {"NaN temperature is null", [](ChatRequest& r) { r.temperature = std::nanf(""); }, ",\"temperature\":null}"},
      {"zero max tokens", [](ChatRequest& r) { r.max_tokens = 0; }, ",\"max_tokens\":0}"},
      {"tool choice none", [](ChatRequest& r) { r.tool_choice = ToolChoice{ToolChoice::Kind::None, ""}; },
       ",\"tool_choice\":\"none\"}"},
      {"tool choice required", [](ChatRequest& r) { r.tool_choice = ToolChoice{ToolChoice::Kind::Required, ""}; },
       ",\"tool_choice\":\"required\"}"},
      {"named tool", [](ChatRequest& r) { r.tool_choice = ToolChoice::named("search"); },
       ",\"tool_choice\":{\"type\":\"function\",\"function\":{\"name\":\"search\"}}}"},
      {"ids are never sent", [](ChatRequest& r) { r.session_id = r.user_id = r.request_id = "x"; }, "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest r;
    r.model = "";
    c.edit(r);
    // Every case shares the head; only the tail after "stream":true varies.
    EXPECT_EQ(openai_request_body(r), "{\"model\":\"\",\"messages\":[],\"stream\":true" + c.expected_tail);
  }
  // A default request already serializes model as an empty string.
  ChatRequest r;
  r.tool_choice = ToolChoice{ToolChoice::Kind::Required, ""};
  OpenAiDialect mistral;
  // required_choice supplies the word written for Kind::Required in place of required.
  mistral.required_choice = "any";
  EXPECT_EQ(openai_request_body(r, mistral), "{\"model\":\"\",\"messages\":[],\"stream\":true,\"tool_choice\":\"any\"}");
}

TEST(OpenAiFinishReason, MapsProviderWords) {
  // Only exact lowercase words are in the table, and function_call also maps to tool calls.
  EXPECT_EQ(map_finish_reason("stop"), FinishReason::stop());
  EXPECT_EQ(map_finish_reason("length"), FinishReason::length());
  EXPECT_EQ(map_finish_reason("tool_calls"), FinishReason::tool_calls());
  EXPECT_EQ(map_finish_reason("function_call"), FinishReason::tool_calls());
  EXPECT_EQ(map_finish_reason("content_filter"), FinishReason::of_other("content_filter"));
  // Matching is case-sensitive; an unmatched word, even an empty one, is kept as other with its
  // text.
  EXPECT_EQ(map_finish_reason("Stop"), FinishReason::of_other("Stop"));
  EXPECT_EQ(map_finish_reason(""), FinishReason::of_other(""));
  // model_length counts as a length stop only when the dialect flag below is set.
  EXPECT_EQ(map_finish_reason("model_length"), FinishReason::of_other("model_length"));
  OpenAiDialect mistral;
  mistral.model_length_is_length = true;
  EXPECT_EQ(map_finish_reason("model_length", mistral), FinishReason::length());
}

// ---------------------------------------------------------------------------
// Stream decoding

http::SseItem data(std::string d) { return http::SseEvent{"message", std::move(d), "", std::nullopt}; }

// finish is inserted as raw JSON. The default is the null literal, and a reason must be passed
// already quoted: delta_event of {} with a quoted stop gives one choice with index 0, delta {} and
// finish_reason "stop".
std::string delta_event(std::string delta_json, std::string finish = "null") {
  return fmt::format(R"({{"choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})", delta_json, finish);
}

// members must begin with a comma because it follows the index: call_delta(0, ,"id":"c0") gives
// tool_calls [{"index":0,"id":"c0"}].
std::string call_delta(uint32_t index, std::string members) {
  return delta_event(fmt::format(R"({{"tool_calls":[{{"index":{}{}}}]}})", index, members));
}

// Uses a fresh decoder per call. The on_end call after the last event is what emits the final
// chunk when neither a finish reason nor [DONE] has.
std::vector<ChatItem> decode(const std::vector<http::SseItem>& events, OpenAiDialect dialect = {}) {
  OpenAiStreamDecoder d(dialect);
  std::vector<ChatItem> out;
  for (const auto& e : events) d.on_event(e, out);
  d.on_end(out);
  return out;
}

LlmError provider(std::string m) { return LlmError::provider(std::move(m)); }

struct DecodeCase {
  const char* name;
  std::vector<http::SseItem> events;
  std::vector<ChatItem> expected;
};

TEST(OpenAiStreamDecoder, TurnsEventsIntoChunks) {
  // The final chunk's reason is Stop by default and ToolCalls when calls are held, even if no
  // finish reason arrived.
  auto stop = FinishReason::stop();
  auto calls = FinishReason::tool_calls();
  // An event with chunk data yields a text item even when empty, and tool calls appear only in the
  // single final chunk. A call without an id gets call_streamed_ plus its index, a nameless call
  // is dropped, empty arguments become {}, and calls are ordered by index. Empty ids and names
  // keep the stored values, while null members are ignored. Error objects become provider errors
  // carrying the message, the plain string or the object's JSON text. SSE errors become network
  // items. [DONE] after the final chunk adds no second one.
  std::vector<DecodeCase> cases = {
      {"text, finish, done",
       {data(delta_event(R"({"role":"assistant"})")), data(delta_event(R"({"content":"Hel"})")),
        data(delta_event(R"({"content":"lo"})")), data(delta_event("{}", "\"stop\"")), data("[DONE]")},
       {text(""), text("Hel"), text("lo"), final_chunk({}, stop)}},
      {"done without a finish reason",
       {data(delta_event(R"({"content":"a"})")), data("[DONE]")},
       {text("a"), final_chunk({}, stop)}},
      {"text arriving with the finish reason is kept",
       {data(delta_event(R"({"content":"a"})")), data(delta_event(R"({"content":"b"})", "\"length\""))},
       {text("a"), text("b"), final_chunk({}, FinishReason::length())}},
      {"tool calls, then the body ends without finish or done",
       {data(call_delta(0, R"(,"id":"c0","function":{"name":"f","arguments":"{\"a\""})")),
        data(call_delta(0, R"(,"function":{"arguments":":1}"})"))},
       {text(""), text(""), final_chunk({ToolCall{"c0", "f", "{\"a\":1}"}}, calls)}},
      {"no calls and no finish: Stop", {}, {final_chunk({}, stop)}},
      {"fallback id, nameless call dropped, empty arguments become {}",
       {data(call_delta(2, R"(,"function":{"name":"later"})")), data(call_delta(0, R"(,"function":{"name":"first"})")),
        data(call_delta(1, R"(,"id":"c1","function":{"arguments":"{}"})")), data("[DONE]")},
       {text(""), text(""), text(""),
        final_chunk({ToolCall{"call_streamed_0", "first", "{}"}, ToolCall{"call_streamed_2", "later", "{}"}}, calls)}},
      {"empty names and ids keep the stored ones, a new name replaces",
       {data(call_delta(0, R"(,"id":"c0","function":{"name":"a"})")),
        data(call_delta(0, R"(,"id":"","function":{"name":"","arguments":"x"})")),
        data(call_delta(0, R"(,"id":null,"function":{"name":"b","arguments":null})")),
        data(call_delta(0, R"(,"function":null)")), data(delta_event("{}", "\"tool_calls\""))},
       {text(""), text(""), text(""), text(""), final_chunk({ToolCall{"c0", "b", "x"}}, calls)}},
      {"an error object mid-reply is a provider error",
       {data(delta_event(R"({"content":"Part"})")),
        data(R"({"error":{"message":"overloaded","type":"server_error"}})"), data(R"({"error":"plain text"})"),
        data(R"({"error":{"code":500}})")},
       {text("Part"), provider("overloaded"), provider("plain text"), provider("{\"code\":500}"),
        final_chunk({}, stop)}},
      {"an event without choices and a null error is an empty text chunk",
       {data(R"({"usage":{"total_tokens":3}})"), data(R"({"choices":[],"error":null})")},
       {text(""), text(""), final_chunk({}, stop)}},
      {"finish reasons outside the table",
       {data(delta_event("{}", "\"content_filter\""))},
       {final_chunk({}, FinishReason::of_other("content_filter"))}},
      {"two choices: texts joined, the later reason wins, calls merged by index",
       {data(R"({"choices":[{"delta":{"content":"a","tool_calls":[{"index":0,"function":{"name":"f","arguments":"{"}}]},"finish_reason":"stop"},)"
             R"({"delta":{"content":"b","tool_calls":[{"index":0,"function":{"arguments":"}"}}]},"finish_reason":"function_call"}]})")},
       {text("ab"), final_chunk({ToolCall{"call_streamed_0", "f", "{}"}}, calls)}},
      {"nothing after the final chunk",
       {data(delta_event("{}", "\"stop\"")), data(delta_event(R"({"content":"late"})")), data("[DONE]")},
       {final_chunk({}, stop), text("late")}},
      {"decoder errors become network items and the reply still ends",
       {data(delta_event(R"({"content":"a"})")), http::SseError{http::SseError::Kind::Transport, "reset"},
        http::SseError{http::SseError::Kind::Utf8, "bad"}},
       {text("a"), LlmError::network("Transport error: reset"), LlmError::network("UTF8 error: bad"),
        final_chunk({}, stop)}},
  };
  // Each case gets its own decoder through decode().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.events), c.expected);
  }
}

// Each malformed event yields one provider error: decode SSE, the reader's message, then a line
// and column. The following event still decodes, so every case gives an error, a text item and the
// final chunk.
TEST(OpenAiStreamDecoder, MalformedEventsFailAloneAndTheNextOneCounts) {
  struct Case {
    std::string data;
    std::string message;  // the reader's text, up to its position
  };
  std::vector<Case> cases = {
      {R"({"choices":[{"delta":{"tool_calls":null}}]})", "invalid type: null, expected a sequence"},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})", "missing field `index`"},
      {R"({"choices":[{"delta":null}]})", "invalid type: null, expected struct OpenAiDelta"},
      {R"({"choices":null})", "invalid type: null, expected a sequence"},
      {R"({"choices":[],"choices":[]})", "duplicate field `choices`"},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "duplicate field `content`"},
      {R"({"choices":[{"delta":{"content":5}}]})", "invalid type: integer `5`, expected a string"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":4294967296}]}}]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"choices":[{"finish_reason":["stop"]}]})", "invalid type: sequence, expected a string"},
      {R"(["not","an","object"])", "invalid type: sequence, expected struct OpenAiSseChunk"},
      {"", "EOF while parsing a value"},
      {"not json", "expected ident"},
      {"?", "expected value"},
      {R"({"choices":[]} trailing)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto out = decode({data(c.data), data(delta_event(R"({"content":"next"})"))});
    ASSERT_EQ(out.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<LlmError>(out[0]));
    const auto& e = std::get<LlmError>(out[0]);
    EXPECT_EQ(e.kind(), LlmError::Kind::Provider);
    EXPECT_TRUE(e.message().starts_with("decode SSE: " + c.message + " at line 1 column ")) << e.message();
    EXPECT_EQ(out[1], ChatItem(text("next")));
  }
  // White space around the document is fine; unknown members are ignored.
  auto out = decode({data(" \n{\"object\":\"x\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"ok\"},"
                          "\"logprobs\":null}]}\t")});
  // Leading and trailing white space and extra members such as object and logprobs do not disturb
  // decoding.
  EXPECT_EQ(out[0], ChatItem(text("ok")));
}

TEST(OpenAiStreamDecoder, BoundsToolCallsPerStream) {
  test::LogCapture logs;
  std::vector<http::SseItem> events;
  // The events carry cap + 2 distinct indices, and each call is named t plus its index; the logged
  // line puts the cap at 128.
  for (uint32_t i = 0; i < MAX_PARTIAL_TOOL_CALLS + 2; ++i) {
    events.push_back(data(call_delta(i, fmt::format(R"(,"function":{{"name":"t{}"}})", i))));
  }
  // Indices already held go on merging after the cap is reached.
  events.push_back(data(call_delta(0, R"(,"function":{"arguments":"{}"})")));
  auto out = decode(events);
  const auto& last = std::get<ChatChunk>(out.back());
  // Indices cap and cap + 1 are dropped, and the last kept call is the one at index cap - 1.
  ASSERT_EQ(last.tool_calls.size(), MAX_PARTIAL_TOOL_CALLS);
  EXPECT_EQ(last.tool_calls[0].arguments, "{}");
  EXPECT_EQ(last.tool_calls.back().name, fmt::format("t{}", MAX_PARTIAL_TOOL_CALLS - 1));
  // One warning is logged at the first dropped index, and none at the second.
  EXPECT_EQ(logs.count({"kestrune_llm::openai_compat",
                        "openai_compat: tool-call count exceeded cap; dropping further indices (warned once per stream)",
                        "index=128", "cap=128"}),
            1u);
  // The capture holds nothing besides that warning.
  EXPECT_EQ(logs.lines().size(), 1u);

  // A dialect without the bounds takes every index, silently.
  OpenAiDialect unbounded;
  // With limits off, all cap + 2 calls are kept and nothing more is logged. Index 0 had no id, so
  // it gets the dialect's fallback prefix.
  unbounded.limits = false;
  unbounded.fallback_id_prefix = "call_azure_";
  auto all = decode(events, unbounded);
  EXPECT_EQ(std::get<ChatChunk>(all.back()).tool_calls.size(), MAX_PARTIAL_TOOL_CALLS + 2);
  EXPECT_EQ(std::get<ChatChunk>(all.back()).tool_calls[0].id, "call_azure_0");
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(OpenAiStreamDecoder, BoundsArgumentsOnACharacterBoundary) {
  // Filler of limit minus one bytes leaves room for a single byte. The two-byte character does not
  // fit and is skipped whole, b fills the last byte, and c finds no room.
  const std::string filler(MAX_TOOL_ARGUMENTS_BYTES - 1, 'a');
  auto arg = [](std::string s) { return data(call_delta(0, ",\"function\":{\"arguments\":" + types::to_json_text(s) + "}")); };
  // One byte of room left; the next character takes two bytes: it stays out whole.
  auto out = decode({data(call_delta(0, R"(,"function":{"name":"f"})")), arg(filler), arg("\xC3\xA9"), arg("b"),
                     arg("c")});
  auto& args = std::get<ChatChunk>(out.back()).tool_calls.at(0).arguments;
  // The arguments end exactly at the limit, and their last two bytes are a and b.
  EXPECT_EQ(args.size(), MAX_TOOL_ARGUMENTS_BYTES);
  EXPECT_EQ(args.substr(args.size() - 2), "ab");
}

TEST(OpenAiStreamDecoder, DialectReadsReasoningAndSkipsEmptyEvents) {
  OpenAiDialect minimax;
  minimax.reads_reasoning = true;
  minimax.skips_empty_events = true;
  // record_prefix changes the type name in decode errors, so they say MmDelta instead of
  // OpenAiDelta.
  minimax.record_prefix = "Mm";
  // Under skips_empty_events, the empty-content event produces no item. The null delta still
  // fails, and on_end adds the final chunk, which makes three items.
  auto out = decode({data(delta_event(R"({"reasoning_content":"plan"})")), data(delta_event(R"({"content":""})")),
                     data(R"({"choices":[{"delta":null}]})")},
                    minimax);
  // With reads_reasoning, reasoning_content lands in the reasoning member of an otherwise empty
  // text chunk.
  ChatChunk reasoning = text("");
  reasoning.reasoning = "plan";
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], ChatItem(reasoning));
  EXPECT_TRUE(std::get<LlmError>(out[1]).message().starts_with("decode SSE: invalid type: null, expected struct MmDelta"));
  EXPECT_EQ(out[2], ChatItem(final_chunk({}, FinishReason::stop())));
}

}  // namespace
}  // namespace kestrune::llm
