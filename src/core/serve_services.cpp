// Serve step 15: the remaining services of AppState. Slots, each filled by
// its capability with ctx.fill_state (and the log line its Part gives):
//   * the session-fork service (.session_forker); the incident store is
//     step 20's;
// Wired here now: the EvalService over eval.suites_dir and
// eval.max_iterations ("serve: EvalService wired"), the persona and team
// stores over the shared pool (.personas, .teams) and the pack runtime over
// them (.pack_agents), the memory store over
// the shared pool (.memory; its embedder chosen from OLLAMA_HOST and
// memory.embedder, logged as "memory: selected embedding backend"), the
// daily digest, usage, outcome and installed-pack services over the pool
// (.today, .usage, .outcome_recorder, .outcomes, .installed_packs), the
// MCP publishing flag, the skills directory, the watcher store, the session forker, the supervisor of
// running MCP servers
// (.mcp_clients, empty: nothing starts at boot, a marketplace install
// reloads it), the data directory installed servers keep their files in
// (.data_dir) and, with ctx.audit_sink, the skill author gate over the HOTL
// enforcer of step 12 and the skill proposal services (.skill_proposals,
// .skill_authoring, .skill_author_audit; core/skill_author_bridge.h).
#include <filesystem>

#include "api/services/eval_service.h"
#include "api/services/report_stores.h"
#include "core/env_switches.h"
#include "core/pack_runtime.h"
#include "core/skill_author_bridge.h"
#include "core/skill_author_gate.h"
#include "core/serve_steps.h"
#include "mcp/supervisor.h"
#include "log/log.h"
#include "memory/build.h"
#include "personas/sqlite_store.h"
#include "sessions_bridge/session_forker.h"
#include "sessions_bridge/transcript_source.h"
#include "storage/db.h"
#include "storage/repositories/installed_skill_packs.h"

namespace kestrune::core {

namespace {

// KESTRUNE_SKILLS_DIR taken verbatim (an empty value is an empty path);
// else $HOME/.kestrune/skills, "." standing in for an unset HOME.
std::filesystem::path skills_dir(const types::EnvLookup& env) {
  if (auto dir = env(kSkillsDirEnv)) return std::filesystem::path(*dir);
  auto home = env("HOME");
  return std::filesystem::path(home ? *home : std::string(".")) / ".kestrune" / "skills";
}

}  // namespace

async::Task<void> remaining_services_step(ServeContext& ctx) {
  if (ctx.pool) {  // always open by now in serve; steps tested alone may go without
    auto outcomes = std::make_shared<api::SqliteOutcomeStore>(*ctx.pool);
    auto usage = std::make_shared<api::SqliteUsageBackend>(*ctx.pool);
    auto today = std::make_shared<api::SqliteTodayBackend>(*ctx.pool);
    auto installed_packs = std::make_shared<storage::SqliteInstalledSkillPackStore>(*ctx.pool);
    ctx.fill_state([outcomes, usage, today, installed_packs](api::AppState& s) {
      s.installed_packs = installed_packs;
      s.outcome_recorder = outcomes;
      s.outcomes = outcomes;
      s.usage = usage;
      s.today = today;
    });
  }
  ctx.mcp_publish = mcp_publish_enabled();
  ctx.fill_state([open = mcp_publish_allow_unauthenticated()](api::AppState& state) {
    state.mcp_publish_allow_unauthenticated = open;
  });
  ctx.skills_dir = skills_dir(ctx.env);
  ctx.watchers = std::make_shared<api::EmptyWatcherStore>();
  auto forker = std::make_shared<sessions_bridge::RepositorySessionForker>(ctx.sessions);
  ctx.fill_state([forker](api::AppState& state) { state.session_forker = forker; });
  if (ctx.pool) {
    auto persona_store = std::make_shared<personas::SqlitePersonaRepository>(*ctx.pool);
    auto team_store = std::make_shared<personas::SqliteTeamRepository>(*ctx.pool);
    auto pack_runtime = std::make_shared<SqlitePackRuntime>(*ctx.pool, persona_store, team_store);
    ctx.fill_state([persona_store, team_store, pack_runtime](api::AppState& s) {
      s.personas = persona_store;
      s.teams = team_store;
      s.pack_agents = pack_runtime;
    });
    std::optional<std::string> ollama_host = ctx.env(settings::kOllamaHostVariable);
    std::shared_ptr<const memory::MemoryStore> memory_store =
        memory::build_memory_store(*ctx.pool, ctx.settings.memory.embedder, ollama_host);
    ctx.fill_state([memory_store](api::AppState& s) { s.memory = memory_store; });
  }
  auto supervisor = std::make_shared<mcp::McpSupervisor>();
  std::filesystem::path store_file = storage::resolve_db_path(ctx.settings.database.url);
  std::error_code ec;
  std::filesystem::path data_dir = std::filesystem::absolute(store_file, ec).parent_path();
  ctx.fill_state([supervisor, data_dir](api::AppState& s) {
    s.mcp_clients = supervisor;
    s.data_dir = data_dir;
  });
  if (ctx.pool) {
    auto eval_service = std::make_shared<const api::EvalService>(
        ctx.settings.eval.suites_dir, std::make_shared<eval::MockAgentFactory>(ctx.settings.eval.max_iterations),
        std::make_shared<sessions_bridge::SqliteSessionTranscriptSource>(*ctx.pool));
    ctx.fill_state([eval_service](api::AppState& s) { s.eval = eval_service; });
    log::info("kestrune_core", "serve: EvalService wired",
              {{"suites_dir", ctx.settings.eval.suites_dir},
               {"max_iterations", std::to_string(ctx.settings.eval.max_iterations)}});
  }
  if (ctx.audit_sink) {
    // Applied after step 12's filler: the gate shares the server's one
    // enforcer.
    ctx.fill_state([](api::AppState& state) {
      if (state.hotl_enforcer) state.skill_author_gate = std::make_shared<EnforcerSkillAuthorGate>(state.hotl_enforcer);
    });
    if (ctx.pool) fill_skill_authoring(ctx);
  }
  co_return;
}

}  // namespace kestrune::core
