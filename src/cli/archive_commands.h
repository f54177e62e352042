// The `backup` and `restore` arms: values from the command line into the
// backup module, and the one line each prints on success.
#pragma once

#include "cli/group_values.h"

namespace kestrune::cli {

int run_backup_command(const toplevel::Backup& values);
int run_restore_command(const toplevel::Restore& values);

}  // namespace kestrune::cli
