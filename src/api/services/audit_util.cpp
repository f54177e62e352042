/*
 * Implements the audit append that handlers call after a change, plus the shared verdict and
 * timestamp renderings. The append waits for the sink but turns a failed result into a log line.
 */
#include "api/services/audit_util.h"

#include "async/awaitable.h"
#include "log/log.h"

namespace kestrune::api {

async::Task<void> append_audit_best_effort(std::shared_ptr<audit::HotlAuditSink> sink, std::string action,
                                           std::string resource, types::Json details) {
  if (!sink) co_return;
  audit::AuditEntry entry;
  entry.tenant_id = std::string(audit::kAuditTenantId);
  entry.actor = "owner";
  // The action is copied, not moved, because it is read again for the warning.
  entry.action = action;
  entry.resource = std::move(resource);
  entry.details = std::move(details);
  entry.ts = types::Timestamp::now();
  auto result = co_await sink->append(std::move(entry));
  if (!result.ok()) {
    log::warn("kestrune_api::audit_util", "audit append failed (non-blocking)",
              {{"error", *result.error}, {"action", action}});
  }
}

void insert_verdict_field(types::Json& object, agent::HotlVerdict::Kind verdict) {
  object["verdict"] = std::string(agent::to_string(verdict));
}

std::string api_timestamp(const types::Timestamp& t) {
  return types::format_rfc3339(t, types::FractionDigits::Auto, types::UtcSuffix::Z);
}

}  // namespace kestrune::api
