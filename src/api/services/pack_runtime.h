// The pack runtime behind POST /v1/admin/skills/rescan: activates the agent
// teams of every enabled installed pack again (core/pack_runtime.h).
#pragma once

#include <string>
#include <vector>

#include "async/awaitable.h"

namespace kestrune::api {

class PackRuntime {
 public:
  virtual ~PackRuntime() = default;
  // The slugs of the packs activated, in listing order. Throws types::Error
  // whose display text is the failure's own message.
  virtual async::Task<std::vector<std::string>> rescan() = 0;
};

}  // namespace kestrune::api
