// The display texts of what a callable throws, outermost first; one entry
// "<no failure>" when it returns.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "types/error.h"

namespace kestrune::testing {

template <typename F>
std::vector<std::string> failure_chain(F&& f) {
  try {
    f();
  } catch (...) {
    return types::error_chain(std::current_exception());
  }
  return {"<no failure>"};
}

}  // namespace kestrune::testing
