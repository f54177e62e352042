// `kestrune skills`: the skill-pack catalogue, installed packs and skill
// proposals of a running server (/v1/skills), one request per subcommand
// through the owner's client with the base URL kept as given.
#pragma once

#include <vector>

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "term/console.h"
#include "types/json.h"

namespace kestrune::cli {

// The catalogue's packs: the `packs` array of the route's
// {"version", "packs"} object, or a bare array as it is. Throws
// types::JsonError for any other shape.
std::vector<types::Json> catalog_packs(types::Json answer);

async::Task<void> run_skills_command(toplevel::Skills skills, term::Console& console = term::std_console());

}  // namespace kestrune::cli
