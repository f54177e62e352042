// `kestrune outcomes`: records and reads the outcome telemetry of a running
// server (/v1/outcomes) through the API group routine (api_group.h).
#pragma once

#include <vector>

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "term/console.h"
#include "types/json.h"

namespace kestrune::cli {

// The rows of the summary table: the server's {"summary": {"by_kind":
// {kind: {"sum", "count", "avg"}}}} as one {"kind", "total", "count",
// "avg"} object per kind, in the answer's order; an array answer is taken
// as the rows themselves. Throws types::JsonError for any other shape.
std::vector<types::Json> outcome_summary_rows(const types::Json& answer);

async::Task<void> run_outcomes_command(toplevel::Outcomes outcomes, term::Console& console = term::std_console());

}  // namespace kestrune::cli
