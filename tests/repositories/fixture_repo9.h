// Former name of store_and_races.h, kept while older branches land; include
// that header and use storage::testing::races instead.
#pragma once

#include "store_and_races.h"

namespace kestrune::storage::testing {
namespace repo9 = races;
}  // namespace kestrune::storage::testing
