/*
 * Adapts the server's SQLite audit sink to the skill-author audit interface and registers the
 * proposal store, tenant settings reader and that adapter as AppState fillers, which run later
 * when AppState is assembled.
 */
#include "core/skill_author_bridge.h"

#include "core/serve_context.h"

namespace kestrune::core {

// The sink's return value is discarded; only types::Error is rewrapped with the "audit append: "
// prefix, and any other exception passes through unchanged.
boost::asio::awaitable<void> SinkSkillAuthorAudit::append(audit::AuditEntry entry) {
  try {
    (void)co_await sink_->append_audit_entry(std::move(entry));
  } catch (const types::Error& e) {
    throw skill_author::SkillAuthorError::other("audit append: " + e.display());
  }
}

// Needs ctx.pool and ctx.audit_sink to be set, since both are dereferenced or shared here.
void fill_skill_authoring(ServeContext& ctx) {
  auto proposals = std::make_shared<skill_author::SqliteSkillProposalRepository>(*ctx.pool);
  auto settings = std::make_shared<skill_author::SqliteTenantSettingsReader>(*ctx.pool);
  auto audit = std::make_shared<SinkSkillAuthorAudit>(ctx.audit_sink);
  ctx.fill_state([proposals, settings, audit](api::AppState& state) {
    state.skill_proposals = proposals;
    state.skill_authoring = settings;
    state.skill_author_audit = audit;
  });
}

}  // namespace kestrune::core
