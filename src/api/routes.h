// The API router: every /v1 route and /healthz, in four groups.
//
//   * health: GET /healthz, never authenticated;
//   * protected: the /v1 routes, behind owner authentication when
//     AppState::owner_auth is present;
//   * public: the two webhook routes that check a token header themselves;
//   * MCP: /v1/mcp/serve and every path below it, only when
//     AppState::mcp_publish is set, behind owner authentication when
//     configured, outside the tracing and CORS layers.
//
// Layers, outermost first, for the health, protected and public groups:
// CORS, request tracing, owner authentication (protected only), method
// dispatch, the route's body limit, the handler with its own AppState copy.
// Guarded routes are checked on a request's head, before its body is read
// (Router::check_before_body).
//
// Each family of routes is registered by one function (routes/<family>.cpp).
#pragma once

#include <optional>

#include "api/app_state.h"
#include "web/cors.h"
#include "web/error.h"
#include "web/router.h"

namespace kestrune::skill_author {
class SkillAuthorError;
}  // namespace kestrune::skill_author

namespace kestrune::api {

// The answer of a skill author failure: NotFound 404; SkillExists,
// NotPending and DuplicateProposal 409 ("conflict: ..."); Disabled 503;
// InvalidManifest 400 invalid request; GateDenied 400 bad request;
// YamlRender and Other 500 ("internal error", logged as "yaml render: ..."
// or "skill author: ...").
web::ApiError skill_author_error_to_api_error(const skill_author::SkillAuthorError& error);

// Builds the router once; every handler is bound to `state`. Logs the WARN
// events for a /v1 API (and an MCP endpoint) without owner authentication.
// The CORS layer admits the origins of `cors` (by default the policy of
// KESTRUNE_CORS_ALLOWED_ORIGINS).
web::Router build_api_router(AppState state);
web::Router build_api_router(AppState state, web::CorsOriginPolicy cors);

// The health check: "ok", 200.
async::Task<web::Response> handle_healthz(web::Request request);

// The body limit of POST /v1/memories/import (8 MiB).
inline constexpr size_t kMemoryImportBodyLimit = 8 * 1024 * 1024;

// The families of the protected group, in route-table order.
void register_session_routes(web::Router& router, const AppState& state);
void register_mcp_routes(web::Router& router, const AppState& state);
void register_expert_readiness_routes(web::Router& router, const AppState& state);
void register_audit_routes(web::Router& router, const AppState& state);
void register_today_routes(web::Router& router, const AppState& state);
void register_eval_routes(web::Router& router, const AppState& state);
void register_scheduler_routes(web::Router& router, const AppState& state);
void register_fork_routes(web::Router& router, const AppState& state);
void register_usage_routes(web::Router& router, const AppState& state);
void register_loop_routes(web::Router& router, const AppState& state);
void register_hotl_routes(web::Router& router, const AppState& state);
void register_outcome_routes(web::Router& router, const AppState& state);
void register_skill_routes(web::Router& router, const AppState& state);
// GET /v1/skills/proposals and POST .../{id}/approve and .../{id}/reject
// (routes/skill_proposals.cpp); called by register_skill_routes.
void register_skill_proposal_routes(web::Router& router, const AppState& state);
void register_memory_routes(web::Router& router, const AppState& state);
void register_workspace_routes(web::Router& router, const AppState& state);
void register_persona_routes(web::Router& router, const AppState& state);
void register_team_routes(web::Router& router, const AppState& state);
void register_incident_routes(web::Router& router, const AppState& state);
void register_orchestration_routes(web::Router& router, const AppState& state);
void register_watcher_routes(web::Router& router, const AppState& state);
void register_anomaly_routes(web::Router& router, const AppState& state);

// The public group: the scheduler's and the incident ingest's webhooks.
void register_public_webhook_routes(web::Router& router, const AppState& state);

// The MCP server endpoint, nested at /v1/mcp/serve (built only when
// publishing is on).
web::Router build_mcp_serve_router(const AppState& state);

}  // namespace kestrune::api
