// The owner's administration routes that serve mounts beside the API router,
// each over its own store handle rather than AppState:
//   * provider administration: list, create, update and delete the stored
//     LLM providers, and probe one of them live;
//   * branding: the assistant's display name shown by the web clients.
// Serve adds the owner-authentication route layer when credentials are
// configured; these routers carry no layer of their own.
#pragma once

#include <chrono>
#include <memory>

#include "storage/repositories/app_settings.h"
#include "storage/repositories/providers.h"
#include "types/at_rest.h"
#include "web/router.h"

namespace kestrune::api {

struct ProviderAdminOptions {
  // Resolves the variable a provider names in api_key_env when a probe
  // builds its router (serve: the process environment).
  types::EnvLookup env;
  // How long one model of a probe may take to open its reply.
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(20);
};

// GET/POST /v1/admin/providers, PUT/DELETE /v1/admin/providers/{id},
// POST /v1/admin/providers/{id}/probe. Responses never hold an API key.
web::Router provider_admin_router(std::shared_ptr<storage::LlmProviderRepository> providers,
                                  ProviderAdminOptions options);

// GET/PUT /v1/branding over the "branding" app setting.
web::Router branding_router(std::shared_ptr<storage::AppSettingsRepository> settings);

// The most Unicode scalar values an assistant name may hold.
inline constexpr size_t kMaxAssistantNameChars = 64;

}  // namespace kestrune::api
