// Loading `Settings` from its layers.
//
//   load_settings       built-in defaults, then the environment;
//   load_settings_file  a YAML file (which must exist), then the environment.
//
// Every section and key is optional: what no layer sets keeps its default.
// The file is read as UTF-8: a leading byte-order mark is dropped and bytes
// that are not UTF-8 read as U+FFFD.
//
// The environment layer takes every variable whose name starts with
// "KESTRUNE_" in any letter case, lower-cases the rest of the name and splits
// it at each "__" into a key path (KESTRUNE_AGENT__HOTL__EXPIRY__TOOL_CALL is
// agent.hotl.expiry.tool_call). Values stay text and are converted when the
// section is read. Variables that name no section (KESTRUNE_AT_REST_KEY) pass
// through and are ignored.
//
// Both operations throw ConfigError whose text carries no prefix of its own;
// callers add their context ("load config: "). Neither prints nor logs. They
// keep no state and may run on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "settings/config_value.h"
#include "settings/settings.h"

namespace kestrune::settings {

// Environment variables by name. The overloads without one read the process
// environment at the time of the call.
using Environment = std::map<std::string, std::string>;

Environment process_environment();

Settings load_settings();
Settings load_settings(const Environment& env);

// `path` is used as given: no "~" expansion; a relative path is taken from
// the current directory. A path that names no regular file is retried with
// ".yaml" and then ".yml" appended; a file that exists must end in ".yaml"
// or ".yml".
Settings load_settings_file(std::string_view path);
Settings load_settings_file(std::string_view path, const Environment& env);

// The environment layer as a value tree (for the loaders and their tests).
ConfigValue environment_layer(const Environment& env);

}  // namespace kestrune::settings
