/*
 * Forwards the runner's audit entries to the audit sink, turning the sink's AuditError into an
 * AuditAppendError that carries its display text.
 */
#include "scheduler/sink_audit_appender.h"

#include "audit/audit_error.h"

namespace kestrune::scheduler {

AuditAppendError::AuditAppendError(std::string text) : types::Error(std::move(text)) {}

types::Diag AuditAppendError::diagnostic() const {
  return types::Diag::tuple("AuditAppendError", {types::Diag::text(display())});
}

SinkAuditAppender::SinkAuditAppender(std::shared_ptr<const audit::SqliteAuditSink> sink) : sink_(std::move(sink)) {}

boost::asio::awaitable<void> SinkAuditAppender::append(audit::AuditEntry entry) {
  std::optional<std::string> failure;
  try {
    (void)co_await sink_->append_audit_entry(std::move(entry));
  } catch (const audit::AuditError& e) {
    failure = e.display();
  }
  if (failure) throw AuditAppendError(std::move(*failure));
}

}  // namespace kestrune::scheduler
