// Runs a job's prompt as one agent turn.
//
// The payload must be a JSON object with a string "prompt"; the turn's
// history is that one user message, its session id and user id the job's
// scheduler identity ("scheduler:<id>"), everything else the base
// configuration's (a payload "model" only labels the stored session). Nothing
// cancels the turn. With a session factory the turn's new messages are stored
// in a new session whose id the output carries. The output is the turn's
// final text cut to 500 characters (Unicode scalar values) plus "…".
//
// Error texts: "scheduled job payload missing string field `prompt`" (no
// model call made), "runtime: <runtime error>", "session writer: <writer
// error>" (the turn and its effects stand).
#pragma once

#include <memory>

#include "agent/config.h"
#include "scheduler/executor.h"

namespace kestrune::scheduler {

class RuntimeExecutor final : public JobExecutor {
 public:
  RuntimeExecutor(std::shared_ptr<const agent::AgentConfig> base_config,
                  std::shared_ptr<JobSessionFactory> session_factory);

  boost::asio::awaitable<JobOutput> execute(const ScheduledJob& job, uint32_t attempt) override;

 private:
  std::shared_ptr<const agent::AgentConfig> base_config_;
  std::shared_ptr<JobSessionFactory> session_factory_;  // may be null
};

// The first `max_chars` Unicode scalar values of `text` followed by "…",
// or `text` unchanged when it is not longer.
std::string shorten_output(std::string text, size_t max_chars = 500);

}  // namespace kestrune::scheduler
