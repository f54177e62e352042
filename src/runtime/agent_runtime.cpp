/*
 * Runs agent turns on top of `agent::spawn_react_loop` and shapes their results into `TurnOutcome`
 * values. `spawn_agent_turn` starts the loop on a forked config and returns its event channel plus
 * a task that joins the loop through `await_outcome`. `run_agent_collect_events` drains every
 * event itself before joining, and `run_agent_to_outcome` builds an outcome from that collection.
 * In both paths the prompt is the last user message of the history, and `build_turn_outcome` uses
 * it to find the messages the turn added. When the caller's wait is cancelled while the loop still
 * runs, the loop is aborted and the cancellation propagates.
 */
#include "runtime/agent_runtime.h"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent/react_loop.h"

namespace kestrune::runtime {

namespace {

using agent::AgentConfig;
using agent::AgentError;
using agent::AgentRun;
using types::Message;

// The outcome task of spawn_agent_turn: joins the run and shapes its result.
asio::awaitable<TurnOutcome> await_outcome(async::JoinHandle<AgentRun> loop, std::string prompt) {
  // An AgentError becomes RuntimeError::agent. Other failures are kept and handled after the try,
  // so a cancellation can abort the loop first.
  std::optional<AgentRun> run;
  std::exception_ptr failure;
  try {
    run.emplace(co_await loop.join());
  } catch (const AgentError& e) {
    throw RuntimeError::agent(e);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation while the loop still runs aborts it and rethrows the cancellation unchanged.
  // Cancellation after the loop finished, and any other failure, becomes RuntimeError::join with
  // the text from `join_failure_text`.
  if (failure) {
    // Our own join was cancelled (this task is being aborted): take the run down with it.
    if (async::is_cancellation(failure) && !loop.is_finished()) {
      loop.abort();
      std::rethrow_exception(failure);
    }
    throw RuntimeError::join(join_failure_text(failure));
  }
  co_return build_turn_outcome(std::move(*run), prompt);
}

}  // namespace

// `display` goes to `types::Error`. `agent_` is set only for Agent errors, and `message_` only for
// Sink and Join errors.
RuntimeError::RuntimeError(Kind kind, std::string display, std::exception_ptr cause,
                           std::optional<agent::AgentError> agent, std::string message)
    : Error(std::move(display), std::move(cause)), kind_(kind), agent_(std::move(agent)), message_(std::move(message)) {}

// The AgentError is kept twice: as the exception cause for the error chain, and as `agent_` for
// `diagnostic()`.
RuntimeError RuntimeError::agent(agent::AgentError error) {
  std::string display = "agent: " + error.display();
  auto cause = std::make_exception_ptr(error);
  return RuntimeError(Kind::Agent, std::move(display), std::move(cause), std::move(error), {});
}

RuntimeError RuntimeError::sink(std::string message) {
  std::string display = "sink: " + message;
  return RuntimeError(Kind::Sink, std::move(display), nullptr, std::nullopt, std::move(message));
}

RuntimeError RuntimeError::join(std::string message) {
  std::string display = "agent task: " + message;
  return RuntimeError(Kind::Join, std::move(display), nullptr, std::nullopt, std::move(message));
}

// Agent nests the agent's own diagnostic; the other kinds carry their message. The return after
// the switch covers a kind value outside the enumerators.
types::Diag RuntimeError::diagnostic() const {
  switch (kind_) {
    case Kind::Agent: return types::Diag::tuple("Agent", {agent_->diagnostic()});
    case Kind::Sink: return types::Diag::tuple("Sink", {types::Diag::text(message_)});
    case Kind::Join: return types::Diag::tuple("Join", {types::Diag::text(message_)});
  }
  return types::Diag::tuple("Join", {types::Diag::text(message_)});
}

AgentConfig agent_config_for_session(const AgentConfig& base, std::string session_id,
                                     std::optional<std::string> user_id) {
  AgentConfig config = base;
  config.session_id = std::move(session_id);
  config.user_id = std::move(user_id);
  return config;
}

// The fork gets a toolbox object of its own, copy-constructed from the original, or an empty one
// when the config has none.
AgentConfig fork_agent_config(const AgentConfig& config) {
  AgentConfig fork = config;
  fork.toolbox = config.toolbox ? std::make_shared<const agent::Toolbox>(*config.toolbox)
                                : std::make_shared<const agent::Toolbox>();
  return fork;
}

// The content of the last User message, or an empty string when the history has none.
std::string turn_prompt(const std::vector<Message>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == types::Role::User) return it->content;
  }
  return {};
}

// With messages [U "a", A "x", U "b", A "", A "y"] and prompt "b", final_text is "y" and
// new_messages starts at index 2. When no user message matches the prompt, new_messages stays
// empty.
TurnOutcome build_turn_outcome(AgentRun run, std::string_view prompt) {
  TurnOutcome out;
  const auto& messages = run.messages;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == types::Role::Assistant && !it->content.empty()) {
      out.final_text = it->content;
      break;
    }
  }
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == types::Role::User && messages[i].content == prompt) {
      out.new_messages.assign(messages.begin() + static_cast<std::ptrdiff_t>(i), messages.end());
      break;
    }
  }
  // This must come after both searches, which read through `messages`, a reference into
  // `run.messages`.
  out.transcript = std::move(run.messages);
  out.iterations = run.iterations;
  out.stop_reason = run.stop_reason;
  return out;
}

// A cancellation gives "task was cancelled", a `types::Error` gives "task failed: " plus its
// display text, any other std::exception uses `what()`, and anything else gives just "task
// failed".
std::string join_failure_text(const std::exception_ptr& failure) {
  if (async::is_cancellation(failure)) return "task was cancelled";
  try {
    std::rethrow_exception(failure);
  } catch (const types::Error& e) {
    return "task failed: " + e.display();
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed";
  }
}

AgentTurn spawn_agent_turn(const async::Executor& ex, const AgentConfig& config, std::vector<Message> history,
                           async::CancellationToken cancel) {
  // The prompt is taken before `history` is moved into the loop.
  std::string prompt = turn_prompt(history);
  agent::ReactLoop loop;
  {
    // The loop takes its own copy; the fork goes as soon as it has.
    const AgentConfig fork = fork_agent_config(config);
    loop = agent::spawn_react_loop(ex, fork, std::move(history), std::move(cancel));
  }
  AgentTurn turn;
  turn.task = async::spawn_task(ex, await_outcome(std::move(loop.task), std::move(prompt)));
  turn.events = std::move(loop.events);
  return turn;
}

asio::awaitable<CollectedRun> run_agent_collect_events(AgentConfig config, std::vector<Message> history,
                                                       async::CancellationToken cancel) {
  auto ex = co_await asio::this_coro::executor;
  agent::ReactLoop loop = agent::spawn_react_loop(ex, config, std::move(history), std::move(cancel));
  CollectedRun out;
  std::exception_ptr failure;
  // An AgentError is rethrown as it is. A non-cancellation failure, or a cancellation after the
  // loop has finished, becomes AgentError::other with the join text.
  try {
    // The channel closes only when every sender is gone, the detached error
    // event's included, so the run's last event is in before the join.
    while (auto event = co_await loop.events.recv()) out.events.push_back(std::move(*event));
    out.run = co_await loop.task.join();
  } catch (const AgentError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Only a cancellation that arrives while the loop still runs aborts it and propagates
    // unchanged.
    if (async::is_cancellation(failure) && !loop.task.is_finished()) {
      loop.task.abort();
      std::rethrow_exception(failure);
    }
    throw AgentError::other("agent task join error: " + join_failure_text(failure));
  }
  co_return out;
}

asio::awaitable<TurnOutcome> run_agent_to_outcome(AgentConfig config, std::vector<Message> history,
                                                  async::CancellationToken cancel) {
  std::string prompt = turn_prompt(history);
  AgentConfig fork = fork_agent_config(config);
  std::optional<CollectedRun> collected;
  try {
    collected.emplace(co_await run_agent_collect_events(std::move(fork), std::move(history), std::move(cancel)));
  } catch (const AgentError& e) {
    // An AgentError from the run, including the join errors built above, is wrapped as
    // RuntimeError::agent.
    throw RuntimeError::agent(e);
  }
  co_return build_turn_outcome(std::move(collected->run), prompt);
}

}  // namespace kestrune::runtime
