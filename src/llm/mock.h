// MockBackend: a deterministic, offline backend that replays a script of
// replies, one per stream_chat call, and never reads the request.
//
// A script of n steps answers calls 1..n with steps 1..n and every later call
// with step n again. Every holder of one mock shares its script and its
// position; concurrent calls each take exactly one step, in lock order.
//
// Each reply streams as: a text chunk (done false) when the step's text is
// not empty, then one final chunk (done true) with the step's tool calls and
// finish reason. It never fails.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/backend.h"
#include "types/spec_eval.h"

namespace kestrune::llm {

// One scripted tool call of an evaluation case; `arguments_json` is passed
// on as written, neither parsed nor validated.
// A scripted call and a scripted reply, as evaluation cases write them.
using ToolCallSpec = types::ToolCallSpec;
using MockTurn = types::MockTurn;

// One reply of the script.
struct MockStep {
  std::string text;
  std::vector<ToolCall> tool_calls;
  FinishReason finish_reason;
};

class MockBackend final : public LlmBackend {
 public:
  // A one-step script answering `reply` (finish reason Stop) to every call.
  explicit MockBackend(std::string reply);

  // One step per turn, in order: a turn without tool calls replies with its
  // text (Stop); a turn with tool calls replies with those calls only
  // (ToolCalls) and its text is dropped. Throws std::invalid_argument
  // ("with_script needs at least one step") for an empty list.
  static std::shared_ptr<MockBackend> with_script(std::span<const MockTurn> turns);

  // Returns without suspending; never throws.
  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override;
  std::string_view backend_name() const override;

 private:
  // The reply of the next call: the first step, removed while two or more
  // remain, else a copy of the last one.
  MockStep take_step();
  explicit MockBackend(std::deque<MockStep> steps);
  std::mutex mu_;
  std::deque<MockStep> script_;  // never empty; guarded by mu_
};

}  // namespace kestrune::llm
