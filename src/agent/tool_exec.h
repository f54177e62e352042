// Executing the tool calls of one model reply.
//
// Every call of a reply ends in exactly one ToolCallOutcome, whatever
// happens: rejected because the reply asked for too many calls, refused by
// the human-on-the-loop gate, held until an operator decides, dispatched to
// the tool's client, or failed on the way. A call never fails the run; its
// failure becomes the tool message the model reads next.
//
// The ReAct loop announces the calls, prepares one future per call with
// prepare_tool_call and awaits them together with run_tool_calls, all on its
// own task. Cancellation of the turn reaches every wait of a call (the gate's
// answer, an operator's verdict, the tool itself): the call stops waiting at
// once and ends with an error outcome. Security checks fail closed: a gate
// that throws denies the call.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "agent/hotl_gate.h"
#include "agent/toolbox.h"
#include "async/awaitable.h"
#include "async/cancellation.h"
#include "types/json.h"
#include "types/message.h"

namespace kestrune::agent {

// Calls past this many in one reply are rejected without touching the gate.
inline constexpr std::size_t kMaxToolCallsPerReply = 32;
// A tool result longer than this many bytes is cut before the model sees it.
inline constexpr std::size_t kToolOutputLimitBytes = 96000;
// The usage amount one tool call counts for at the gate.
inline constexpr double kToolCallGateAmount = 1.0;
// Gate scopes of tool calls: this prefix and the tool name.
inline constexpr std::string_view kToolCallScopePrefix = "tool_call.";

// Error texts of calls that the turn's cancellation interrupted.
inline constexpr std::string_view kSuspensionCancelledText = "HotL suspension cancelled by parent operation";
inline constexpr std::string_view kGateCancelledText = "HOTL gate check cancelled by parent operation";
inline constexpr std::string_view kToolCancelledText = "tool call cancelled by parent operation";

// The one result of every tool call.
struct ToolCallOutcome {
  std::string id;
  std::string name;
  std::string output_text;           // empty when the tool did not run or failed
  std::optional<std::string> error;  // absent exactly when ok
  bool ok = false;                   // the tool ran and did not flag its result as an error
  bool operator==(const ToolCallOutcome&) const = default;
};

// What the loop lends to the calls of one reply. prepare_tool_call copies
// what a call keeps; only `toolbox` is borrowed and must outlive the calls.
struct ToolCallContext {
  const Toolbox& toolbox;
  std::shared_ptr<HotlGate> gate;  // null: calls are not gated
  const AgentEventSender& events;  // cloned per call (pending and resolved events)
  async::CancellationToken cancel;
  std::size_t call_count = 0;      // calls in the reply
};

// The arguments text as a JSON value: empty text gives {}, text that is not
// one JSON document (128 levels at most, only blanks after it) gives a JSON
// string holding the text. Never throws.
types::Json parse_tool_arguments(std::string_view text);

// The future of one call at zero-based position `index` of the reply; it
// owns copies of everything it needs except the toolbox, and starts only
// when awaited. It completes with the call's outcome and throws only when
// the awaiting task itself is aborted.
asio::awaitable<ToolCallOutcome> prepare_tool_call(const ToolCallContext& context, std::size_t index,
                                                   const types::ToolCall& call);

// Runs the prepared calls concurrently on the calling coroutine's executor
// (the run's strand) and yields their outcomes in the order given, whichever
// finishes first.
asio::awaitable<std::vector<ToolCallOutcome>> run_tool_calls(std::vector<asio::awaitable<ToolCallOutcome>> calls);

// Text of at most kToolOutputLimitBytes unchanged; longer text cut at the
// last UTF-8 character boundary at or below the limit, followed by a note
// naming the limit and the full length.
std::string truncate_tool_output(std::string_view text);

// The content of the tool message for an outcome: the (truncated) output or
// "(no output)" when it succeeded; {"error": ..., "text": ...} as compact
// JSON when it failed.
std::string render_tool_message(const ToolCallOutcome& outcome);

// The "tool_call_finished" event of an outcome (output absent when empty).
AgentEvent::ToolCallFinished tool_call_finished_event(const ToolCallOutcome& outcome);

// Sends one "error" event with `message` and drops the sender, so the
// channel can close once the loop's own sender is gone. The loop spawns it
// detached when opening the model's reply fails.
asio::awaitable<void> send_error_event_detached(AgentEventSender events, std::string message);

}  // namespace kestrune::agent
