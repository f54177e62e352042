// The loop-control tools of one loop tick: loop_done, loop_pause and (for a
// dynamically paced loop) loop_next_tick. A call only records the agent's
// intent in the tick's LoopToolState; the loop driver reads it once the
// turn has finished cleanly (api/services/loops.h).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/tool_source.h"

namespace kestrune::api {

struct LoopToolIntent {
  enum class Kind { Done, Pause };
  std::string reason;
  Kind kind = Kind::Done;
  bool operator==(const LoopToolIntent&) const = default;
};

// The per-tick slot shared by the tool source and the driver.
class LoopToolState {
 public:
  struct Snapshot {
    std::optional<LoopToolIntent> intent;
    std::optional<double> next_tick_delay;
  };

  // The first loop_done wins; loop_done replaces an earlier pause; a pause
  // never replaces anything.
  void record_intent(LoopToolIntent intent);
  // The latest request wins.
  void request_next_tick(double seconds);
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  Snapshot s_;
};

// loop_done, loop_pause, then loop_next_tick when `dynamic`.
std::vector<agent::ToolDescriptor> loop_tool_specs(bool dynamic);

// Serves the three tools over one state.
class LoopToolSource final : public agent::McpClient {
 public:
  explicit LoopToolSource(std::shared_ptr<LoopToolState> state) : state_(std::move(state)) {}
  asio::awaitable<agent::ToolSourceIdentity> connect() override;
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override;
  asio::awaitable<agent::CallToolResult> call_tool(std::string name, types::Json arguments) override;
  asio::awaitable<void> shutdown() override;

  // The answer of one call (what call_tool returns), without the coroutine.
  agent::CallToolResult call(const std::string& name, const types::Json& arguments);

 private:
  std::shared_ptr<LoopToolState> state_;
};

}  // namespace kestrune::api
