/*
 * Bridges the agent runtime to protocol sessions. A prompt copies the session's stored history,
 * appends the user text, spawns an agent turn and forwards its events to the client as session
 * updates until the event stream closes. It then joins the turn: on success the turn's transcript
 * replaces the stored history and its stop reason is mapped. On a failure other than cancellation,
 * a warning chunk is sent and the prompt ends as EndTurn. mu_ guards the histories and the
 * attached client.
 */
#include "acp/runtime_delegate.h"

#include <boost/asio/this_coro.hpp>

#include "runtime/agent_runtime.h"

namespace kestrune::acp {

namespace {

constexpr std::string_view kWarning = "\xE2\x9A\xA0 ";  // "⚠ "

// A plain text block sent as an agent message; the other two members are left empty.
SessionUpdate message_chunk(std::string text) { return AgentMessageChunk{{text_block(std::move(text)), std::nullopt, std::nullopt}}; }

// The update of one agent event, or nothing.
std::optional<SessionUpdate> update_of(agent::AgentEvent event) {
  return std::visit(
      [](auto& e) -> std::optional<SessionUpdate> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, agent::AgentEvent::TextDelta>) {
          return message_chunk(std::move(e.delta));
        } else if constexpr (std::is_same_v<E, agent::AgentEvent::ToolCallStarted>) {
          ToolCall call;
          call.tool_call_id = std::move(e.id);
          call.kind = tool_kind_for_tool(e.name);
          call.title = std::move(e.name);
          return call;
        } else if constexpr (std::is_same_v<E, agent::AgentEvent::ToolCallFinished>) {
          ToolCallUpdate update;
          update.tool_call_id = std::move(e.id);
          update.status = e.ok ? ToolCallStatus::Completed : ToolCallStatus::Failed;
          // An error text wins over output; with neither, the update carries only the status.
          std::optional<std::string> text = e.error ? std::move(e.error) : std::move(e.output_text);
          if (text) {
            update.content = std::vector<ToolCallContent>{ToolCallContentBlock{text_block(std::move(*text)), std::nullopt}};
          }
          return update;
        } else if constexpr (std::is_same_v<E, agent::AgentEvent::Error>) {
          return message_chunk(std::string(kWarning) + e.message);
        } else {
          // Every other event kind is dropped and sends nothing.
          return std::nullopt;
        }
      },
      event.value);
}

PromptStopReason stop_reason_of(agent::StopReason r) {
  switch (r) {
    case agent::StopReason::Completed: return PromptStopReason::EndTurn;
    case agent::StopReason::MaxIterations: return PromptStopReason::MaxTurnRequests;
    case agent::StopReason::Cancelled: return PromptStopReason::Cancelled;
  }
  // Reached only for a value outside the three enumerators.
  return PromptStopReason::EndTurn;
}

}  // namespace

ToolKind tool_kind_for_tool(std::string_view name) {
  static const std::unordered_map<std::string_view, ToolKind> kinds = {
      {"grep", ToolKind::Read},         {"list_dir", ToolKind::Read},       {"git_diff", ToolKind::Read},
      {"read_file", ToolKind::Read},    {"git_status", ToolKind::Read},     {"edit_file", ToolKind::Edit},
      {"git_add", ToolKind::Execute},   {"git_push", ToolKind::Execute},    {"git_commit", ToolKind::Execute},
      {"git_branch", ToolKind::Execute}, {"run_command", ToolKind::Execute}, {"execute_python", ToolKind::Execute},
  };
  auto it = kinds.find(name);
  // The name lookup is exact; unlisted tools, including unknown ones, are Other.
  return it == kinds.end() ? ToolKind::Other : it->second;
}

AcpRuntimeDelegate::AcpRuntimeDelegate(agent::AgentConfig config, AcpTurnGateFactory turn_gate)
    : config_(std::move(config)), turn_gate_(std::move(turn_gate)) {}

// A prompt reads the client only when building its gate, so a turn already running keeps the
// client it took.
void AcpRuntimeDelegate::attach_client(std::shared_ptr<AcpClient> client) {
  std::lock_guard lk(mu_);
  client_ = std::move(client);
}

std::shared_ptr<AcpRuntimeDelegate> create_acp_runtime_delegate(agent::AgentConfig config,
                                                                AcpTurnGateFactory turn_gate) {
  return std::make_shared<AcpRuntimeDelegate>(std::move(config), std::move(turn_gate));
}

std::vector<types::Message> AcpRuntimeDelegate::history(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  auto it = histories_.find(session_id);
  // An unknown session yields an empty history, so its first prompt starts with only the user
  // message.
  return it == histories_.end() ? std::vector<types::Message>{} : *it->second;
}

asio::awaitable<PromptStopReason> AcpRuntimeDelegate::prompt(std::string session_id, std::string prompt_text,
                                                             UpdateSender updates, async::CancellationToken cancel) {
  std::vector<types::Message> messages = history(session_id);
  messages.push_back(types::Message::user(std::move(prompt_text)));
  agent::AgentConfig turn_config = runtime::agent_config_for_session(config_, session_id, std::nullopt);
  if (turn_gate_) {
    // The client is copied out under the lock so the gate factory runs without mu_ held.
    std::shared_ptr<AcpClient> client;
    {
      std::lock_guard lk(mu_);
      client = client_;
    }
    // If the factory returns an empty gate, the session config's gate stays.
    if (auto gate = turn_gate_(session_id, std::move(client), cancel)) turn_config.gate = std::move(gate);
  }
  auto ex = co_await asio::this_coro::executor;
  runtime::AgentTurn turn = runtime::spawn_agent_turn(ex, turn_config, std::move(messages), std::move(cancel));
  // An abandoned prompt stops its run.
  struct AbortTurn {
    async::JoinHandle<runtime::TurnOutcome>& task;
    ~AbortTurn() { task.abort(); }
  } abort_turn{turn.task};

  for (;;) {
    std::optional<agent::AgentEvent> event = co_await turn.events.recv();
    if (!event) break;
    std::optional<SessionUpdate> update = update_of(std::move(*event));
    // Each send is awaited before the next event is read, so a slow client holds back draining.
    if (update) co_await updates.send(std::move(*update));
  }

  std::exception_ptr failure;
  try {
    runtime::TurnOutcome outcome = co_await turn.task.join();
    auto stored = std::make_shared<const std::vector<types::Message>>(std::move(outcome.transcript));
    {
      std::lock_guard lk(mu_);
      // Two overlapping prompts on one session both start from the same copy; whichever finishes
      // last overwrites the other's transcript.
      histories_[session_id] = std::move(stored);
    }
    co_return stop_reason_of(outcome.stop_reason);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation is rethrown to the caller with no warning, and the stored history is left as it
  // was.
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  std::string why;
  // The failure is rethrown only to sort it: a runtime error keeps its message, and anything else
  // is reported by the first entry of its error chain.
  try {
    std::rethrow_exception(failure);
  } catch (const runtime::RuntimeError& e) {
    why = "agent run failed: " + std::string(e.what());
  } catch (...) {
    why = "agent task panicked: " + types::error_chain(std::current_exception()).front();
  }
  SessionUpdate warning = message_chunk(std::string(kWarning) + why);
  co_await updates.send(std::move(warning));
  // A failed run is reported as an ordinary end of turn after the warning; history is not updated.
  co_return PromptStopReason::EndTurn;
}

}  // namespace kestrune::acp
