// Serve step 19 (slot): the loop controller over a copy of the state taken
// now (its `loops` still empty), the replay of stored active loops (a
// failed listing logged at ERROR, start-up goes on), then the controller
// into AppState.loops.
//
// Filled by the loops capability. Write the controller straight into
// ctx.state->loops: the state is assembled by now.
#include "core/serve_steps.h"

namespace kestrune::core {

async::Task<void> replay_loops_step(ServeContext&) { co_return; }

}  // namespace kestrune::core
