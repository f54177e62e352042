#include "agent/events.h"

#include <utility>

#include "log/log.h"

namespace kestrune::agent {

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::Completed: return "Completed";
    case StopReason::MaxIterations: return "MaxIterations";
    case StopReason::Cancelled: return "Cancelled";
  }
  return "";
}

namespace {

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
  auto cause = std::make_exception_ptr(error);
  return AgentError(Kind::Llm, std::move(display), std::move(cause), std::move(error), {});
}

AgentError AgentError::other(std::string message) {
  std::string display = "agent loop failed: " + message;
  return AgentError(Kind::Other, std::move(display), nullptr, std::nullopt, std::move(message));
}

types::Diag AgentError::diagnostic() const {
  if (kind_ == Kind::Llm) return types::Diag::tuple("Llm", {llm_->diagnostic()});
  return types::Diag::tuple("Other", {types::Diag::text(message_)});
}

asio::awaitable<void> send_agent_event(AgentEventSender& tx, AgentEvent event) {
  bool delivered = co_await tx.send(std::move(event));
  if (!delivered) {
    log::debug("kestrune_agent::react", "agent event receiver dropped", {{"err", "SendError { .. }"}});
  }
}

}  // namespace kestrune::agent
