#include "agent/react_loop.h"

#include <iterator>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/history.h"
#include "agent/model_wait.h"
#include "agent/tool_exec.h"
#include "llm/tokens.h"
#include "log/log.h"

namespace kestrune::agent {

namespace {

constexpr std::string_view kLoopLogTarget = "kestrune_agent::react";

using types::Message;

// Reports the run's end. A cancelled run whose reader is behind ends at
// once all the same (send_last_agent_event).
asio::awaitable<AgentRun> finish_run(AgentEventSender& events, const async::CancellationToken& cancel,
                                     std::vector<Message>& messages, StopReason reason, uint32_t replies) {
  AgentEvent done = AgentEvent::Done(reason);
  co_await send_last_agent_event(events, std::move(done), cancel);
  AgentRun run;
  run.messages = std::move(messages);
  run.iterations = replies;
  run.stop_reason = reason;
  co_return run;
}

// The window, with two things it never cuts:
// - the run's latest user message (what the run is about): on a long tool
//   run the window alone would drop it. When the window cut it, it is put
//   back right after the system messages.
// - the newest assistant message and the tool results that follow it: a
//   reply with as many calls as the window has room for would otherwise lose
//   the request and then every result (tool results are never kept without
//   it), and the model would ask again. When the window starts inside that
//   block, the whole block is kept, even beyond the window.
// A window of 0 keeps everything as it is.
std::vector<Message> window_for_request(std::vector<Message> messages, std::size_t window) {
  if (window == 0) return messages;
  // Positions among the non-system messages.
  std::optional<std::size_t> prompt_at;
  std::optional<std::size_t> assistant_at;
  std::size_t results_end = 0;  // one past the tool results that follow the assistant message
  std::optional<Message> prompt;
  std::size_t others = 0;
  for (const auto& m : messages) {
    if (m.role == types::Role::System) continue;
    if (m.role == types::Role::User) {
      prompt_at = others;
      prompt = m;
    } else if (m.role == types::Role::Assistant) {
      assistant_at = others;
      results_end = others + 1;
    } else if (m.role == types::Role::Tool && assistant_at && results_end == others) {
      results_end = others + 1;
    }
    ++others;
  }
  const std::size_t window_start = others > window ? others - window : 0;

  std::vector<Message> kept;
  std::size_t first_kept = 0;
  if (assistant_at && *assistant_at < window_start && window_start < results_end) {
    std::vector<Message> rest;
    for (auto& m : messages) (m.role == types::Role::System ? kept : rest).push_back(std::move(m));
    first_kept = *assistant_at;
    kept.insert(kept.end(), std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(first_kept)),
                std::make_move_iterator(rest.end()));
  } else {
    kept = trim_history_window(std::move(messages), window);
    first_kept = others;
    for (const auto& m : kept) first_kept -= m.role == types::Role::System ? 0 : 1;
  }
  if (prompt && *prompt_at < first_kept) {
    // With a window above 0 the system messages lead.
    std::size_t systems = 0;
    while (systems < kept.size() && kept[systems].role == types::Role::System) ++systems;
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(systems), std::move(*prompt));
  }
  return kept;
}

// Step 3 of an iteration: compaction when it is due, else the window.
asio::awaitable<void> bound_history(const AgentConfig& config, std::vector<Message>& messages,
                                    const async::CancellationToken& cancel) {
  if (config.compaction) {
    const uint64_t before = llm::estimate_tokens(messages);
    if (compaction_due(before, *config.compaction)) {
      CompactionResult compacted =
          co_await compact_history(std::move(messages), config.backend, *config.compaction, cancel);
      messages = std::move(compacted.messages);
      if (compacted.outcome == CompactionOutcome::Summarised) {
        log::info(kLoopLogTarget, "history compacted (LLM summary)",
                  {{"kept", messages.size()}, {"before_tokens", before}, {"after_tokens", llm::estimate_tokens(messages)}});
      } else if (compacted.outcome == CompactionOutcome::Slid) {
        log::warn(kLoopLogTarget, "history compaction fell back to slide", {{"kept", messages.size()}});
      }
      co_return;
    }
  }
  messages = window_for_request(std::move(messages), config.history_window);
}

// A reply whose tool calls will never run still gets one tool message per
// call, so that the transcript (which callers persist) stays one that
// providers accept: they refuse a tool call left without its result.
void close_unrun_calls(std::vector<Message>& messages, const std::vector<types::ToolCall>& calls) {
  for (const auto& call : calls) {
    ToolCallOutcome outcome;
    outcome.id = call.id;
    outcome.name = call.name;
    outcome.error = std::string(kToolCancelledText);
    messages.push_back(Message::tool(call.id, render_tool_message(outcome)));
  }
}

llm::ChatRequest build_request(const AgentConfig& config, const std::vector<Message>& messages,
                               const std::vector<llm::ToolSpec>& specs) {
  llm::ChatRequest request;
  request.model = config.model;
  request.messages = messages;
  request.tools = specs;
  request.session_id = config.session_id;
  request.user_id = config.user_id;
  request.tool_choice.kind = llm::ToolChoice::Kind::Auto;
  request.temperature = config.temperature;
  return request;
}

}  // namespace

asio::awaitable<AgentRun> run_react_loop(AgentConfig config, std::vector<Message> messages,
                                         async::CancellationToken cancel, AgentEventSender events) {
  static const Toolbox kNoTools;
  const Toolbox& toolbox = config.toolbox ? *config.toolbox : kNoTools;
  const std::vector<llm::ToolSpec> specs = toolbox_tool_specs(toolbox);
  const auto ex = co_await asio::this_coro::executor;
  uint32_t iteration = 0;

  for (;;) {
    if (cancel.is_cancelled()) co_return co_await finish_run(events, cancel, messages, StopReason::Cancelled, iteration);
    if (iteration >= config.max_iterations) {
      co_return co_await finish_run(events, cancel, messages, StopReason::MaxIterations, iteration);
    }

    co_await bound_history(config, messages, cancel);
    if (cancel.is_cancelled()) co_return co_await finish_run(events, cancel, messages, StopReason::Cancelled, iteration);

    // Open the reply.
    auto open = detail::open_reply(config.backend, build_request(config, messages, specs));
    auto opened = co_await detail::wait_or_abandon(cancel, std::move(open));
    if (!opened) co_return co_await finish_run(events, cancel, messages, StopReason::Cancelled, iteration);
    detail::SharedChatStream stream;
    try {
      stream = opened->take();
    } catch (const llm::LlmError& e) {
      // Reported from a task of its own so the run ends without waiting for
      // room in the channel; the channel closes after that event.
      asio::co_spawn(ex, send_error_event_detached(events, e.display()), asio::detached);
      throw AgentError::llm(e);
    }

    // Stream it.
    std::string text;
    std::vector<types::ToolCall> calls;
    bool received = false;
    bool cut_short = false;
    for (;;) {
      auto read = detail::read_reply(stream);
      auto next = co_await detail::wait_or_abandon(cancel, std::move(read));
      if (!next) {
        cut_short = true;
        break;
      }
      std::optional<llm::ChatChunk> chunk;
      std::optional<llm::LlmError> failure;
      try {
        chunk = next->take();
      } catch (const llm::LlmError& e) {
        failure = e;
      }
      if (failure) {
        stream.reset();
        AgentEvent error = AgentEvent::Error(failure->display());
        co_await send_last_agent_event(events, std::move(error), cancel);
        throw AgentError::llm(std::move(*failure));
      }
      if (!chunk) break;
      received = true;
      if (!chunk->delta.empty()) {
        text += chunk->delta;
        AgentEvent delta = AgentEvent::TextDelta(std::move(chunk->delta));
        co_await send_agent_event(events, std::move(delta), cancel);
      }
      if (chunk->done) calls = std::move(chunk->tool_calls);
    }
    stream.reset();

    if (cut_short) {
      if (!received) co_return co_await finish_run(events, cancel, messages, StopReason::Cancelled, iteration);
      messages.push_back(Message::assistant(std::move(text), calls));
      close_unrun_calls(messages, calls);
      co_return co_await finish_run(events, cancel, messages, StopReason::Cancelled, iteration + 1);
    }

    messages.push_back(Message::assistant(text, calls));
    if (calls.empty()) {
      AgentEvent completed = AgentEvent::IterationCompleted(iteration);
      co_await send_agent_event(events, std::move(completed), cancel);
      co_return co_await finish_run(events, cancel, messages, StopReason::Completed, iteration + 1);
    }
    if (cancel.is_cancelled()) {
      close_unrun_calls(messages, calls);
      co_return co_await finish_run(events, cancel, messages, StopReason::Cancelled, iteration + 1);
    }

    for (const auto& call : calls) {
      AgentEvent started = AgentEvent::ToolCallStarted(call.id, call.name, parse_tool_arguments(call.arguments));
      co_await send_agent_event(events, std::move(started), cancel);
    }

    ToolCallContext context{toolbox, config.gate, events, cancel, calls.size()};
    std::vector<asio::awaitable<ToolCallOutcome>> futures;
    futures.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) futures.push_back(prepare_tool_call(context, i, calls[i]));
    std::vector<ToolCallOutcome> outcomes = co_await run_tool_calls(std::move(futures));

    for (const auto& outcome : outcomes) {
      AgentEvent finished = tool_call_finished_event(outcome);
      co_await send_agent_event(events, std::move(finished), cancel);
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      messages.push_back(Message::tool(calls[i].id, render_tool_message(outcomes[i])));
    }

    AgentEvent completed = AgentEvent::IterationCompleted(iteration);
    co_await send_agent_event(events, std::move(completed), cancel);
    ++iteration;
  }
}

ReactLoop spawn_react_loop(const async::Executor& ex, const AgentConfig& config, std::vector<Message> history,
                           async::CancellationToken cancel) {
  auto [tx, rx] = async::make_channel<AgentEvent>(kEventChannelCapacity);
  ReactLoop loop;
  loop.task = async::spawn_task(ex, run_react_loop(config, std::move(history), std::move(cancel), std::move(tx)));
  loop.events = std::move(rx);
  return loop;
}

}  // namespace kestrune::agent
