// Helpers shared by the settings tests.
#pragma once

#include <string>
#include <string_view>

#include <ostream>

#include "settings/config_value.h"
#include "settings/settings.h"
#include "types/json.h"

namespace kestrune::settings {

// Failing comparisons of whole records print them as YAML.
inline void PrintTo(const Settings& s, std::ostream* os) { *os << "\n" << to_yaml(s); }

}  // namespace kestrune::settings

namespace kestrune::settings::testing {

// A value tree written as JSON (which keeps integers, floats, text and null
// apart the way a YAML file does).
inline ConfigValue tree(std::string_view json) { return from_json(types::parse_json(json)); }

// The text of the ConfigError that `f` throws, or "<no error>".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace kestrune::settings::testing
