// What an agent run reports while it works (AgentEvent, on a bounded
// channel) and how it ends (AgentRun or AgentError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/hotl_gate.h"
#include "async/awaitable.h"
#include "async/cancellation.h"
#include "async/channel.h"
#include "llm/error.h"
#include "types/error.h"
#include "types/json.h"
#include "types/message.h"
#include "types/time.h"

namespace kestrune::agent {

// Why a run ended. Diagnostic texts: "Completed", "MaxIterations", "Cancelled".
enum class StopReason {
  Completed,      // the model answered without asking for tools
  MaxIterations,  // the iteration budget was used up
  Cancelled,      // the run's cancellation token fired
};
std::string_view to_string(StopReason reason);

// One progress event. Each payload type has constructors (it is not an
// aggregate), so `co_await send_agent_event(tx, AgentEvent::TextDelta(d))`
// is safe under g++ 12. type() is the name the HTTP turn stream renders.
struct AgentEvent {
  // "text_delta": a non-empty piece of the reply text.
  struct TextDelta {
    TextDelta() = default;
    explicit TextDelta(std::string d) : delta(std::move(d)) {}
    std::string delta;
  };
  // "tool_call_started": once per call, before any call of the reply runs.
  struct ToolCallStarted {
    ToolCallStarted() = default;
    ToolCallStarted(std::string i, std::string n, types::Json args)
        : id(std::move(i)), name(std::move(n)), arguments(std::move(args)) {}
    std::string id;
    std::string name;
    types::Json arguments;
  };
  // "tool_call_finished": once per call, after every call of the reply ended.
  struct ToolCallFinished {
    ToolCallFinished() = default;
    ToolCallFinished(std::string i, std::string n, bool success, std::optional<std::string> err,
                     std::optional<std::string> text)
        : id(std::move(i)), name(std::move(n)), ok(success), error(std::move(err)), output_text(std::move(text)) {}
    std::string id;
    std::string name;
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> output_text;  // absent when the tool produced no text
  };
  // "iteration_completed": zero-based number of the iteration that just ended.
  struct IterationCompleted {
    IterationCompleted() = default;
    explicit IterationCompleted(uint32_t i) : iteration(i) {}
    uint32_t iteration = 0;
  };
  // "done": the last event of a run that returns an AgentRun.
  struct Done {
    Done() = default;
    explicit Done(StopReason r) : stop_reason(r) {}
    StopReason stop_reason = StopReason::Completed;
  };
  // "error": the display text of the LlmError that ended the run.
  struct Error {
    Error() = default;
    explicit Error(std::string m) : message(std::move(m)) {}
    std::string message;
  };
  // "hotl_pending": a tool call suspended until an operator decides.
  struct HotlPending {
    HotlPending() = default;
    HotlPending(std::string esc, std::string t, types::Json args, std::string sc, types::Timestamp expires)
        : escalation_id(std::move(esc)), tool(std::move(t)), args_redacted(std::move(args)), scope(std::move(sc)),
          expires_at(expires) {}
    std::string escalation_id;  // hyphenated UUID text
    std::string tool;
    types::Json args_redacted;
    std::string scope;
    types::Timestamp expires_at;
  };
  // "hotl_resolved": a suspended tool call resolved.
  struct HotlResolved {
    HotlResolved() = default;
    HotlResolved(std::string esc, HotlVerdict::Kind v, std::optional<std::string> by, types::Timestamp at)
        : escalation_id(std::move(esc)), verdict(v), decided_by(std::move(by)), recorded_at(at) {}
    std::string escalation_id;
    HotlVerdict::Kind verdict = HotlVerdict::Kind::Allow;  // rendered allow / deny / timeout
    std::optional<std::string> decided_by;
    types::Timestamp recorded_at;
  };

  using Payload = std::variant<TextDelta, ToolCallStarted, ToolCallFinished, IterationCompleted, Done, Error,
                               HotlPending, HotlResolved>;

  template <typename P>
    requires std::is_constructible_v<Payload, P&&>
  AgentEvent(P&& payload) : value(std::forward<P>(payload)) {}

  std::string_view type() const;

  template <typename P>
  const P* get_if() const noexcept {
    return std::get_if<P>(&value);
  }

  Payload value;
};

// The successful result of a run.
struct AgentRun {
  std::vector<types::Message> messages;  // the working transcript at the end
  uint32_t iterations = 0;               // model replies received
  StopReason stop_reason = StopReason::Completed;
};

// Why a run failed. Display texts "llm backend error: {}" (the LlmError's own
// text) and "agent loop failed: {}". Diagnostic forms Llm(Network("x")) and
// Other("x"). The cause of Llm is its LlmError.
class AgentError : public types::Error {
 public:
  enum class Kind { Llm, Other };

  static AgentError llm(llm::LlmError error);
  static AgentError other(std::string message);

  Kind kind() const noexcept { return kind_; }
  // Kind::Llm only.
  const llm::LlmError& llm_error() const { return *llm_; }
  // Kind::Other only.
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

 private:
  AgentError(Kind kind, std::string display, std::exception_ptr cause, std::optional<llm::LlmError> llm,
             std::string message);
  Kind kind_;
  std::optional<llm::LlmError> llm_;
  std::string message_;
};

// Room of a run's event channel.
inline constexpr std::size_t kEventChannelCapacity = 64;

using AgentEventSender = async::Sender<AgentEvent>;
using AgentEventReceiver = async::Receiver<AgentEvent>;

// Puts `event` on a run's channel, waiting while it is full. When the
// receiver is gone the event is dropped, a DEBUG line "agent event receiver
// dropped" (target kestrune_agent::react) is logged, and the caller carries on
// as if it had been delivered. Never fails. `tx` must outlive the wait.
asio::awaitable<void> send_agent_event(AgentEventSender& tx, AgentEvent event);

// As above for a run that `cancel` ends: once it is cancelled, a full channel
// no longer holds the run (its reader may have stopped reading, a client
// that does not read its stream): the event is dropped with a DEBUG line
// "agent event dropped: the run is cancelled and its reader is behind".
asio::awaitable<void> send_agent_event(AgentEventSender& tx, AgentEvent event, async::CancellationToken cancel);

// As above for the run's last event: instead of being dropped, it goes out
// from a task of its own (holding a copy of `tx`), so the run ends at once
// and a reader that reads on still gets it, last (the channel closes after
// it).
asio::awaitable<void> send_last_agent_event(AgentEventSender& tx, AgentEvent event, async::CancellationToken cancel);

}  // namespace kestrune::agent
