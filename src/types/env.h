// Reading the process environment through a seam tests can replace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::types {

// Reads an environment variable: its bytes, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup over this process's own environment (getenv at each call).
EnvLookup process_env();

}  // namespace kestrune::types
