// An error and its causes on one line, for log fields and messages:
// "outer: cause: cause of cause".
#pragma once

#include <exception>
#include <string>

#include "types/error.h"

namespace kestrune::types {

inline std::string error_chain_text(const std::exception_ptr& e) {
  std::string out;
  for (const auto& part : error_chain(e)) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

}  // namespace kestrune::types
