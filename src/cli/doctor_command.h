// `kestrune doctor`: the self-check of a local install, without starting
// the server. Five checks in a fixed order, one report row each (two
// "providers" rows when the at-rest key is malformed): the store (opened
// read-only, never created or migrated) and its pending migrations, the
// default provider and its key, a local Ollama default's server and model,
// the serve port, and the bind/auth rule of `serve`. At most two HTTP
// requests (2 s each); nothing is changed.
#pragma once

#include <string>
#include <vector>

#include "async/awaitable.h"
#include "settings/settings.h"
#include "storage/repositories/providers.h"
#include "term/command_support.h"
#include "types/env.h"

namespace kestrune::cli {

// The first default_for model, else the first model, else "".
std::string ollama_model_to_check(const storage::LlmProviderRecord& provider);

// Never fails: every problem becomes a row.
async::Task<std::vector<term::DoctorCheck>> run_doctor(settings::Settings settings,
                                                       types::EnvLookup env = types::process_env());

// One line per row: symbol ("✓", "!", "✗"), the name padded to 12, the
// detail.
std::string render_doctor_report(const std::vector<term::DoctorCheck>& checks);

// The command: the report in one write; status 1 when a row failed.
async::Task<int> run_doctor_command(settings::Settings settings);

}  // namespace kestrune::cli
