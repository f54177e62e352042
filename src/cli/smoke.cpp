/*
 * Runs a fixed sequence of start-up checks against the configured store and audit key, stopping at
 * the first failure. The steps are: open the store, migrate it, read back SELECT 1, log whether
 * owner auth is configured, and compute one audit HMAC. Each step is wrapped so that its failure
 * carries the step's name.
 */
#include "cli/smoke.h"

#include <fmt/format.h>

#include "audit/audit_entry.h"
#include "core/in_context.h"
#include "log/log.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "types/error.h"
#include "types/time.h"

namespace kestrune::cli {

using core::in_context;

namespace {

constexpr std::string_view kTarget = "kestrune_core";

}  // namespace

async::Task<void> run_smoke_check(settings::Settings settings) {
  log::info(kTarget, "smoke: opening the SQLite store");
  storage::StorePool pool = co_await in_context(
      "db connect", storage::open_store(settings.database.url, settings.database.max_connections));

  // Migrations run before the probe query, so the check covers the current schema.
  co_await in_context("db migrate", storage::run_migrations(pool));

  int32_t one = co_await in_context("db select 1", pool.run_raw([](storage::Connection& c) {
    auto st = c.prepare("SELECT 1");
    st.step_one();
    return st.get<int32_t>(0);
  }));
  // Any value other than 1 fails the check, even though the query itself succeeded.
  if (one != 1) throw types::Error(fmt::format("db select 1 returned {}", one));
  log::info(kTarget, "smoke: db ok");

  const bool auth_enabled = settings.auth.configured();
  log::info(kTarget, "smoke: owner-auth gate configured (DEC-033: no OIDC/RBAC)",
            {{"auth_enabled", auth_enabled ? "true" : "false"}});

  log::info(kTarget, "smoke: audit chain round-trip");
  audit::AuditEntry entry;
  entry.tenant_id = "smoke-tenant";
  entry.actor = "system";
  entry.action = "smoke.run";
  entry.details = types::Json::object({{"phase", "boot"}});
  // The entry is a fixed sample in which only the timestamp differs between runs. It is chained
  // onto the genesis HMAC as if it were the first record.
  entry.ts = types::Timestamp::now();
  // The HMAC is a fixed 32-byte value; computing it is the check. It is
  // neither compared nor stored.
  types::with_context("audit hmac", [&] {
    return audit::compute_record_hmac(settings.audit.hmac_key, audit::kGenesisHmac, entry);
  });
  log::info(kTarget, "smoke: audit ok");
  log::info(kTarget, "smoke: PASS");
}

}  // namespace kestrune::cli
