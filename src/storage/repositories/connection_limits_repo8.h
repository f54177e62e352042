// Per-connection SQLite limits that the store's connections do not set.
//
// The Debian build of SQLite allows 250,000 parameters per statement, far
// above the 32,766 that SQLite documents and that the repositories' batch
// sizes are planned against. A job that depends on the documented ceiling
// lowers its connection's limit first; the limit stays with the connection,
// which only ever tightens it for later jobs.
#pragma once

#include "storage/connection.h"

namespace kestrune::storage {

// Sets the connection's limit of parameters per statement (statements
// prepared afterwards with more fail with "too many SQL variables") and
// returns the limit in force before. Runs inside a job, on its connection.
int limit_sql_variables(Connection& conn, int max_variables);

}  // namespace kestrune::storage
