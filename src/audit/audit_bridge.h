// The audit log's read services over the SQLite sink: one object that the
// server offers as its AuditReader, AuditVerifier and AuditExporter. It
// uses the sink's pool and signing key and keeps no state of its own.
#pragma once

#include <memory>

#include "audit/audit_services.h"
#include "audit/compliance.h"
#include "audit/sqlite_sink.h"

namespace kestrune::audit {

class SqliteAuditBridge final : public AuditReader, public AuditVerifier, public AuditExporter {
 public:
  explicit SqliteAuditBridge(std::shared_ptr<const SqliteAuditSink> sink, ExportOptions export_options = {});

  // fetch_audit_rows with the fixed tenant; failures are Backend with the
  // chain error's display text.
  asio::awaitable<std::vector<AuditEntryView>> list_audit_entries(std::optional<types::Timestamp> since,
                                                                 std::optional<types::Timestamp> until,
                                                                 int64_t limit) override;

  // Loads and decodes every row first (a row that cannot be read or decoded
  // anywhere is Backend), then walks them from the genesis link: a link or
  // hmac failure is ok false at that row.
  asio::awaitable<ChainVerification> verify_audit_chain() override;

  // export_compliance_bundle (audit/compliance.h) over the sink.
  asio::awaitable<std::string> export_compliance_bundle(AuditExportRequest request) override;

  const std::shared_ptr<const SqliteAuditSink>& sink() const noexcept { return sink_; }

 private:
  std::shared_ptr<const SqliteAuditSink> sink_;
  ExportOptions export_options_;
};

}  // namespace kestrune::audit
