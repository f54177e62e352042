// Serve step 8: the owner-authentication gate, then the rule against an
// unauthenticated server on a non-loopback address. A refusal comes right
// after the model backend, before anything else is built or bound.
#include "core/exposure.h"
#include "core/owner_gate.h"
#include "core/serve_steps.h"

namespace kestrune::core {

async::Task<void> owner_auth_step(ServeContext& ctx) {
  ctx.owner_auth = build_owner_auth(ctx.settings);
  check_exposure(ctx.settings.server.host, ctx.owner_auth != nullptr);
  co_return;
}

}  // namespace kestrune::core
