// What runs a job, and where its runs are audited.
//
// The runner calls one JobExecutor per attempt. An execution either returns
// a JobOutput or throws; the thrown exception's what() is the run's error
// text (ExecutionError carries texts that are failures by design). Executors
// hold only read-only shared handles: `execute` may run several times at once
// (the runner's task and an owner's fire-now).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audit/audit_entry.h"
#include "scheduler/job.h"
#include "types/error.h"
#include "types/message.h"

namespace kestrune::scheduler {

struct JobOutput {
  std::string output;                     // stored whole as the run's output preview
  std::optional<std::string> session_id;  // the session the run's conversation was stored in
  bool operator==(const JobOutput&) const = default;
};

// A failed execution; what() is the whole error text of the run.
class ExecutionError : public types::Error {
 public:
  explicit ExecutionError(std::string text);
  types::Diag diagnostic() const override;
};

class JobExecutor {
 public:
  virtual ~JobExecutor() = default;
  // `attempt` counts from 1. Throws on failure (see above).
  virtual boost::asio::awaitable<JobOutput> execute(const ScheduledJob& job, uint32_t attempt) = 0;
};

// Stores a run's conversation in a new session and returns its id; throws
// on failure (what() is the writer's error text).
class JobSessionFactory {
 public:
  virtual ~JobSessionFactory() = default;
  virtual boost::asio::awaitable<std::string> open_session(const ScheduledJob& job, std::string prompt,
                                                           const std::vector<types::Message>& seed) = 0;
};

// Where the runner's audit entries go; throws on failure (what() is the
// appender's error text).
class SchedulerAuditAppender {
 public:
  virtual ~SchedulerAuditAppender() = default;
  virtual boost::asio::awaitable<void> append(audit::AuditEntry entry) = 0;
};

// Discards every entry; never fails. Installed when the audit log has no
// signing key.
class NullAuditAppender final : public SchedulerAuditAppender {
 public:
  boost::asio::awaitable<void> append(audit::AuditEntry entry) override;
};

// Picks an executor by the payload's string member "kind" (compared byte for
// byte); every other payload goes to the default. Adds nothing of its own.
class CompositeExecutor final : public JobExecutor {
 public:
  explicit CompositeExecutor(std::shared_ptr<JobExecutor> default_executor);

  // Registers `executor` under a copy of `kind`, replacing (and releasing)
  // one registered before under the same kind.
  CompositeExecutor&& with(std::string kind, std::shared_ptr<JobExecutor> executor) &&;

  boost::asio::awaitable<JobOutput> execute(const ScheduledJob& job, uint32_t attempt) override;

 private:
  std::shared_ptr<JobExecutor> default_;
  std::unordered_map<std::string, std::shared_ptr<JobExecutor>> executors_;
};

}  // namespace kestrune::scheduler
