// The per-user configuration directory and the plain local trail of
// maintenance actions kept in it ("audit.log": one line per backup or
// restore, no chain, never read back).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "types/time.h"

namespace kestrune::backup {

// KESTRUNE_CONFIG_DIR as it is (empty allowed), else $HOME/.kestrune, else
// ".kestrune"; a variable that is not valid UTF-8 counts as unset. Resolved
// on every call; never created here.
std::filesystem::path config_dir();

// "<RFC 3339 UTC with +00:00 and 0/3/6/9 fraction digits> <event>\n".
std::string local_audit_line(const types::Timestamp& at, std::string_view event);

// Appends one line to config_dir()/audit.log, creating the directory
// (mode 0700, missing ancestors too) and the file (mode 0600) when missing;
// existing ones keep their modes. Never fails: when the file cannot be
// opened, one warning goes to standard error.
void append_local_audit_log(std::string_view event);

}  // namespace kestrune::backup
