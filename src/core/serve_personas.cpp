// Serve step 17 (slot): seeding the expert personas on the assembled state.
//
// Filled by the personas capability: seed_expert_personas over ctx.pool and
// AppState.personas (count by name, archived included; create the missing
// ones; WARN "expert persona seed failed (skipping)" per failure, with
// StartupError::create_persona; INFO "serve: seeded {} expert persona(s)").
#include "core/serve_steps.h"

namespace kestrune::core {

async::Task<void> seed_personas_step(ServeContext&) { co_return; }

}  // namespace kestrune::core
