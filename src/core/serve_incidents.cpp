// Serve step 20 (slot): incidents left in `analyzing` become `open`, those in
// `repairing` become `failed`, with one "incident.reconciled" audit entry
// each through AppState.audit; failures are logged, start-up goes on.
//
// Filled by the incidents capability.
#include "core/serve_steps.h"

namespace kestrune::core {

async::Task<void> reconcile_incidents_step(ServeContext&) { co_return; }

}  // namespace kestrune::core
