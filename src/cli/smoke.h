// `kestrune smoke`: the bootstrap-time round-trip check of a local
// installation. Proves that the store opens and carries the current schema,
// that it answers a query, and that an audit-chain HMAC can be computed with
// the configured key. Reports progress only through info log events
// (target kestrune_core); prints nothing of its own; writes no data beyond
// what opening and migrating the store does.
#pragma once

#include "async/awaitable.h"
#include "settings/settings.h"

namespace kestrune::cli {

// Throws on the first failing step, with the step's context ("db connect",
// "db migrate", "db select 1", "audit hmac"). The store is released before
// the coroutine ends either way.
async::Task<void> run_smoke_check(settings::Settings settings);

}  // namespace kestrune::cli
