// Former name of store_and_log_capture.h, kept while older branches land;
// include that header and use storage::testing::log_capture instead.
#pragma once

#include "store_and_log_capture.h"

namespace kestrune::storage {
namespace testing_repo8 = testing::log_capture;
}  // namespace kestrune::storage
