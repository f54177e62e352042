// Two built-in tools that let an owner see the difference between execute
// and consult turns without any tool server: demo_read_note reads a note
// kept in memory, demo_write_note (a write tool) replaces it. The server
// adds them when KESTRUNE_DEMO_TOOLS is on. The tools do not know the turn's
// mode: the descriptor's changes_state flag is what consult turns look at.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_source.h"
#include "agent/toolbox.h"

namespace kestrune::core {

inline constexpr std::string_view kDemoReadNoteTool = "demo_read_note";
inline constexpr std::string_view kDemoWriteNoteTool = "demo_write_note";

// The tool source behind both tools: one note, shared by every turn of the
// process and lost when it ends. Calls complete at once; a read sees the
// whole old or the whole new text; the last write wins.
class DemoNoteTools final : public agent::McpClient {
 public:
  static constexpr std::string_view kServerName = "kestrune-demo";
  static constexpr std::string_view kServerVersion = "1";
  // The note of a fresh process (108 bytes).
  static const std::string kInitialNote;

  // Both descriptors, freshly built, read tool first.
  static std::vector<agent::ToolDescriptor> descriptors();

  asio::awaitable<agent::ToolSourceIdentity> connect() override;
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override;
  // Never throws: every problem is an error result.
  asio::awaitable<agent::CallToolResult> call_tool(std::string name, types::Json arguments) override;
  asio::awaitable<void> shutdown() override;

  // The same work without a coroutine.
  agent::CallToolResult call(std::string_view name, const types::Json& arguments);

 private:
  std::mutex mu_;
  std::string note_ = kInitialNote;  // guarded by mu_
};

// A copy of `boot` with both tools registered (an entry of the same name is
// replaced), served by one new DemoNoteTools.
agent::Toolbox with_demo_tools(const agent::Toolbox& boot);

}  // namespace kestrune::core
