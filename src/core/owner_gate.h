// The owner-authentication gate of the server: built once from the auth
// settings; it guards the /v1 API (through AppState) and the provider and
// branding routes serve adds itself.
#pragma once

#include <memory>

#include "settings/settings.h"
#include "web/auth.h"
#include "web/router.h"

namespace kestrune::core {

// Credentials configured (AuthSettings::configured: neither value empty or
// only white space): the BasicOwnerAuth over the values as given, untrimmed,
// with INFO "serve: owner auth gate enabled (HTTP Basic)" and the field
// `username` (never the password). Otherwise nothing, with the WARN that the
// gate is DISABLED; the exposure rule then refuses a non-loopback bind.
std::shared_ptr<web::OwnerAuth> build_owner_auth(const settings::Settings& settings);

}  // namespace kestrune::core
