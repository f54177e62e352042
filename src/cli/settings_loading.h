// How the dispatcher obtains `Settings` for the commands that need them.
//
// Without a path no file is read at all (not even one in the home
// directory): the built-in defaults overlaid with the KESTRUNE_ variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace kestrune::cli {

// For serve, smoke and acp (the caller adds "load settings for <command>").
// With a path: "loading <path>" around "config: <reason>"; without one:
// "config(env): <reason>".
settings::Settings resolve_settings(const std::optional<std::string>& config_path);

// For doctor and code: one message without causes, "load config: <reason>"
// with a path, "load env config: <reason>" without one.
settings::Settings load_cli_settings(const std::optional<std::string>& config_path);

// The variable's value when it is set and not empty (unchanged, not
// trimmed); nullopt otherwise.
std::optional<std::string> read_nonempty_env(std::string_view name);

}  // namespace kestrune::cli
