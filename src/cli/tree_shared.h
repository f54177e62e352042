// Options that several command groups declare alike.
#pragma once

#include "cli/command_tree.h"

namespace kestrune::cli::shared {

inline constexpr const char* kDefaultApiBase = "http://localhost:7600";

// `--api-base` of the client groups that read KESTRUNE_API_BASE.
inline Arg api_base_option() {
  return Arg::option("api_base")
      .default_value(kDefaultApiBase)
      .env("KESTRUNE_API_BASE")
      .help("Base URL of the `kestrune-api` server");
}

// `--output` of the client groups: free text at the parser; the commands
// print tables for "table" and structured output for "json" and "yaml".
inline Arg output_option() { return Arg::option("output").default_value("table").help("Output format"); }

// `--server` of `remote` and `loop`: a default and no environment variable.
inline Arg server_option() {
  return Arg::option("server")
      .default_value(kDefaultApiBase)
      .help("Base URL of the API server, e.g. `http://localhost:7600`");
}

}  // namespace kestrune::cli::shared

namespace kestrune::cli {

// Append the subcommands below `hotl` (after its two options) and below
// `tasks` (after its global --api-base); the caller then marks the node
// subcommand-required and sets its about.
Command augment_hotl_subcommands(Command hotl);
Command augment_tasks_subcommands(Command tasks);

}  // namespace kestrune::cli
