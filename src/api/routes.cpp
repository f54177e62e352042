/*
 * Builds the API's single router from four groups, each a Router constructed with
 * domain_error_to_api_error: open health, the guarded /v1 families, the public webhooks and an
 * optional MCP serve router. The guarded group gets owner auth before merging, so the other groups
 * stay outside it. The groups are merged into the health router and layered. A missing owner auth
 * is reported through WARN logs; it never stops the build.
 */
#include "api/routes.h"

#include "api/error_mapping.h"
#include "log/log.h"
#include "web/auth.h"
#include "web/cors.h"
#include "web/trace.h"

namespace kestrune::api {

namespace {

constexpr std::string_view kRoutesTarget = "kestrune_api::routes";

}  // namespace

async::Task<web::Response> handle_healthz(web::Request) { co_return web::Response::text(200, "ok"); }

web::Router build_api_router(AppState state) {
  // The CORS policy is read from the environment on every call of this overload.
  return build_api_router(std::move(state), web::cors_origin_policy_from_env());
}

web::Router build_api_router(AppState state, web::CorsOriginPolicy cors) {
  web::Router health(&domain_error_to_api_error);
  health.route("/healthz", web::MethodRouter().get(&handle_healthz));

  web::Router guarded(&domain_error_to_api_error);
  register_session_routes(guarded, state);
  register_mcp_routes(guarded, state);
  register_expert_readiness_routes(guarded, state);
  register_audit_routes(guarded, state);
  register_today_routes(guarded, state);
  register_eval_routes(guarded, state);
  register_scheduler_routes(guarded, state);
  register_fork_routes(guarded, state);
  register_usage_routes(guarded, state);
  register_loop_routes(guarded, state);
  register_hotl_routes(guarded, state);
  register_outcome_routes(guarded, state);
  register_skill_routes(guarded, state);
  register_memory_routes(guarded, state);
  register_workspace_routes(guarded, state);
  register_persona_routes(guarded, state);
  register_team_routes(guarded, state);
  register_incident_routes(guarded, state);
  register_orchestration_routes(guarded, state);
  register_watcher_routes(guarded, state);
  register_anomaly_routes(guarded, state);
  // Owner auth is put on the guarded router alone, before any merge. Health and the webhooks are
  // merged afterwards from their own routers and stay unauthenticated.
  if (state.owner_auth) {
    web::guard_with_owner_auth(guarded, state.owner_auth);
  } else {
    log::warn(kRoutesTarget,
              "owner auth is DISABLED — ALL /v1 endpoints, incl. self-healing approval (POST "
              "/v1/incidents/{id}/approve-repair) and HotL decisions (POST /v1/hotl/decisions), are "
              "UNAUTHENTICATED. Set auth.username/password (KESTRUNE_AUTH__*) before exposing this host.");
  }

  web::Router open(&domain_error_to_api_error);
  register_public_webhook_routes(open, state);

  // The MCP router is built only when publishing is on. It is then mounted guarded when owner auth
  // exists, or unguarded when unauthenticated publishing is explicitly allowed. Otherwise it is
  // not mounted at all, and only the warning is logged.
  std::optional<web::Router> mcp;
  if (state.mcp_publish) {
    if (state.owner_auth) {
      mcp.emplace(build_mcp_serve_router(state));
      web::guard_with_owner_auth(*mcp, state.owner_auth);
    } else if (state.mcp_publish_allow_unauthenticated) {
      mcp.emplace(build_mcp_serve_router(state));
      log::warn(kRoutesTarget,
                "MCP publishing is ENABLED (/v1/mcp/serve) but no owner auth is configured — the tool-execution "
                "surface is UNAUTHENTICATED. Set auth.username/password (KESTRUNE_AUTH__*) before exposing this "
                "service.");
    } else {
      log::warn(kRoutesTarget,
                "MCP publishing is requested (KESTRUNE_MCP__PUBLISH) but /v1/mcp/serve is NOT mounted: no owner auth "
                "is configured, and it would let anyone who can reach this port run the server's tools. Set "
                "auth.username/password (KESTRUNE_AUTH__*), or set KESTRUNE_MCP_PUBLISH_ALLOW_UNAUTHENTICATED=1 to "
                "publish without authentication.");
    }
  }

  web::Router router = std::move(health);
  router.merge(std::move(guarded));
  router.merge(std::move(open));
  router.layer(web::trace_layer());
  router.layer(web::cors_layer(std::move(cors)));
  if (mcp) router.merge(std::move(*mcp));
  return router;
}

}  // namespace kestrune::api
