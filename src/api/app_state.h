// AppState: the one value every API handler works on, a record of shared
// service handles and a few values.
//
// Serve builds it once, in full, before the router; the router gives every
// request its own copy (copying shares the services: one reference count per
// handle, plus the agent configuration's texts and the skills path). Nothing
// is reassigned once the router is built; mutable state lives behind the
// handles, and every service behind a handle is safe to use from many tasks.
//
// The always-present services come through the constructor; every other
// handle is optional (null: not wired) and its routes answer 503 with a
// fixed text naming what is missing.
//
// Adding a service: declare its handle below in its place of this order,
// optional, default empty:
//   sessions, messages, llm, toolbox, agent_config, in_flight_turns,
//   mcp_servers, owner_auth, audit_reader, audit_verifier, audit_exporter,
//   mcp_clients, today, eval, webhook_firer, job_compiler, job_creator,
//   session_forker, usage, webhook_token_verifier, webhook_tokens, jobs,
//   hotl_policies, hotl_enforcer, hotl_decisions, decision_registry,
//   hotl_audit, outcome_recorder, outcomes, installed_packs, memory,
//   workspaces, skill_proposals, skill_authoring, skill_author_gate,
//   skill_author_audit, skills_dir, personas, teams, audit, incidents,
//   watchers, loops, pack_agents, coding_toolbox_factory, mcp_publish,
//   mcp_publish_allow_unauthenticated
// then fill it in serve and replace its routes' placeholder rows
// (api/routes.h).
#pragma once

#include <filesystem>
#include <memory>

#include "agent/config.h"
#include "agent/toolbox.h"
#include "api/services/pack_runtime.h"
#include "api/services/report_services.h"
#include "api/services/skill_author_gate.h"
#include "api/services/turn_services.h"
#include "api/services/turn_slots.h"
#include "api/services/watchers.h"
#include "audit/audit_services.h"
#include "audit/audit_sink.h"
#include "hotl/enforcer.h"
#include "llm/backend.h"
#include "mcp/supervisor.h"
#include "personas/personas.h"
#include "scheduler/services.h"
#include "scheduler/webhook_tokens.h"
#include "sessions_bridge/session_forker.h"
#include "storage/repositories/installed_skill_packs.h"
#include "storage/repositories/mcp_servers.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"
#include "web/auth.h"

namespace kestrune::skill_author {
class SkillAuthorAudit;
class SkillProposalRepository;
class TenantSettingsReader;
}  // namespace kestrune::skill_author

namespace kestrune::hotl {
class DecisionRegistry;
class HotlDecisionStore;
}  // namespace kestrune::hotl

namespace kestrune::memory {
class MemoryStore;
}  // namespace kestrune::memory

namespace kestrune::incidents {
class IncidentStore;
}  // namespace kestrune::incidents

namespace kestrune::api {

class EvalService;
class LoopController;
class WorkspaceStore;

struct AppState {
  AppState(std::shared_ptr<storage::SessionRepository> sessions, std::shared_ptr<storage::MessageRepository> messages,
           std::shared_ptr<llm::LlmBackend> llm, std::shared_ptr<const agent::Toolbox> toolbox,
           agent::AgentConfig agent_config);

  std::shared_ptr<storage::SessionRepository> sessions;
  std::shared_ptr<storage::MessageRepository> messages;
  // The provider router, or the scripted mock.
  std::shared_ptr<llm::LlmBackend> llm;
  // The tools registered at start-up: the base tool box of every turn.
  std::shared_ptr<const agent::Toolbox> toolbox;
  // The base configuration of every execute-mode turn.
  agent::AgentConfig agent_config;
  // Sessions with a turn in flight (always present; starts empty).
  std::shared_ptr<InFlightTurns> in_flight_turns = std::make_shared<InFlightTurns>();
  std::shared_ptr<storage::McpServerRepository> mcp_servers;
  // Present exactly when owner credentials are configured; the router then
  // guards the /v1 routes with it.
  std::shared_ptr<web::OwnerAuth> owner_auth;
  // The audit log's read services (one SqliteAuditBridge in serve); all
  // three present exactly when serve has an audit signing key.
  std::shared_ptr<audit::AuditReader> audit_reader;
  std::shared_ptr<audit::AuditVerifier> audit_verifier;
  std::shared_ptr<audit::AuditExporter> audit_exporter;
  // The running outbound MCP servers; a marketplace install reloads it and
  // every turn copies its tools.
  std::shared_ptr<mcp::McpSupervisor> mcp_clients;
  // The owner's daily digest (GET /v1/admin/today).
  std::shared_ptr<TodayBackend> today;
  // Evaluation suites: listing, runs, regression cases from sessions.
  std::shared_ptr<const EvalService> eval;
  // The scheduler's services: present only with [scheduler].enabled, except
  // the job compiler, which serve always builds.
  std::shared_ptr<scheduler::WebhookFirer> webhook_firer;
  std::shared_ptr<scheduler::JobCompiler> job_compiler;
  std::shared_ptr<scheduler::JobCreator> job_creator;
  // Forks a session at a message (POST /v1/sessions/{id}/fork).
  std::shared_ptr<sessions_bridge::SessionForker> session_forker;
  // Token usage and its cost (GET /v1/usage).
  std::shared_ptr<UsageBackend> usage;
  // The owner's HOTL budget policies (serve always fills it).
  std::shared_ptr<hotl::HotlPolicyStore> hotl_policies;
  std::shared_ptr<scheduler::WebhookTokenVerifier> webhook_token_verifier;
  std::shared_ptr<scheduler::WebhookTokenStore> webhook_tokens;
  std::shared_ptr<scheduler::SchedulerAdmin> jobs;
  // Asked once per turn about the "llm_call" scope; absent: not checked.
  std::shared_ptr<hotl::HotlEnforcer> hotl_enforcer;
  // The ledger of operator decisions (serve always fills it).
  std::shared_ptr<hotl::HotlDecisionStore> hotl_decisions;
  // Suspended tool calls and their escalations (serve always fills it).
  std::shared_ptr<hotl::DecisionRegistry> decision_registry;
  // Appends of HOTL decisions, the turn task's "agent.run" and consult-mode
  // refusals.
  std::shared_ptr<audit::HotlAuditSink> hotl_audit;
  // Recorded business outcomes: the write and the read side (/v1/outcomes).
  std::shared_ptr<OutcomeRecorder> outcome_recorder;
  std::shared_ptr<OutcomeQueries> outcomes;
  // Installed skill packs (serve always fills it; /v1/skills/install*).
  std::shared_ptr<storage::InstalledSkillPackStore> installed_packs;
  // Long-term memories (serve always fills it; the /v1/memories routes).
  std::shared_ptr<const memory::MemoryStore> memory;
  // No store is wired in serve: the workspace routes answer 503.
  std::shared_ptr<WorkspaceStore> workspaces;
  // Skill proposals (/v1/skills/proposals): the store, the tenant settings,
  // the HOTL check and the audit of decisions; present only with an audit
  // sink.
  std::shared_ptr<skill_author::SkillProposalRepository> skill_proposals;
  std::shared_ptr<skill_author::TenantSettingsReader> skill_authoring;
  std::shared_ptr<SkillAuthorGate> skill_author_gate;
  std::shared_ptr<skill_author::SkillAuthorAudit> skill_author_audit;
  // Where approved skills are written.
  std::filesystem::path skills_dir;
  // The persona and the team attached to a session (turn start).
  std::shared_ptr<personas::PersonaRepository> personas;
  std::shared_ptr<personas::TeamRepository> teams;
  // The directory of the store file; installed MCP servers keep their files
  // under it (the filesystem server's default root, the SQLite server's
  // database). Empty: not known, and such installs answer 503.
  std::filesystem::path data_dir;
  // Best-effort appends of the API routes (api/services/audit_util.h).
  std::shared_ptr<audit::HotlAuditSink> audit;
  // Incidents, their RCAs and repairs (serve always fills it).
  std::shared_ptr<incidents::IncidentStore> incidents;
  std::shared_ptr<WatcherStore> watchers;
  // The loop engine; serve sets it after building the engine from a copy of
  // the finished state (so the engine's own copy holds none).
  std::shared_ptr<LoopController> loops;
  // Re-activates the enabled packs' agent teams (serve always fills it).
  std::shared_ptr<PackRuntime> pack_agents;
  // Builds the coding tool box of a session's working directory.
  std::shared_ptr<CodingToolboxFactory> coding_toolbox_factory;
  // Nest the MCP server endpoint at /v1/mcp/serve.
  bool mcp_publish = false;
  // Mount it even without owner authentication
  // (KESTRUNE_MCP_PUBLISH_ALLOW_UNAUTHENTICATED, strict true).
  bool mcp_publish_allow_unauthenticated = false;
};

}  // namespace kestrune::api
