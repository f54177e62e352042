// Serve step 20: the incident store over the shared pool into
// AppState.incidents, then the boot reconciliation: incidents left in
// `analyzing` become `open`, those in `repairing` become `failed`, with one
// "incident.reconciled" audit entry each (actor "system") when the server
// has an audit sink. Failures are logged; start-up goes on.
#include "audit/audit_entry.h"
#include "core/serve_steps.h"
#include "incidents/store.h"
#include "log/log.h"
#include "types/ids.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kIncidentBootTarget = "kestrune_core";

async::Task<void> audit_reconciled(std::shared_ptr<audit::HotlAuditSink> sink, const incidents::ReconciledIncident& r) {
  std::string id = types::uuid_to_string(r.id);
  audit::AuditEntry entry;
  entry.tenant_id = std::string(audit::kAuditTenantId);
  entry.actor = "system";
  entry.action = "incident.reconciled";
  entry.resource = "incident:" + id;
  entry.details = types::Json::object();
  entry.details["from"] = std::string(incidents::to_string(r.from));
  entry.details["to"] = std::string(incidents::to_string(r.to));
  entry.details["reason"] = "interrupted, reconciled at boot";
  entry.ts = types::Timestamp::now();
  auto result = co_await sink->append(std::move(entry));
  if (!result.ok()) {
    log::warn(kIncidentBootTarget, "incidents: boot-reconcile audit append failed (non-blocking)",
              {{"error", *result.error}, {"incident_id", id}});
  }
}

}  // namespace

async::Task<void> reconcile_incidents_step(ServeContext& ctx) {
  if (!ctx.pool || !ctx.state) co_return;  // always present in serve; steps tested alone may go without
  auto store = std::make_shared<incidents::SqliteIncidentStore>(*ctx.pool);
  ctx.state->incidents = store;

  std::vector<incidents::ReconciledIncident> moved;
  std::optional<std::string> failure;
  try {
    moved = co_await store->recover_stuck_incidents();
  } catch (const incidents::IncidentStoreError& e) {
    failure = e.display();
  }
  if (failure) {
    log::error(kIncidentBootTarget,
               "incidents: boot reconcile failed \xE2\x80\x94 stranded analyzing/repairing rows may remain",
               {{"error", *failure}});
    co_return;
  }
  if (moved.empty()) co_return;
  log::warn(kIncidentBootTarget, "incidents: reconciled interrupted incidents at boot",
            {{"count", std::to_string(moved.size())}});
  if (!ctx.audit_appender) co_return;
  for (const auto& r : moved) co_await audit_reconciled(ctx.audit_appender, r);
}

}  // namespace kestrune::core
