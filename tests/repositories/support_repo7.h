// Former name of store_and_lock_probe.h, kept while older branches land;
// include that header instead.
#pragma once

#include "store_and_lock_probe.h"
