// Instants for the scheduler tests, written as civil UTC dates and times.
#pragma once

#include <cstdint>

#include "types/time.h"

namespace kestrune::scheduler::testing {

inline types::Timestamp at(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
                           uint32_t ns = 0) {
  return *types::Timestamp::from_civil(y, mo, d, h, mi, s, ns);
}

}  // namespace kestrune::scheduler::testing
