// The runner's audit entries into the HMAC chain, through the store's audit
// sink. Installed when an audit signing key is configured; otherwise the
// runner gets NullAuditAppender.
#pragma once

#include <memory>
#include <string>

#include "audit/sqlite_sink.h"
#include "scheduler/executor.h"
#include "types/error.h"

namespace kestrune::scheduler {

// A failed append; what() is the audit writer's error text.
class AuditAppendError : public types::Error {
 public:
  explicit AuditAppendError(std::string text);
  types::Diag diagnostic() const override;
};

class SinkAuditAppender final : public SchedulerAuditAppender {
 public:
  explicit SinkAuditAppender(std::shared_ptr<const audit::SqliteAuditSink> sink);

  // Appends through the sink and drops the stored row. Throws
  // AuditAppendError carrying the AuditError's display text.
  boost::asio::awaitable<void> append(audit::AuditEntry entry) override;

 private:
  std::shared_ptr<const audit::SqliteAuditSink> sink_;
};

}  // namespace kestrune::scheduler
