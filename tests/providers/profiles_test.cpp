// Every member of the OpenAI-compatible family, one profile per row, against
// the loopback fixture server: URL, credential header, fallback call ids,
// accumulation limits and each provider's own rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/fixture_server.h"
#include "llm/azure_openai.h"
#include "llm/groq_mistral.h"
#include "llm/minimax.h"
#include "llm/openai_compat.h"
#include "providers/support.h"

namespace kestrune::providers_test {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using llm::ChatRequest;
using llm::LlmBackend;
using llm::Message;

struct Profile {
  std::string name;
  // Builds the backend for a base URL and a key.
  std::function<std::shared_ptr<LlmBackend>(std::string base, std::string key)> make;
  std::string base_path;    // appended to the server's URL to form the endpoint
  std::string target;       // the request target that endpoint gives
  std::string key_header;   // where the key travels
  std::string key_prefix;   // before the key in that header
  std::string other_header; // a credential header that must not be sent
  std::string fallback_prefix;
  bool limits;
  std::string required_choice;
  bool model_length_is_length;
  bool minimax_rules;  // reasoning passed on, events without news skipped
};

const std::vector<Profile>& profiles() {
  static const std::vector<Profile> all = {
      {"openai_compat",
       [](std::string b, std::string k) { return std::make_shared<llm::OpenAiCompatBackend>(b, k); }, "/v1",
       "/v1/chat/completions", "authorization", "Bearer ", "api-key", "call_streamed_", true, "required", false,
       false},
      {"azure_openai",
       [](std::string b, std::string k) { return std::make_shared<llm::AzureOpenAiBackend>(b, k); },
       "/openai/deployments/gpt-4o", "/openai/deployments/gpt-4o/chat/completions?api-version=2024-10-21",
       "api-key", "", "authorization", "call_azure_", false, "required", false, false},
      {"minimax", [](std::string b, std::string k) { return std::make_shared<llm::MinimaxBackend>(b, k); }, "",
       "/v1/chat/completions", "authorization", "Bearer ", "api-key", "call_minimax_", false, "required", false,
       true},
      {"groq", [](std::string b, std::string k) { return llm::make_groq_backend(b, k); }, "/openai",
       "/openai/v1/chat/completions", "authorization", "Bearer ", "api-key", "call_groq_", false, "required", false,
       false},
      {"mistral", [](std::string b, std::string k) { return llm::make_mistral_backend(b, k); }, "",
       "/v1/chat/completions", "authorization", "Bearer ", "api-key", "call_mistral_", false, "any", true, false},
  };
  return all;
}

constexpr size_t kIndices = 130;            // more than the bounded profiles keep
constexpr size_t kArgumentFragment = 200000;  // two of them pass the bounded size

std::string event(const std::string& json) { return fmt::format("data: {}\n\n", json); }

// A reply with a role-only event, a reasoning-only event, text, one event of
// tool-call deltas for kIndices calls (only index 0 with an id), two large
// argument fragments for call 3, and the finish reason "model_length".
std::string reply_stream() {
  std::string calls;
  for (size_t i = 0; i < kIndices; ++i) {
    if (i) calls += ',';
    calls += i == 0 ? R"({"index":0,"id":"call_given","function":{"name":"f0","arguments":"{}"}})"
                    : fmt::format(R"({{"index":{},"function":{{"name":"f{}"}}}})", i, i);
  }
  std::string fragment(kArgumentFragment, 'a');
  std::string out;
  out += event(R"({"choices":[{"delta":{"role":"assistant"}}]})");
  out += event(R"({"choices":[{"delta":{"reasoning_content":"plan"}}]})");
  out += event(R"({"choices":[{"delta":{"content":"Hi <think>x</think>"}}]})");
  out += event(fmt::format(R"({{"choices":[{{"delta":{{"tool_calls":[{}]}}}}]}})", calls));
  for (int i = 0; i < 2; ++i) {
    out += event(fmt::format(R"({{"choices":[{{"delta":{{"tool_calls":[{{"index":3,"function":{{"arguments":"{}"}}}}]}}}}]}})",
                             fragment));
  }
  out += event(R"({"choices":[{"delta":{},"finish_reason":"model_length"}]})");
  out += event("[DONE]");
  return out;
}

ChatRequest request() {
  ChatRequest r;
  r.model = "m-1";
  r.messages = {Message::user("hi")};
  r.tools = {llm::ToolSpec("f0", std::nullopt, types::Json::object())};
  r.tool_choice.kind = llm::ToolChoice::Kind::Required;
  return r;
}

TEST(ProviderProfiles, EveryProfileAgainstTheFixtureServer) {
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  for (const auto& p : profiles()) {
    SCOPED_TRACE(p.name);
    FixtureServer server;
    const std::string base = server.url(p.base_path);
    server.enqueue(ScriptedResponse::event_stream_by_event(reply_stream()));
    server.enqueue(ScriptedResponse::event_stream(event(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")));
    server.enqueue(ScriptedResponse::text(401, R"({"error":{"message":"bad key"}})"));

    auto backend = p.make(base + "//", "sk-test");
    EXPECT_EQ(backend->backend_name(), p.name);
    auto items = ask(rt, backend, request());

    // The request: URL, credential, body.
    auto sent = server.wait_request(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, p.target);
    EXPECT_EQ(sent.header(p.key_header), p.key_prefix + "sk-test");
    EXPECT_EQ(sent.header(p.other_header), std::nullopt);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.body, fmt::format(R"({{"model":"m-1","messages":[{{"role":"user","content":"hi"}}],"stream":true,)"
                                     R"("tools":[{{"type":"function","function":{{"name":"f0","parameters":{{}}}}}}],)"
                                     R"("tool_choice":"{}"}})",
                                     p.required_choice));

    // The reply: what comes before the final chunk.
    std::vector<ChatItem> leading;
    if (p.minimax_rules) {
      leading = {text("", "plan"), text("Hi <think>x</think>")};
    } else {
      leading = {text(""), text(""), text("Hi <think>x</think>"), text(""), text(""), text("")};
    }
    ASSERT_EQ(items.size(), leading.size() + 1);
    EXPECT_EQ(std::vector<ChatItem>(items.begin(), items.end() - 1), leading);

    // The final chunk: calls in index order, ids, limits, finish reason.
    const auto& final = std::get<ChatChunk>(items.back());
    EXPECT_TRUE(final.done);
    EXPECT_EQ(final.delta, "");
    EXPECT_EQ(final.finish_reason, p.model_length_is_length ? FinishReason::length()
                                                            : FinishReason::of_other("model_length"));
    ASSERT_EQ(final.tool_calls.size(), p.limits ? llm::MAX_PARTIAL_TOOL_CALLS : kIndices);
    EXPECT_EQ(final.tool_calls[0], (ToolCall{"call_given", "f0", "{}"}));
    EXPECT_EQ(final.tool_calls[3].id, p.fallback_prefix + "3");
    EXPECT_EQ(final.tool_calls[12].id, p.fallback_prefix + "12");
    EXPECT_EQ(final.tool_calls[12].arguments, "{}");
    EXPECT_EQ(final.tool_calls[3].arguments.size(),
              p.limits ? llm::MAX_TOOL_ARGUMENTS_BYTES : 2 * kArgumentFragment);
    for (size_t i = 0; i < final.tool_calls.size(); ++i) EXPECT_EQ(final.tool_calls[i].name, fmt::format("f{}", i));

    // An empty key is still sent, as an empty credential.
    ask(rt, p.make(base, ""), request());
    auto empty_key = server.wait_request(1);
    if (p.key_prefix.empty()) {
      EXPECT_EQ(empty_key.header(p.key_header), "");
    } else {
      EXPECT_EQ(empty_key.header(p.key_header), "Bearer");  // the blank after it does not survive the wire
    }

    // A failing status carries code, phrase and the whole body.
    EXPECT_EQ(ask_fails(rt, backend, request()),
              LlmError::provider(R"(status 401 Unauthorized: {"error":{"message":"bad key"}})"));

    // A key that a header cannot carry: nothing is sent.
    for (std::string bad : {std::string("sk-\ninjected: 1"), std::string("sk-\x7f")}) {
      auto e = ask_fails(rt, p.make(base, bad), request());
      EXPECT_EQ(e.kind(), LlmError::Kind::Network);
      EXPECT_EQ(e.message().find("sk-"), std::string::npos) << e.message();
    }
    EXPECT_EQ(server.requests().size(), 3u);
  }
}

}  // namespace
}  // namespace kestrune::providers_test
