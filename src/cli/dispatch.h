// The asynchronous main: parse the command line, extract the typed command,
// install logging, load settings where the dispatcher does, and run the
// chosen subcommand's arm.
#pragma once

#include <string>
#include <vector>

#include "cli/command_values.h"
#include "cli/parser.h"

namespace kestrune::cli {

// Runs the whole command line. Help, version and usage errors are printed
// here and give their status (0 or 2) before logging is installed; help or
// version text that standard output cannot take is thrown as "write to
// standard output: {reason} (os error {n})" (status 1). An arm's
// success gives 0 (or the status the arm asks for); an arm's error is thrown
// for the entry to print (status 1).
int run_async_main(const std::vector<std::string>& argv, const EnvLookup& env = process_environment());

// Runs one typed command; the dispatch over the subcommands in the tree's
// order. Throws the arm's error.
int dispatch(Cli cli);

// Installs the process-wide logger once: the standard mode (filter from
// SPDLOG_LEVEL, errors only when unset) or the `acp` mode (info and above,
// the variable ignored). Stops the process if a logger is already installed.
void install_logging(bool acp_mode);

}  // namespace kestrune::cli
