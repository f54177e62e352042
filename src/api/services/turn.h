// The road of one chat turn: start_turn checks the request and the session,
// claims the session's turn slot, stores the user's message, assembles the
// tool box and the system context, asks the HOTL enforcer about the LLM call
// and starts the agent; the detached turn task then stores what the agent
// produced, appends "agent.run", touches the session, releases the slot and
// reports on the finalize channel.
//
// Log target: kestrune_api::turn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events.h"
#include "api/app_state.h"
#include "api/services/consult.h"
#include "api/services/loop_tools.h"
#include "api/services/turn_services.h"
#include "api/services/turn_slots.h"
#include "async/oneshot.h"
#include "runtime/agent_runtime.h"
#include "storage/error.h"
#include "storage/repositories/messages.h"
#include "types/at_rest.h"
#include "types/message.h"

namespace kestrune::api {

// The turn task's report.
enum class TurnFinalize : uint8_t {
  RunFinished = 0,   // the run returned an outcome, whatever the bookkeeping did
  RunErrored = 1,    // the run returned a RuntimeError
  TaskPanicked = 2,  // joining the run failed
};

struct TurnStarted {
  agent::AgentEventReceiver events;                      // closes when the run ends
  async::OneShotReceiver<TurnFinalize> finalize;         // one report once the turn task is done
  std::shared_ptr<LoopToolState> loop_control;           // loop ticks only
};

// Display texts: "content must be non-empty", "session not found", "session
// is not active", "a turn is already in flight for this session", "LLM call
// denied by HOTL policy: <reason>", "LLM call denied: HOTL enforcer
// unavailable", and the StorageError's own text (its cause).
class TurnStartError : public types::Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind {
    EmptyContent,
    SessionNotFound,
    SessionNotActive,
    TurnInFlight,
    HotlDenied,
    HotlUnavailable,
    Storage
  };

  static TurnStartError empty_content();
  static TurnStartError session_not_found();
  static TurnStartError session_not_active();
  static TurnStartError turn_in_flight();
  static TurnStartError hotl_denied(std::string reason);
  static TurnStartError hotl_unavailable();
  static TurnStartError storage(const storage::StorageError& error);

  Kind kind() const noexcept { return kind_; }
  const std::string& reason() const noexcept { return reason_; }  // HotlDenied
  // Kind::Storage only.
  const storage::StorageError& storage_error() const;
  types::Diag diagnostic() const override;

 private:
  TurnStartError(Kind kind, std::string display, std::string reason = {}, std::exception_ptr cause = nullptr);
  Kind kind_;
  std::string reason_;
  std::optional<storage::StorageError> storage_;
};

// Starts a turn; throws TurnStartError. Returns as soon as the agent runs.
// Cancelling (or dropping) it before it completes releases a claimed slot
// and starts no agent; a user message already stored stays.
async::Task<TurnStarted> start_turn(AppState state, std::string session_id, std::string content,
                                    std::optional<std::string> model, TurnMode mode,
                                    std::optional<LoopTickContext> loop_tick);

// Stores `text` as a user message of the session; throws StorageError.
async::Task<storage::MessageRecord> persist_agent_message(std::shared_ptr<storage::MessageRepository> messages,
                                                          std::string session_id, std::string text);

// The stored form of a chat message: a fresh id, the role, a tool_result
// block for a tool message, else the text (when not empty) and one tool_call
// block per call; arguments and outputs parsed as JSON, kept as a JSON
// string when they do not parse. created_at is now.
storage::MessageRecord message_record_from_chat(std::string_view session_id, const types::Message& message);

// The chat form of a stored message: texts and tool outputs (as compact
// JSON) joined without separator, tool_call blocks as tool calls, the last
// tool_result's call id; citations dropped.
types::Message chat_message_from_record(const storage::MessageRecord& record);

// The identity file: KESTRUNE_IDENTITY_PATH, else $KESTRUNE_HOME/kestrune/USER.md,
// else $HOME/.kestrune/USER.md; a variable counts when set, UTF-8 and not
// blank.
std::optional<std::filesystem::path> identity_file_path(const types::EnvLookup& env);
// The file's text as the turn uses it: trimmed, nothing when empty, cut to
// at most 8192 bytes at a character boundary.
std::optional<std::string> identity_text(std::string_view file_text);

// The most a turn's identity text may hold.
inline constexpr size_t kIdentityTextLimit = 8192;

// The system message a loop tick's history begins with (after identity,
// glossary and persona prompt).
extern const std::string_view kLoopTickPreamble;

// What the turn task is handed.
struct TurnTaskInput {
  TurnSlot slot;
  AppState state;
  std::string session_id;
  std::string actor;  // the session's user_id
  std::string model;
  async::JoinHandle<runtime::TurnOutcome> run;
  async::OneShotSender<TurnFinalize> finalize;
  std::optional<std::array<uint8_t, 16>> loop_id;
  TurnMode mode = TurnMode::Execute;
  // The user message's stamp: the agent's messages are stamped after it.
  types::Timestamp last_stamp;
};

// The detached task of a turn (spawned by start_turn).
async::Task<void> run_turn_task(TurnTaskInput input);

// Appends the "agent.run" entry through state.hotl_audit (nothing without
// one); a failed append logs one WARN.
async::Task<void> append_turn_audit(const AppState& state, std::string actor, std::string session_id,
                                    types::Json details);

// A stamp strictly after `previous`: now, or previous + 1 µs when now is not
// later (messages of one turn list in the order they were produced).
types::Timestamp next_message_stamp(const types::Timestamp& previous);

}  // namespace kestrune::api
