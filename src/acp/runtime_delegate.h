// The AcpDelegate of `kestrune acp`: each prompt is one turn of the agent
// runtime over the session's conversation so far.
//
//   auto delegate = acp::create_acp_runtime_delegate(config);
//
// Histories are kept per session for the life of the process as immutable
// snapshots: a completed (or cancelled) turn stores its whole transcript, a
// failed turn leaves the history as it was. Agent events become updates:
// text deltas agent_message_chunk, started calls tool_call (kind from the
// tool's name), finished calls tool_call_update (completed / failed with the
// error or output text), errors a "⚠ " chunk. Failures of the run answer
// end_turn after a "⚠ agent run failed: …" chunk.
#pragma once

#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acp/server.h"
#include "agent/config.h"
#include "types/message.h"

namespace kestrune::acp {

// read for grep, list_dir, git_diff, read_file, git_status; edit for
// edit_file; execute for git_add, git_push, git_commit, git_branch,
// run_command, execute_python; other for anything else.
ToolKind tool_kind_for_tool(std::string_view name);

// Builds the gate of one prompt turn (a turn's tool calls may ask the
// editor's user through `client`); null keeps the configuration's gate.
using AcpTurnGateFactory = std::function<std::shared_ptr<agent::HotlGate>(
    const std::string& session_id, std::shared_ptr<AcpClient> client, async::CancellationToken cancel)>;

class AcpRuntimeDelegate final : public AcpDelegate {
 public:
  explicit AcpRuntimeDelegate(agent::AgentConfig config, AcpTurnGateFactory turn_gate = nullptr);

  void attach_client(std::shared_ptr<AcpClient> client) override;

  asio::awaitable<PromptStopReason> prompt(std::string session_id, std::string prompt_text, UpdateSender updates,
                                           async::CancellationToken cancel) override;

  // The stored conversation of a session (empty when none).
  std::vector<types::Message> history(const std::string& session_id) const;

 private:
  using History = std::shared_ptr<const std::vector<types::Message>>;
  agent::AgentConfig config_;
  AcpTurnGateFactory turn_gate_;
  mutable std::mutex mu_;
  std::shared_ptr<AcpClient> client_;
  std::unordered_map<std::string, History> histories_;
};

std::shared_ptr<AcpRuntimeDelegate> create_acp_runtime_delegate(agent::AgentConfig config,
                                                                AcpTurnGateFactory turn_gate = nullptr);

}  // namespace kestrune::acp
