// The configuration file's YAML text as a value tree.
#pragma once

#include <string_view>

#include "settings/config_value.h"

namespace kestrune::settings {

// Reads one YAML document into a ConfigValue whose nodes carry `origin`.
// Plain scalars resolve by the YAML 1.2 core schema (null, booleans,
// integers, floats, else text); quoted and block scalars are text; local
// tags are ignored. Keys are taken as written and keep their letter case; a
// key repeated within one mapping fails.
// A text with no document gives null.
//
// Throws ConfigError (FileRead) with the YAML reader's message (and position)
// followed by " in <origin>" for a syntax error, and "Got <n> YAML documents, expected 1
// in <origin>" for a text with more than one document.
ConfigValue parse_yaml_config(std::string_view text, const Origin& origin);

}  // namespace kestrune::settings
