#pragma once

namespace kestrune::types {
inline constexpr const char* kVersion = "1.35.0";
}  // namespace kestrune::types
