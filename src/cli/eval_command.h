// `kestrune eval run`: one evaluation suite graded on this machine against
// the scripted mock model; no settings, store or server are used.
//
// The suite directory is --cases-dir, else eval/<SUITE> under the working
// directory. With --out the report is written there first (pretty JSON);
// then the text summary is printed. Returns the exit status: 1 when a case
// failed, else 0. Errors (the dispatcher prints the chain and exits 1):
//   "load suite {} from {}"  over the loader's error
//   "run eval suite"         over the runner's error
//   "write report to {}"     over the writer's error (nothing is printed)
#pragma once

#include "async/awaitable.h"
#include "cli/group_values.h"

namespace kestrune::cli {

async::Task<int> run_eval_command(EvalCommand command);

}  // namespace kestrune::cli
