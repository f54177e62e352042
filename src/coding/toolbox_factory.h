// The coding tool box of a chat's working directory, as the turn pipeline
// asks for it. The implementation is GovernedToolboxFactory (bridge.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "agent/toolbox.h"
#include "async/awaitable.h"

namespace kestrune::coding {

// Shared by every turn of the server; implementations are thread-safe.
class CodingToolboxFactory {
 public:
  virtual ~CodingToolboxFactory() = default;
  // A new tool box: the factory's base plus the coding tools of
  // `working_dir` (opened, and created and initialised when needed, anew on
  // every call). Throws types::ContextError "open coding workspace at <dir>"
  // or "register coding tool <name>" with the cause.
  virtual asio::awaitable<std::shared_ptr<const agent::Toolbox>> toolbox_for_working_dir(
      std::filesystem::path working_dir) = 0;
  // The fixed workspace whose tools the server's start-up tool box already
  // carries, if any: a chat in that directory needs no tool box of its own.
  virtual std::optional<std::filesystem::path> global_workspace() const = 0;
};

}  // namespace kestrune::coding
