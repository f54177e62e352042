/*
 * Implements the execution error, the audit appender that drops entries, and CompositeExecutor,
 * which looks up the payload's "kind" and awaits the executor registered for it.
 */
#include "scheduler/executor.h"

namespace kestrune::scheduler {

ExecutionError::ExecutionError(std::string text) : types::Error(std::move(text)) {}

types::Diag ExecutionError::diagnostic() const {
  return types::Diag::tuple("ExecutionError", {types::Diag::text(display())});
}

boost::asio::awaitable<void> NullAuditAppender::append(audit::AuditEntry entry) {
  (void)entry;
  co_return;
}

CompositeExecutor::CompositeExecutor(std::shared_ptr<JobExecutor> default_executor)
    : default_(std::move(default_executor)) {}

// Rvalue-qualified so registrations chain on a temporary, as in CompositeExecutor(d).with("a",
// x).with("b", y); a later call with the same kind wins.
CompositeExecutor&& CompositeExecutor::with(std::string kind, std::shared_ptr<JobExecutor> executor) && {
  executors_.insert_or_assign(std::move(kind), std::move(executor));
  return std::move(*this);
}

boost::asio::awaitable<JobOutput> CompositeExecutor::execute(const ScheduledJob& job, uint32_t attempt) {
  JobExecutor* chosen = default_.get();
  // Non-object payloads, a missing or non-string "kind", and unregistered kinds all fall back to
  // the default executor.
  if (job.payload.is_object()) {
    auto kind = job.payload.find("kind");
    if (kind != job.payload.end() && kind->is_string()) {
      auto it = executors_.find(kind->get_ref<const std::string&>());
      if (it != executors_.end()) chosen = it->second.get();
    }
  }
  co_return co_await chosen->execute(job, attempt);
}

}  // namespace kestrune::scheduler
