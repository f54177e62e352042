// A fixed environment for code that takes a types::EnvLookup.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "types/env.h"

namespace kestrune::testing {

inline types::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kestrune::testing
