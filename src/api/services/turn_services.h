// The services a chat turn consults when the server has them: the coding
// tool box of a session's working directory (and, from personas/personas.h,
// the persona and the team attached to a session). Each is an optional
// AppState handle; a turn without one leaves its step out. Implementations
// are shared and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/toolbox.h"
#include "async/awaitable.h"
#include "coding/toolbox_factory.h"

namespace kestrune::api {

// Builds the governed coding tools of a chat's working directory
// (coding/toolbox_factory.h).
using CodingToolboxFactory = coding::CodingToolboxFactory;

// What a loop tick brings to its turn: the loop, and whether it paces itself
// (the turn then also offers loop_next_tick).
struct LoopTickContext {
  std::array<uint8_t, 16> loop_id{};
  bool dynamic_pacing = false;
};

}  // namespace kestrune::api
