// `kestrune audit`: the compliance bundle of a running server's audit log
// (POST /v1/audit/exports), written to a file (`export`) or as an evidence
// folder with its Markdown transcript (`bundle`). The server verifies the
// chain; the client checks no HMAC.
#pragma once

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "term/console.h"

namespace kestrune::cli {

async::Task<void> run_audit_command(toplevel::Audit audit, term::Console& console = term::std_console());

}  // namespace kestrune::cli
