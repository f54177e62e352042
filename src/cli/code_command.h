// `kestrune code`: the governed coding operations on a git work tree from
// the terminal. Each run opens the local store (applying migrations), resolves the
// audit signing key, then opens the workspace and performs one operation;
// every change is checkpointed and written into the store's audit chain by
// the governed layer itself.
#pragma once

#include <filesystem>
#include <string>

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "coding/governed.h"
#include "settings/settings.h"
#include "types/env.h"

namespace kestrune::cli {

// In order: the store of the database section ("open SQLite store"), the key
// (resolve_audit_signing_key's own error), a sink over the pool signing with
// it (redaction off), then the work tree ("open coding workspace"; created
// and initialised when needed). A refused key leaves `workspace` untouched.
// Gate: an allow-all gate (the owner is at the keyboard); audit: the sink.
async::Task<coding::GovernedWorkspace> open_code_workspace(const settings::Settings& settings,
                                                           std::filesystem::path workspace,
                                                           const types::EnvLookup& env = types::process_env());

// Performs `command` on `governed` and returns what the command prints
// (each line ended by LF). Errors are wrapped under the operation's context
// ("governed edit_file", ...), git_status's without one.
async::Task<std::string> run_code_operation(const coding::GovernedWorkspace& governed, CodeCommand command);

async::Task<void> run_code_command(toplevel::Code code, settings::Settings settings);

}  // namespace kestrune::cli
