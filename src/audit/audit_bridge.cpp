/*
 * Serves the audit read, verify and export calls by handing each to the shared audit functions
 * over the sink's pool and signing key. Each coroutine copies `sink_` into its own frame, so the
 * sink stays alive while the coroutine is suspended.
 */
#include "audit/audit_bridge.h"

#include <limits>
#include <utility>

#include "audit/audit_error.h"
#include "audit/audit_reader.h"

namespace kestrune::audit {

SqliteAuditBridge::SqliteAuditBridge(std::shared_ptr<const SqliteAuditSink> sink, ExportOptions export_options)
    : sink_(std::move(sink)), export_options_(std::move(export_options)) {}

asio::awaitable<std::string> SqliteAuditBridge::export_compliance_bundle(AuditExportRequest request) {
  auto sink = sink_;
  // Copied before the first suspension, like the sink pointer.
  auto options = export_options_;
  co_return co_await audit::export_compliance_bundle(*sink, std::move(request), options);
}

asio::awaitable<std::vector<AuditEntryView>> SqliteAuditBridge::list_audit_entries(
    std::optional<types::Timestamp> since, std::optional<types::Timestamp> until, int64_t limit) {
  auto sink = sink_;
  std::vector<AuditLogRow> rows;
  try {
    // The tenant is always the fixed one; the caller's bounds and limit pass through unchanged.
    rows = co_await fetch_audit_rows(sink->pool(), std::string(kAuditTenantId), since, until, limit);
  } catch (const AuditError& e) {
    // The display text becomes the query error's message, and the original AuditError is kept as
    // its cause.
    throw AuditQueryError::backend(e.display(), std::current_exception());
  }
  std::vector<AuditEntryView> views;
  views.reserve(rows.size());
  for (auto& row : rows) views.push_back(audit_entry_view(std::move(row)));
  co_return views;
}

asio::awaitable<ChainVerification> SqliteAuditBridge::verify_audit_chain() {
  auto sink = sink_;
  try {
    // The largest int64 limit loads the whole chain in a single fetch.
    auto rows = co_await fetch_audit_rows(sink->pool(), std::string(kAuditTenantId), std::nullopt, std::nullopt,
                                          std::numeric_limits<int64_t>::max());
    try {
      walk_audit_chain(sink->signing_key(), kGenesisHmac, rows);
    } catch (const AuditError& e) {
      // Only a broken link or a wrong hmac counts as a verification result. Any other kind, such
      // as Database or InvalidHmacLength, is rethrown and wrapped as Backend by the outer catch.
      if (e.kind() == AuditError::Kind::HmacMismatch || e.kind() == AuditError::Kind::LinkBroken) {
        co_return ChainVerification{false, std::nullopt, e.row_id()};
      }
      throw;
    }
    // The count is every row walked, since the walk reached the end without error.
    co_return ChainVerification{true, rows.size(), std::nullopt};
  } catch (const AuditError& e) {
    throw AuditQueryError::backend(e.display(), std::current_exception());
  }
}

}  // namespace kestrune::audit
