// The official Anthropic and Gemini SDKs (tests/peers/model-sdks, pinned)
// read the same recorded streams from the fixture server as our adapters:
// both must arrive at the same text, tool calls and finish reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/fixture_server.h"
#include "llm/anthropic.h"
#include "llm/gemini.h"
#include "providers/node_peer.h"
#include "providers/support.h"
#include "types/json.h"

namespace kestrune::providers_test {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;

// The three results both readers must agree on. finish stays empty when our stream has no done
// chunk, or when the SDK reports no finish string.
struct Accumulated {
  std::string text;
  std::vector<ToolCall> calls;
  std::optional<FinishReason> finish;
};

// Concatenates every chunk's delta in order. Tool calls and the finish reason come from a chunk
// flagged done, and a later one overwrites an earlier one. std::get throws if an item is not a
// ChatChunk, so an error item in our stream fails the test instead of being skipped.
Accumulated accumulate(const std::vector<ChatItem>& items) {
  Accumulated a;
  for (const auto& item : items) {
    const auto& chunk = std::get<ChatChunk>(item);
    a.text += chunk.delta;
    if (chunk.done) {
      a.calls = chunk.tool_calls;
      a.finish = chunk.finish_reason;
    }
  }
  return a;
}

// What the SDK accumulated, its raw finish word mapped by our table.
Accumulated run_sdk(const std::string& kind, const std::string& base_url) {
  // The Node script gets the provider kind and the fixture server's URL, and prints one JSON
  // object with text, calls and finish.
  const std::string out = run_node_peer("model-sdks", "read_stream.js", {kind, base_url});
  auto v = types::parse_json(out);
  Accumulated a;
  a.text = v["text"].get<std::string>();
  for (const auto& c : v["calls"]) {
    a.calls.push_back(ToolCall{c["id"].get<std::string>(), c["name"].get<std::string>(), c["arguments"].get<std::string>()});
  }
  // A finish that is not a string, such as null, leaves finish unset, so it matches only an
  // adapter that also reported no reason.
  if (v["finish"].is_string()) {
    const auto word = v["finish"].get<std::string>();
    // The SDK's raw word goes through our own table, so the comparison is about how the stream is
    // read, not about the table.
    a.finish = kind == "anthropic" ? llm::map_anthropic_stop_reason(word) : llm::map_gemini_finish_reason(word);
  }
  return a;
}

TEST(SdkPeers, ReadTheRecordedStreamsAsOurAdaptersDo) {
  struct Case {
    std::string kind;
    std::string file;
  };
  const std::vector<Case> cases = {{"anthropic", "anthropic_text.sse"},
                                   {"anthropic", "anthropic_tools.sse"},
                                   {"gemini", "gemini_text.sse"},
                                   {"gemini", "gemini_tools.sse"}};
  // One runtime serves all four cases.
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh server per case keeps the request count specific to one recording.
    FixtureServer server;
    const std::string sse = FixtureServer::read_test_file("providers/data/" + c.file);
    // Two copies of the same recording: our adapter consumes the first and the SDK the second. The
    // request count at the end of the loop confirms each side made exactly one request.
    server.enqueue(ScriptedResponse::event_stream_by_event(sse));
    server.enqueue(ScriptedResponse::event_stream_by_event(sse));

    std::shared_ptr<llm::LlmBackend> backend;
    if (c.kind == "anthropic") {
      backend = std::make_shared<llm::AnthropicBackend>(server.url(), "k");
    } else {
      backend = std::make_shared<llm::GeminiBackend>(server.url(), "k");
    }
    llm::ChatRequest request;
    request.model = "model-x";
    request.messages = {llm::Message::user("hi")};
    // ask blocks until our stream is drained, so our request takes the first scripted response
    // before the SDK starts.
    auto ours = accumulate(ask(rt, backend, request));
    auto theirs = run_sdk(c.kind, server.url());

    // Stops both sides from passing by agreeing that nothing was read.
    EXPECT_FALSE(ours.text.empty());
    EXPECT_EQ(ours.text, theirs.text);
    EXPECT_EQ(ours.calls, theirs.calls);
    EXPECT_EQ(ours.finish, theirs.finish);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

}  // namespace
}  // namespace kestrune::providers_test
