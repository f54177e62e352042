/*
 * Tests MockBackend, which ignores the request and replays a script with one turn per stream_chat
 * call, repeating the last turn once the script runs out. A turn with text and no tool calls
 * yields a text chunk, or none when the text is empty, then a done chunk that finishes with stop.
 * A turn with tool calls yields only a done chunk carrying the calls, which finishes with
 * tool_calls, and its text is dropped. ask checks that the stream reports an exact size before
 * draining it. Concurrent callers share one script position.
 */
#include "llm/mock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "llm/drain.h"

namespace kestrune::llm {
namespace {

using testing::drain;

ChatChunk text_chunk(std::string text) {
  ChatChunk c;
  c.delta = std::move(text);
  return c;
}

// The done chunk that closes every mock reply.
ChatChunk final_chunk(std::vector<ToolCall> calls, FinishReason reason) {
  ChatChunk c;
  c.tool_calls = std::move(calls);
  c.finish_reason = std::move(reason);
  c.done = true;
  return c;
}

asio::awaitable<std::vector<ChatItem>> ask(std::shared_ptr<LlmBackend> backend, ChatRequest request) {
  auto stream = co_await backend->stream_chat(std::move(request));
  // Upper equal to lower means the mock knows in advance exactly how many items it will yield.
  EXPECT_EQ(stream->size_hint().upper, std::optional<std::size_t>(stream->size_hint().lower));
  co_return co_await drain(*stream);
}

class MockTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  std::vector<ChatItem> call(const std::shared_ptr<LlmBackend>& backend, ChatRequest request = {}) {
    return rt.run(ask(backend, std::move(request)));
  }
};

TEST_F(MockTest, ScriptStreamsTextThenToolCallsAndRepeatsTheLastStep) {
  std::vector<MockTurn> turns{
      {"Let me check.", {}},
      {"this text is dropped", {{"call_1", "read_file", R"({"path":"a.txt"})"}, {"call_2", "grep", "not json {"}}},
  };
  std::shared_ptr<LlmBackend> mock = MockBackend::with_script(turns);
  EXPECT_EQ(mock->backend_name(), "mock");

  const std::vector<ChatItem> first{text_chunk("Let me check."), final_chunk({}, FinishReason::stop())};
  const std::vector<ChatItem> second{final_chunk(
      {{"call_1", "read_file", R"({"path":"a.txt"})"}, {"call_2", "grep", "not json {"}}, FinishReason::tool_calls())};

  EXPECT_EQ(call(mock), first);
  // What is asked makes no difference to what is answered.
  ChatRequest with_results;
  with_results.model = "other-model";
  with_results.messages = {types::Message::tool("call_1", "file body")};
  // A different model and tool-result messages still get the second turn, because only the call
  // count moves the script forward.
  EXPECT_EQ(call(mock, with_results), second);
  EXPECT_EQ(call(mock), second);
  EXPECT_EQ(call(mock), second);
}

TEST_F(MockTest, OneReplyMockAnswersEveryCallAlike) {
  auto mock = std::make_shared<MockBackend>("Hello from Kestrune!");
  const std::vector<ChatItem> reply{text_chunk("Hello from Kestrune!"), final_chunk({}, FinishReason::stop())};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(mock), reply);

  auto silent = std::make_shared<MockBackend>("");
  // Empty text produces no text chunk, only the final one.
  EXPECT_EQ(call(silent), (std::vector<ChatItem>{final_chunk({}, FinishReason::stop())}));
}

// 45 concurrent calls on a 40-step script. Each step must go out exactly once, and the 5 extra
// calls all get the last step. Both lists are sorted because the calls may finish in any order.
TEST_F(MockTest, ConcurrentCallersShareOneScriptAndEachStepGoesOutOnce) {
  constexpr int kSteps = 40;
  std::vector<MockTurn> turns;
  for (int i = 0; i < kSteps; ++i) turns.push_back({"step " + std::to_string(i), {}});
  std::shared_ptr<LlmBackend> mock = MockBackend::with_script(turns);

  auto replies = rt.run([](std::shared_ptr<LlmBackend> mock, async::Executor ex) -> asio::awaitable<std::vector<std::string>> {
    std::vector<async::JoinHandle<std::vector<ChatItem>>> calls;
    for (int i = 0; i < kSteps + 5; ++i) calls.push_back(async::spawn_task(ex, ask(mock, {})));
    std::vector<std::string> texts;
    for (auto& c : calls) {
      auto items = co_await c.join();
      // Every step here has text, so the first item of each reply is its text chunk.
      texts.push_back(std::get<ChatChunk>(items.front()).delta);
    }
    co_return texts;
  }(mock, rt.executor()));

  std::sort(replies.begin(), replies.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kSteps; ++i) expected.push_back("step " + std::to_string(i));
  for (int i = 0; i < 5; ++i) expected.push_back("step " + std::to_string(kSteps - 1));  // the last step repeats
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(replies, expected);
}

TEST(MockScript, EmptyScriptIsRefused) {
  try {
    // A script must hold at least one step; an empty one throws std::invalid_argument.
    MockBackend::with_script({});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "with_script needs at least one step");
  }
}

}  // namespace
}  // namespace kestrune::llm
