/*
 * Names stop reasons and event kinds, builds AgentError values, and puts events on a run's
 * channel. A plain send waits for room. A cancellable send tries at once and waits only while the
 * token has not fired. The last-event send hands an undelivered event to a detached task, so the
 * run can return while a slow reader still receives it.
 */
#include "agent/events.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/race.h"
#include "log/log.h"

namespace kestrune::agent {

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::Completed: return "Completed";
    case StopReason::MaxIterations: return "MaxIterations";
    case StopReason::Cancelled: return "Cancelled";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

namespace {

// One overload per payload type of the variant, so std::visit in type() maps every event kind to
// its name.
struct TypeName {
  std::string_view operator()(const AgentEvent::TextDelta&) const { return "text_delta"; }
  std::string_view operator()(const AgentEvent::ToolCallStarted&) const { return "tool_call_started"; }
  std::string_view operator()(const AgentEvent::ToolCallFinished&) const { return "tool_call_finished"; }
  std::string_view operator()(const AgentEvent::IterationCompleted&) const { return "iteration_completed"; }
  std::string_view operator()(const AgentEvent::Done&) const { return "done"; }
  std::string_view operator()(const AgentEvent::Error&) const { return "error"; }
  std::string_view operator()(const AgentEvent::HotlPending&) const { return "hotl_pending"; }
  std::string_view operator()(const AgentEvent::HotlResolved&) const { return "hotl_resolved"; }
};

}  // namespace

std::string_view AgentEvent::type() const { return std::visit(TypeName{}, value); }

AgentError::AgentError(Kind kind, std::string display, std::exception_ptr cause, std::optional<llm::LlmError> llm,
                       std::string message)
    : Error(std::move(display), std::move(cause)), kind_(kind), llm_(std::move(llm)), message_(std::move(message)) {}

AgentError AgentError::llm(llm::LlmError error) {
  std::string display = "llm backend error: " + error.display();
  // display and cause are both made from a copy of error before it is moved into the optional, so
  // neither sees a moved-from value.
  auto cause = std::make_exception_ptr(error);
  return AgentError(Kind::Llm, std::move(display), std::move(cause), std::move(error), {});
}

AgentError AgentError::other(std::string message) {
  std::string display = "agent loop failed: " + message;
  return AgentError(Kind::Other, std::move(display), nullptr, std::nullopt, std::move(message));
}

types::Diag AgentError::diagnostic() const {
  // llm_ is set only by llm(), so it is dereferenced only when kind_ is Llm.
  if (kind_ == Kind::Llm) return types::Diag::tuple("Llm", {llm_->diagnostic()});
  return types::Diag::tuple("Other", {types::Diag::text(message_)});
}

asio::awaitable<void> send_agent_event(AgentEventSender& tx, AgentEvent event) {
  // A false result means the receiver is gone; the event is dropped and the caller goes on as if
  // it had been delivered.
  bool delivered = co_await tx.send(std::move(event));
  if (!delivered) {
    log::debug("kestrune_agent::react", "agent event receiver dropped", {{"err", "SendError { .. }"}});
  }
}

namespace {

constexpr std::string_view kReactLogTarget = "kestrune_agent::react";

void log_receiver_dropped() {
  log::debug(kReactLogTarget, "agent event receiver dropped", {{"err", "SendError { .. }"}});
}

void log_dropped_when_cancelled() {
  log::debug(kReactLogTarget, "agent event dropped: the run is cancelled and its reader is behind");
}

// Puts `event` on the channel at once, or waits for room until `cancel`
// fires. Sent: delivered (or the receiver is gone). Not sent: the run is
// cancelled and the channel is full; `event` is left as it was.
asio::awaitable<bool> send_unless_cancelled(AgentEventSender& tx, const AgentEvent& event,
                                            async::CancellationToken cancel) {
  // A copy is sent so the caller's event stays intact for send_last_agent_event to hand to a
  // detached task.
  switch (tx.try_send(AgentEvent(event))) {
    case async::TrySend::Sent:
      co_return true;
    case async::TrySend::Closed:
      log_receiver_dropped();
      co_return true;
    case async::TrySend::Full:
      break;
  }
  // A full channel with the token already fired is given up at once, without starting a wait.
  if (cancel.is_cancelled()) co_return false;
  auto send = tx.send(AgentEvent(event));
  // An empty result means the token fired before room appeared; the copy being sent is abandoned.
  std::optional<bool> delivered = co_await async::until_cancelled(cancel, std::move(send));
  if (!delivered) co_return false;
  if (!*delivered) log_receiver_dropped();
  co_return true;
}

asio::awaitable<void> send_then_close(AgentEventSender tx, AgentEvent event) {
  co_await send_agent_event(tx, std::move(event));
  tx.reset();
}

}  // namespace

// (The sends are built outside the co_await expressions: g++ 12
// mishandles temporaries there.)
asio::awaitable<void> send_agent_event(AgentEventSender& tx, AgentEvent event, async::CancellationToken cancel) {
  auto attempt = send_unless_cancelled(tx, event, std::move(cancel));
  const bool sent = co_await std::move(attempt);
  if (!sent) log_dropped_when_cancelled();
}

asio::awaitable<void> send_last_agent_event(AgentEventSender& tx, AgentEvent event, async::CancellationToken cancel) {
  auto attempt = send_unless_cancelled(tx, event, std::move(cancel));
  const bool sent = co_await std::move(attempt);
  // Not sent only when cancelled with a full channel; then a detached task holding its own copy of
  // tx waits for room, so this returns at once.
  if (sent) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto last = send_then_close(tx, std::move(event));
  asio::co_spawn(ex, std::move(last), asio::detached);
}

}  // namespace kestrune::agent
