// Serve step 9: the audit chain, present exactly when the environment
// variable named by audit.signing_key_env holds a key (audit.hmac_key plays
// no part in serve). With it: the writer, the append interface the HOTL
// gate, the turns and the API use, and the read/verify/export services;
// without it the audit routes answer 503, coding tools stay off and nothing
// of the server writes the chain. Then the MCP server registry.
#include "audit/audit_bridge.h"
#include "audit/sqlite_sink.h"
#include "core/serve_steps.h"
#include "log/log.h"
#include "storage/repositories/mcp_servers.h"
#include "types/utf8.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kAuditLogTarget = "kestrune_core";

}  // namespace

async::Task<void> audit_step(ServeContext& ctx) {
  const std::string& variable = ctx.settings.audit.signing_key_env;
  auto key = ctx.env(variable);
  if (key && !key->empty() && types::is_valid_utf8(*key)) {
    ctx.audit_sink = std::make_shared<const audit::SqliteAuditSink>(std::move(*key), *ctx.pool,
                                                                    audit::audit_redact_pii_enabled());
    ctx.audit_appender = std::make_shared<audit::SqliteHotlAuditSink>(ctx.audit_sink);
    auto bridge = std::make_shared<audit::SqliteAuditBridge>(ctx.audit_sink);
    ctx.fill_state([bridge](api::AppState& s) {
      s.audit_reader = bridge;
      s.audit_verifier = bridge;
      s.audit_exporter = bridge;
    });
    log::info(kAuditLogTarget, "serve: audit reader+verifier+exporter wired (SqliteAuditSink)", {{"env", variable}});
  } else {
    log::warn(kAuditLogTarget,
              "serve: audit signing key not set — /v1/admin/audit, /v1/admin/audit/verify, and /v1/audit/exports "
              "will return 503",
              {{"env", variable}});
  }
  ctx.mcp_servers = std::make_shared<storage::SqliteMcpServerRepository>(*ctx.pool);
  co_return;
}

}  // namespace kestrune::core
