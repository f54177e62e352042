// `kestrune remote`: the remote command group against a running server
// (remote/remote_group.h), through the owner's client built from --server.
#pragma once

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "term/console.h"

namespace kestrune::cli {

async::Task<void> run_remote_command(toplevel::Remote remote, term::Console& console = term::std_console());

}  // namespace kestrune::cli
