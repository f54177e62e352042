/*
 * Runs a scheduled job's prompt as one fresh agent turn under the job's scheduler identity. When a
 * session factory is present, it also stores the turn's new messages as a session. It returns the
 * turn's shortened final text with that session id. A bad payload, a runtime error and a session
 * writer error each surface as ExecutionError, but cancellation raised while storing the session
 * passes through unchanged.
 */
#include "scheduler/runtime_executor.h"

#include "async/awaitable.h"
#include "async/cancellation.h"
#include "runtime/agent_runtime.h"
#include "types/utf8.h"

namespace kestrune::scheduler {

RuntimeExecutor::RuntimeExecutor(std::shared_ptr<const agent::AgentConfig> base_config,
                                 std::shared_ptr<JobSessionFactory> session_factory)
    : base_config_(std::move(base_config)), session_factory_(std::move(session_factory)) {}

std::string shorten_output(std::string text, size_t max_chars) {
  size_t i = 0;
  // Steps over at most max_chars UTF-8 sequences. A zero length from utf8_sequence_length advances
  // one byte, so a malformed byte counts as one character and the loop always moves forward. For
  // "héllo" with max_chars 2, 'h' moves i to 1 and 'é' to 3, so the result is "hé…".
  for (size_t n = 0; n < max_chars; ++n) {
    if (i >= text.size()) return text;
    size_t len = types::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  // Text of exactly max_chars values stops here unchanged, so an ellipsis is added only when
  // something was actually cut.
  if (i >= text.size()) return text;
  text.resize(i);
  text += "\u2026";
  return text;
}

boost::asio::awaitable<JobOutput> RuntimeExecutor::execute(const ScheduledJob& job, uint32_t attempt) {
  (void)attempt;  // every attempt runs the same turn afresh
  const types::Json& payload = job.payload;
  auto prompt_it = payload.is_object() ? payload.find("prompt") : payload.end();
  if (!payload.is_object() || prompt_it == payload.end() || !prompt_it->is_string()) {
    throw ExecutionError("scheduled job payload missing string field `prompt`");
  }
  std::string prompt = prompt_it->get<std::string>();
  std::string identity = scheduler_identity(job.id);
  agent::AgentConfig config = runtime::agent_config_for_session(*base_config_, identity, identity);
  std::vector<types::Message> history{types::Message::user(prompt)};
  async::CancellationToken never_cancelled;

  std::optional<runtime::TurnOutcome> outcome;
  std::optional<std::string> failure;
  // Only RuntimeError is translated into ExecutionError; any other exception from the turn
  // propagates as it is.
  try {
    outcome.emplace(co_await runtime::run_agent_to_outcome(std::move(config), std::move(history), never_cancelled));
  } catch (const runtime::RuntimeError& e) {
    failure = "runtime: " + e.display();
  }
  if (failure) throw ExecutionError(std::move(*failure));

  std::optional<std::string> session_id;
  if (session_factory_) {
    try {
      session_id = co_await session_factory_->open_session(job, prompt, outcome->new_messages);
    } catch (const std::exception& e) {
      // Cancellation is rethrown untouched, so a cancelled firing is not recorded as an ordinary
      // session writer failure.
      if (async::is_cancellation(std::current_exception())) throw;
      failure = std::string("session writer: ") + e.what();
    }
    if (failure) throw ExecutionError(std::move(*failure));
  }
  // outcome is always set at this point, because a failed turn has already thrown above.
  co_return JobOutput{shorten_output(std::move(outcome->final_text)), std::move(session_id)};
}

}  // namespace kestrune::scheduler
