/*
 * Replays scripted replies. Each stream_chat call takes the next step under the mutex and turns it
 * into an in-memory stream: an optional text chunk, then one done chunk carrying the step's calls
 * and finish reason.
 */
#include "llm/mock.h"

#include <stdexcept>
#include <utility>

#include "types/kinds.h"

namespace kestrune::llm {

// Delegates to the script constructor with one Stop step, so the script starts non-empty.
MockBackend::MockBackend(std::string reply)
    : MockBackend(std::deque<MockStep>{MockStep{std::move(reply), {}, FinishReason::stop()}}) {}

MockBackend::MockBackend(std::deque<MockStep> steps) : script_(std::move(steps)) {
  // Enforces the non-empty rule that take_step relies on when it reads front().
  if (script_.empty()) throw std::invalid_argument("with_script needs at least one step");
}

std::shared_ptr<MockBackend> MockBackend::with_script(std::span<const MockTurn> turns) {
  std::deque<MockStep> steps;
  for (const auto& turn : turns) {
    if (turn.tool_calls.empty()) {
      steps.push_back(MockStep{turn.text, {}, FinishReason::stop()});
      continue;
    }
    // A turn with calls keeps no text: the step's text stays empty and the finish reason is
    // ToolCalls.
    MockStep step{{}, {}, FinishReason::tool_calls()};
    step.tool_calls.reserve(turn.tool_calls.size());
    for (const auto& spec : turn.tool_calls) step.tool_calls.push_back(ToolCall{spec.id, spec.name, spec.arguments_json});
    steps.push_back(std::move(step));
  }
  // Uses new because the script constructor is private, which make_shared cannot reach.
  return std::shared_ptr<MockBackend>(new MockBackend(std::move(steps)));
}

MockStep MockBackend::take_step() {
  std::lock_guard lk(mu_);
  // The last step is copied, not moved, so every later call replays it. For example, a two-step
  // script answers calls 1, 2 and 3 with steps 1, 2 and 2.
  if (script_.size() > 1) {
    MockStep step = std::move(script_.front());
    script_.pop_front();
    return step;
  }
  return script_.front();
}

asio::awaitable<ChatStreamPtr> MockBackend::stream_chat(ChatRequest request) {
  (void)request;  // the script decides, whatever was asked
  MockStep step = take_step();
  std::vector<ChatItem> items;
  if (!step.text.empty()) {
    ChatChunk text;
    text.delta = std::move(step.text);
    items.emplace_back(std::move(text));
  }
  ChatChunk last;
  last.tool_calls = std::move(step.tool_calls);
  last.finish_reason = std::move(step.finish_reason);
  last.done = true;
  items.emplace_back(std::move(last));
  co_return make_chat_stream(std::move(items));
}

std::string_view MockBackend::backend_name() const { return types::kMockBackendName; }

}  // namespace kestrune::llm
