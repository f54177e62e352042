// CodingMcpClient: the tool source of the governed coding tools, one per
// governed workspace, shared by every toolbox entry of its tools.
//
//   auto client = std::make_shared<CodingMcpClient>(governed, allow_egress, allow_exec);
//   CallToolResult r = co_await client->call_tool("edit_file", args);
//
// call_tool never throws (but for cancellation): every failure comes back in
// band, is_error set and the text being the error's display ("missing
// required string argument `path`", "unsafe path ../x: ...", "denied by
// policy: ..."). A command that exits non-zero or runs out of time, a grep
// without matches, an empty directory and a clean tree are not failures.
// The read tools (read_file, list_dir, grep, git_status) run here; the
// changing tools go through the governed workspace, the execution tools
// through execution.h. The two switches shape only list_tools.
#pragma once

#include <string>
#include <vector>

#include "agent/tool_source.h"
#include "coding/execution.h"
#include "coding/governed.h"

namespace kestrune::coding {

class CodingMcpClient final : public agent::McpClient {
 public:
  CodingMcpClient(GovernedWorkspace governed, bool allow_egress, bool allow_exec, ExecutionLimits limits = {});

  // "kestrune-coding" and the program's version.
  asio::awaitable<agent::ToolSourceIdentity> connect() override;
  // coding_tool_specs(allow_egress, allow_exec).
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override;
  asio::awaitable<agent::CallToolResult> call_tool(std::string name, types::Json arguments) override;
  asio::awaitable<void> shutdown() override;

  const GovernedWorkspace& governed() const noexcept { return governed_; }
  bool allow_egress() const noexcept { return allow_egress_; }
  bool allow_exec() const noexcept { return allow_exec_; }

 private:
  asio::awaitable<std::string> dispatch(std::string name, types::Json args) const;
  asio::awaitable<std::string> read_file(types::Json args) const;
  asio::awaitable<std::string> list_dir(types::Json args) const;
  asio::awaitable<std::string> grep(types::Json args) const;

  GovernedWorkspace governed_;
  bool allow_egress_;
  bool allow_exec_;
  ExecutionLimits limits_;
};

// The listing of list_dir: the entries of `dir` but "." and "..", names
// lossily decoded, "/" after a directory (the entry's own type, links not
// followed), sorted byte-wise. Throws Io at `dir`. Blocking.
std::vector<std::string> directory_listing(const std::filesystem::path& dir);

}  // namespace kestrune::coding
