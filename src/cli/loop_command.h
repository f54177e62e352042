// `kestrune loop`: the recurring loops of a running server (/v1/loops)
// through the owner's client built from --server; no health check.
#pragma once

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "term/console.h"

namespace kestrune::cli {

async::Task<void> run_loop_command(toplevel::Loop loop, term::Console& console = term::std_console());

}  // namespace kestrune::cli
