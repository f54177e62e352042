// The ReAct loop: one agent turn.
//
//   auto loop = spawn_react_loop(ex, config, std::move(history), token);
//   while (auto event = co_await loop.events.recv()) { ... }
//   AgentRun run = co_await loop.task.join();   // or throws AgentError
//
// Each iteration bounds the history (agent/history.h), streams one reply of
// the model, relays its text as TextDelta events and, when the reply asks
// for tools, announces every call, runs them all concurrently on the run's
// own task (agent/tool_exec.h), reports each outcome in call order and
// appends one tool message per call. The run ends when the model answers
// without tools (Completed), when max_iterations replies have been received
// (MaxIterations; 0 makes no model call at all), or when the turn's token
// fires (Cancelled).
//
// Cancellation: firing the token stops every wait of the turn at once: the
// opening of a reply, each read of its stream, a gate's answer, an operator's
// verdict and a running tool. A reply cut short is kept in the transcript
// when anything of it had arrived (its text so far, and the tool calls if the
// final chunk had come) and counts as a received reply; interrupted tool
// calls end with an error outcome and their tool messages as usual. Tool
// calls of a reply that the cancellation stops before they run get no events
// but still one tool message each ("tool call cancelled by parent
// operation"): the transcript never holds a call without its result. Event
// sends are not interrupted: a cancelled run still ends with its Done event,
// so a consumer must keep reading (or drop the receiver).
//
// Events of one iteration, in order: TextDelta*, then either Error (end of the
// run), or ToolCallStarted per call, the HotlPending/HotlResolved events of
// suspended calls, ToolCallFinished per call, IterationCompleted; or, without
// tool calls, IterationCompleted and Done. Every run that returns an AgentRun
// ends with exactly one Done; a run that fails ends with one Error event and
// throws AgentError (Llm) from its task. Any other exception ending the task
// is a fault of a component (or the task was aborted), never a model error.
#pragma once

#include <vector>

#include "agent/config.h"
#include "agent/events.h"
#include "async/cancellation.h"
#include "async/task.h"
#include "types/message.h"

namespace kestrune::agent {

struct ReactLoop {
  async::JoinHandle<AgentRun> task;  // the run; its join yields the AgentRun or throws AgentError
  AgentEventReceiver events;         // closes once the run and its detached error event are done
};

// Starts one run as a new task over `ex` (any executor of the runtime) on a
// copy of `config`, with `history` as the working transcript (a caller's
// system prompt is its first message). Returns at once; waits for nothing.
// The event channel holds kEventChannelCapacity events: the run waits while
// it is full, and discards events (logging at DEBUG) once it is dropped.
ReactLoop spawn_react_loop(const async::Executor& ex, const AgentConfig& config, std::vector<types::Message> history,
                           async::CancellationToken cancel);

// The body of the run task, for callers that drive it themselves.
asio::awaitable<AgentRun> run_react_loop(AgentConfig config, std::vector<types::Message> messages,
                                         async::CancellationToken cancel, AgentEventSender events);

}  // namespace kestrune::agent
