// Writing a JSON value as one YAML document (libyaml's emitter), for output
// meant for people and YAML readers: block style, strings double-quoted so
// no reader resolves them as another type, numbers, booleans and null plain,
// empty collections as [] and {}. The text ends with a line break.
#pragma once

#include <string>

#include "types/json.h"

namespace kestrune::types {

// Throws types::Error when the emitter fails.
std::string to_yaml_document(const Json& value);

}  // namespace kestrune::types
