/*
 * Builds the owner auth gate from the settings and logs whether it is on.
 */
#include "core/owner_gate.h"

#include "log/log.h"

namespace kestrune::core {

std::shared_ptr<web::OwnerAuth> build_owner_auth(const settings::Settings& settings) {
  const auto& auth = settings.auth;
  if (!auth.configured()) {
    log::warn("kestrune_core",
              "serve: owner auth gate DISABLED (no username/password configured) — bind to localhost or set "
              "auth.username + auth.password before exposing on a URL");
    // A null pointer means no gate, and callers must treat it that way.
    return nullptr;
  }
  log::info("kestrune_core", "serve: owner auth gate enabled (HTTP Basic)", {{"username", auth.username}});
  // The password goes to BasicOwnerAuth, but only the username is logged.
  return std::make_shared<web::BasicOwnerAuth>(auth.username, auth.password);
}

}  // namespace kestrune::core
