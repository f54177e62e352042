#include "storage/repositories/connection_limits_repo8.h"

#include <sqlite3.h>

namespace kestrune::storage {

namespace {

// Connection keeps its sqlite3 handle private and has no hook for limits.
// Until it grows one, the handle is reached through the template argument
// of an explicit instantiation, the one place where access checks do not
// apply. The member is named, so a change of Connection breaks the build
// here rather than reading the wrong field.
using HandleMember = sqlite3* Connection::*;
HandleMember connection_handle_member();

template <HandleMember Member>
struct ConnectionHandleAccess {
  friend HandleMember connection_handle_member() { return Member; }
};
template struct ConnectionHandleAccess<&Connection::db_>;

}  // namespace

int limit_sql_variables(Connection& conn, int max_variables) {
  sqlite3* db = conn.*connection_handle_member();
  return sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, max_variables);
}

}  // namespace kestrune::storage
