// Serve step 15: the remaining services of AppState. Slots, each filled by
// its capability with ctx.fill_state (and the log line its Part gives):
//   * persona and team stores (AppState.personas, .teams);
//   * the map of running MCP clients (.mcp_clients, starts empty);
//   * the EvalService over eval.suites_dir and eval.max_iterations, with
//     "serve: EvalService wired" (.eval);
//   * the memory store, its embedder from settings::choose_embedding_backend
//     and "memory: selected embedding backend" (.memory);
//   * the daily digest, usage, outcome and installed-pack readers (.today,
//     .usage, .outcome_recorder, .outcomes, .installed_packs);
//   * the session-fork service (.session_forker), the incident store
//     (.incidents), the pack runtime (.pack_agents);
//   * with ctx.audit_sink only: the skill-authoring services
//     (.skill_proposals, .skill_authoring, .skill_author_gate,
//     .skill_author_audit).
// Wired here now: the MCP publishing flag, the skills directory, the
// watcher store and the session forker.
#include <filesystem>

#include "core/env_switches.h"
#include "core/serve_steps.h"
#include "sessions_bridge/session_forker.h"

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
  ctx.mcp_publish = mcp_publish_enabled();
  ctx.skills_dir = skills_dir(ctx.env);
  ctx.watchers = std::make_shared<api::EmptyWatcherStore>();
  auto forker = std::make_shared<sessions_bridge::RepositorySessionForker>(ctx.sessions);
  ctx.fill_state([forker](api::AppState& state) { state.session_forker = forker; });
  co_return;
}

}  // namespace kestrune::core
