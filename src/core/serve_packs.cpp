// Serve step 18 (slot): activating the agent teams of the enabled skill
// packs (personas and an expert team per pack).
//
// Filled by the skill-pack capability: the per-pack activation with the
// StartupError texts (list personas, create persona, derived lead persona
// missing, list teams, create team) reported as WARN "failed to activate
// pack agent team; skipping".
#include "core/serve_steps.h"

namespace kestrune::core {

async::Task<void> activate_pack_teams_step(ServeContext&) { co_return; }

}  // namespace kestrune::core
