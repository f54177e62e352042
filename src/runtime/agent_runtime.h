// How the rest of the system runs an agent turn.
//
// Derive the turn's configuration from the shared base
// (agent_config_for_session), then use one of three entries:
//   * spawn_agent_turn: streams the events while the turn runs and hands
//     back a task whose join yields the TurnOutcome (HTTP turns, ACP);
//   * run_agent_to_outcome: only the outcome (IM replies, scheduler,
//     orchestration, incidents);
//   * run_agent_collect_events: the raw run with every event (evaluation).
// Each turn works on a fork of the configuration with its own toolbox copy;
// backend, gate and tool clients stay shared. A turn cancelled through its
// token is no failure: the outcome carries stop reason Cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/events.h"
#include "async/awaitable.h"
#include "async/cancellation.h"
#include "async/task.h"
#include "types/error.h"
#include "types/message.h"

namespace kestrune::runtime {

// What a turn produced.
struct TurnOutcome {
  std::vector<types::Message> transcript;    // the run's final message list
  std::vector<types::Message> new_messages;  // from the last user message equal to the prompt to the end
  std::string final_text;                    // last non-empty assistant content; empty when none
  uint32_t iterations = 0;
  agent::StopReason stop_reason = agent::StopReason::Completed;
};

// Display texts "agent: {}" (the AgentError's text; its cause), "sink: {}"
// and "agent task: {}". Diagnostic forms Agent(Llm(...)), Sink("x"),
// Join("x").
class RuntimeError : public types::Error {
 public:
  enum class Kind { Agent, Sink, Join };

  static RuntimeError agent(agent::AgentError error);
  static RuntimeError sink(std::string message);
  static RuntimeError join(std::string message);

  Kind kind() const noexcept { return kind_; }
  // Kind::Agent only.
  const agent::AgentError& agent_error() const { return *agent_; }
  // Kind::Sink and Kind::Join.
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

 private:
  RuntimeError(Kind kind, std::string display, std::exception_ptr cause, std::optional<agent::AgentError> agent,
               std::string message);
  Kind kind_;
  std::optional<agent::AgentError> agent_;
  std::string message_;
};

// A copy of `base` for one session: session_id set, user_id replaced (absent
// when absent). Backend, gate and toolbox are shared with the base.
agent::AgentConfig agent_config_for_session(const agent::AgentConfig& base, std::string session_id,
                                            std::optional<std::string> user_id);

// A copy of `config` with a toolbox of its own (entries copied, clients
// shared); backend and gate shared.
agent::AgentConfig fork_agent_config(const agent::AgentConfig& config);

// The prompt of a turn: the content of the history's last user message, or
// the empty text.
std::string turn_prompt(const std::vector<types::Message>& history);

TurnOutcome build_turn_outcome(agent::AgentRun run, std::string_view prompt);

// The text of a join failure: "task was cancelled" for an aborted task,
// "task failed: <text>" for anything else that ended it.
std::string join_failure_text(const std::exception_ptr& failure);

struct AgentTurn {
  // Joins to the TurnOutcome, or throws RuntimeError (Agent for the run's
  // AgentError, Join when the run's task failed otherwise or was aborted).
  // Aborting this task aborts the run too.
  async::JoinHandle<TurnOutcome> task;
  // The run's events; keep reading it (or drop it) or the run stalls.
  agent::AgentEventReceiver events;
};

// Starts the turn on `ex` (any executor of the runtime) and returns at once.
AgentTurn spawn_agent_turn(const async::Executor& ex, const agent::AgentConfig& config,
                           std::vector<types::Message> history, async::CancellationToken cancel);

// Runs the turn to its end; throws RuntimeError (always of kind Agent).
asio::awaitable<TurnOutcome> run_agent_to_outcome(agent::AgentConfig config, std::vector<types::Message> history,
                                                  async::CancellationToken cancel);

struct CollectedRun {
  agent::AgentRun run;
  std::vector<agent::AgentEvent> events;  // every event, in arrival order
};

// Runs the turn, collecting its events until the channel closes, then its
// result; throws the run's AgentError unchanged, and AgentError (Other,
// "agent task join error: ...") when the run's task failed otherwise.
asio::awaitable<CollectedRun> run_agent_collect_events(agent::AgentConfig config,
                                                       std::vector<types::Message> history,
                                                       async::CancellationToken cancel);

}  // namespace kestrune::runtime
