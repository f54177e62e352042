// Serve step 22: the routes serve adds itself (provider administration and
// branding, each behind the owner-authentication layer when credentials
// are configured), the bind address, the API router with those merged in,
// the web UI, the cross-site write check, the Host check and the security
// headers outermost.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "api/admin_routes.h"
#include "api/routes.h"
#include "core/exposure.h"
#include "core/owner_gate.h"
#include "core/serve_steps.h"
#include "core/web_ui.h"
#include "log/log.h"
#include "storage/repositories/app_settings.h"
#include "web/host_check.h"
#include "web/origin_check.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kRoutesLogTarget = "kestrune_core";

// The socket address text "host:port" as the listener takes it: a dotted
// IPv4 address, or a bracketed IPv6 address; host names are not resolved,
// except that "localhost" (any letter case) is taken as 127.0.0.1.
std::string parse_bind_host(const std::string& host, uint16_t port) {
  auto fail = [&] {
    auto cause = std::make_exception_ptr(types::Error("invalid socket address syntax"));
    return types::ContextError(fmt::format("parse bind addr {}:{}", host, port), cause);
  };
  if (host.find('\0') != std::string::npos) throw fail();
  std::string lower = host;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "localhost") return "127.0.0.1";
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return inner;
  }
  throw fail();
}

}  // namespace

async::Task<void> admin_routes_step(ServeContext& ctx) {
  auto providers = types::with_context("load at-rest encryption key",
                                       [&] { return storage::open_llm_provider_repo(*ctx.pool, ctx.env); });
  ctx.provider_routes.emplace(api::provider_admin_router(std::move(providers), {.env = ctx.env}));
  ctx.branding_routes.emplace(api::branding_router(std::make_shared<storage::SqliteAppSettingsRepository>(*ctx.pool)));
  if (ctx.owner_auth) {
    web::guard_with_owner_auth(*ctx.provider_routes, ctx.owner_auth);
    web::guard_with_owner_auth(*ctx.branding_routes, ctx.owner_auth);
  } else {
    log::warn(kRoutesLogTarget,
              "provider management (/v1/admin/providers) is UNAUTHENTICATED — no owner auth configured. Set "
              "auth.username/password (KESTRUNE_AUTH__*) before exposing this service; these endpoints can repoint "
              "where API keys are sent.");
  }
  co_return;
}

async::Task<void> assemble_routes_step(ServeContext& ctx) {
  ctx.bind_address = parse_bind_host(ctx.settings.server.host, ctx.settings.server.port);

  // One reading of the CORS origins for the CORS layer and the origin check.
  const web::CorsOriginPolicy cors = web::cors_origin_policy_from_env();
  web::Router router = api::build_api_router(*ctx.state, cors);
  for (auto& im : ctx.im_routers) router.merge(std::move(im));
  ctx.im_routers.clear();
  if (ctx.provider_routes) router.merge(std::move(*ctx.provider_routes));
  if (ctx.branding_routes) router.merge(std::move(*ctx.branding_routes));
  ctx.provider_routes.reset();
  ctx.branding_routes.reset();

  if (auto bundle = resolve_static_dir(ctx.settings.server.static_dir)) {
    mount_web_ui(router, *bundle);
    ctx.web_ui = true;
  } else {
    log::info(kRoutesLogTarget, "serve: no web UI bundle found — serving API only");
  }

  // Requests that may change data come from trusted origins only (a web
  // page of another site cannot use the owner's browser); then, without
  // owner credentials, a loopback server answers only requests that name
  // this machine (DNS rebinding). Webhooks that check their own token or
  // signature pass both.
  router.guard_layer(web::origin_check_layer(cors));
  if (!ctx.owner_auth && is_loopback_host(ctx.bind_address)) {
    router.guard_layer(web::host_check_layer(ctx.bind_address));
  }
  router.layer(security_headers());
  ctx.router = std::make_shared<const web::Router>(std::move(router));
  co_return;
}

}  // namespace kestrune::core
