// `kestrune tasks`: a client for a task board served under /v1/tasks. This
// system's server has no board; the command prints every result, error or
// not, on standard output and always succeeds.
#pragma once

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "http/client.h"
#include "term/console.h"
#include "types/json.h"

namespace kestrune::cli {

// 2xx: the body as one JSON value ("decode response body" around a
// failure). 404 and 503: the not-wired notice; 422: "validation error: "
// and the body's `detail` string; any other status "server returned HTTP "
// and the status.
async::Task<types::Json> check_tasks_response(http::Response response);

async::Task<void> run_tasks_command(toplevel::Tasks tasks, term::Console& console = term::std_console());

}  // namespace kestrune::cli
