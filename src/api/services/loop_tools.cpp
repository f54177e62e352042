/*
 * Defines the loop-control tools that an agent can call during one loop tick. A call only records
 * intent and never acts on the loop: loop_done and loop_pause store an intent in the shared
 * LoopToolState, and loop_next_tick stores a requested delay there. The driver in loops.cpp reads
 * the state once the turn has finished. The tool descriptors are built from fixed JSON schema
 * strings.
 */
#include "api/services/loop_tools.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "types/utf8.h"

namespace kestrune::api {

namespace {

// Texts returned to the agent for a successful loop_done or loop_pause call. Neither text depends
// on whether the intent was actually stored.
constexpr const char* kLoopDoneText = "Loop marked done — this is the final tick.";
constexpr const char* kLoopPauseText = "Loop paused — ticking stops until an operator resumes or cancels it.";

agent::ToolDescriptor loop_tool_descriptor(const char* name, const char* description, const char* schema) {
  return agent::ToolDescriptor{name, std::string(description), types::parse_json(schema), true};
}

// Truncated toward zero, saturating at the range of int64.
int64_t loop_whole_seconds(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

// The guard admits a new intent when nothing is stored yet, or when a Done arrives over a stored
// Pause. Examples: pause then done keeps the done; done then pause keeps the done; two dones keep
// the first one's reason.
void LoopToolState::record_intent(LoopToolIntent intent) {
  std::lock_guard lk(mu_);
  if (!s_.intent || (intent.kind == LoopToolIntent::Kind::Done && s_.intent->kind == LoopToolIntent::Kind::Pause)) {
    s_.intent = std::move(intent);
  }
}

void LoopToolState::request_next_tick(double seconds) {
  std::lock_guard lk(mu_);
  // The raw value is stored unclamped and may be negative or non-finite; next_tick_delay_secs in
  // loops.cpp handles those values.
  s_.next_tick_delay = seconds;
}

// Returns a copy taken under the lock, so the driver's view cannot change afterwards.
LoopToolState::Snapshot LoopToolState::snapshot() const {
  std::lock_guard lk(mu_);
  return s_;
}

std::vector<agent::ToolDescriptor> loop_tool_specs(bool dynamic) {
  std::vector<agent::ToolDescriptor> out;
  out.push_back(loop_tool_descriptor(
      "loop_done",
      "End this recurring loop because its goal has been met. Call this when the thing the loop was watching for has "
      "happened (e.g. the CI run finished, the rollout is healthy). `reason` is a short summary shown to the operator. "
      "After calling it, write your final summary message; no further ticks run.",
      R"({"type":"object","properties":{"reason":{"type":"string","description":"Short summary of why the loop is done."}},"required":["reason"]})"));
  out.push_back(loop_tool_descriptor(
      "loop_pause",
      "Pause this recurring loop without marking it done — ticking stops but the loop is kept so an operator can "
      "resume it. Use when you cannot make progress right now (e.g. waiting on a human, a transient outage). `reason` "
      "is shown to the operator.",
      R"({"type":"object","properties":{"reason":{"type":"string","description":"Short summary of why the loop is paused."}},"required":["reason"]})"));
  if (dynamic) {
    out.push_back(loop_tool_descriptor(
        "loop_next_tick",
        "Choose when this loop should next run. Call with `delay_seconds` to set the wait before the next tick — e.g. "
        "poll faster as a deploy nears completion, or back off when nothing is changing. The value is clamped to the "
        "loop's configured min/max bounds. If you don't call it, the loop falls back to its default interval.",
        R"({"type":"object","properties":{"delay_seconds":{"type":"number","description":"Seconds to wait before the next tick."},"reason":{"type":"string","description":"Optional: why this cadence."}},"required":["delay_seconds"]})"));
  }
  return out;
}

// Serves all three tools whatever the loop's pacing. A missing or non-string reason becomes an
// empty reason, and surrounding Unicode white space is trimmed from a string reason.
agent::CallToolResult LoopToolSource::call(const std::string& name, const types::Json& arguments) {
  if (name == "loop_done" || name == "loop_pause") {
    std::string reason;
    if (arguments.is_object()) {
      auto it = arguments.find("reason");
      if (it != arguments.end() && it->is_string()) {
        reason = std::string(types::trim_unicode_white_space(it->get_ref<const std::string&>()));
      }
    }
    const bool done = name == "loop_done";
    state_->record_intent({std::move(reason), done ? LoopToolIntent::Kind::Done : LoopToolIntent::Kind::Pause});
    return {done ? kLoopDoneText : kLoopPauseText, {}, false};
  }
  // Only a JSON number is accepted. The reply shows the truncated seconds, for example "~42s" for
  // 42.9.
  if (name == "loop_next_tick") {
    if (arguments.is_object()) {
      auto it = arguments.find("delay_seconds");
      if (it != arguments.end() && it->is_number()) {
        double seconds = it->get<double>();
        state_->request_next_tick(seconds);
        return {"Next tick requested in ~" + std::to_string(loop_whole_seconds(seconds)) +
                    "s (will be clamped to the loop's bounds).",
                {},
                false};
      }
    }
    // A non-object argument, or one lacking a numeric delay_seconds, is answered with the flag
    // set, the same way as an unknown tool name.
    return {"loop_next_tick requires a numeric `delay_seconds`", {}, true};
  }
  return {"unknown loop tool: " + name, {}, true};
}

asio::awaitable<agent::ToolSourceIdentity> LoopToolSource::connect() {
  co_return agent::ToolSourceIdentity{"kestrune-loop", "1"};
}

// Lists loop_next_tick unconditionally, because loop_tool_specs is called with true.
asio::awaitable<std::vector<agent::ToolDescriptor>> LoopToolSource::list_tools() { co_return loop_tool_specs(true); }

asio::awaitable<agent::CallToolResult> LoopToolSource::call_tool(std::string name, types::Json arguments) {
  co_return call(name, arguments);
}

asio::awaitable<void> LoopToolSource::shutdown() { co_return; }

}  // namespace kestrune::api
