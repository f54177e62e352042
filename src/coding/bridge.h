// The coding bridge: coding tool boxes for the server (and any other host of
// an agent), with the human-on-the-loop gate and the audit chain as the
// governed layer's hooks.
//
//   agent::Toolbox tools = co_await register_coding_tools(dir, sink, egress, exec);
//
// Every tool box holds one CodingMcpClient over a GovernedWorkspace whose
// gate is a HotlCodingGate over a new AllowAllGate (the agent loop's own gate
// is the check of a model's call, under "tool_call.<tool>") and whose audit
// is a SqliteCodingAudit over the given sink. Nothing here reads the
// environment or logs a failure of its own: callers decide what a failure
// means.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/hotl_gate.h"
#include "agent/toolbox.h"
#include "async/awaitable.h"
#include "audit/sqlite_sink.h"
#include "coding/execution.h"
#include "coding/governed.h"
#include "coding/toolbox_factory.h"

namespace kestrune::coding {

// A CodingGate answered by a human-on-the-loop gate's scope check (amount
// 1.0). A suspension cannot wait for an operator here: it is logged (WARN
// "coding gate received Suspend outside the loop; denying (no approver in
// context)" under kestrune_core::coding_bridge, fields scope and
// escalation_id), its waiter dropped unanswered, and the answer is a denial
// "requires interactive approval not available in this context".
class HotlCodingGate final : public CodingGate {
 public:
  explicit HotlCodingGate(std::shared_ptr<agent::HotlGate> gate);
  asio::awaitable<std::optional<std::string>> check(std::string scope) override;

 private:
  std::shared_ptr<agent::HotlGate> gate_;
};

// A CodingAudit writing one chain entry per record: actor "agent", the
// action, resource "workspace:<id>", details {"scope", "checkpoint" (or
// null), "summary"}. A failed append is logged (WARN "coding audit append
// failed; continuing (operation already applied)" under
// kestrune_core::coding_bridge, fields action, workspace, err) and goes no
// further.
class SqliteCodingAudit final : public CodingAudit {
 public:
  explicit SqliteCodingAudit(std::shared_ptr<const audit::SqliteAuditSink> sink);
  asio::awaitable<void> record(std::string action, std::string workspace_id, std::string scope, std::string summary,
                               std::optional<std::string> checkpoint) override;

 private:
  std::shared_ptr<const audit::SqliteAuditSink> sink_;
};

// The entry SqliteCodingAudit appends (ts: now).
audit::AuditEntry coding_audit_entry(std::string action, const std::string& workspace_id, std::string scope,
                                     std::string summary, std::optional<std::string> checkpoint);

// A new tool box holding the catalogue's tools (per the switches) of the
// workspace opened at `dir`, all served by one CodingMcpClient. Throws
// types::ContextError "open coding workspace at <dir>" caused by the
// CodingError.
asio::awaitable<agent::Toolbox> register_coding_tools(std::filesystem::path dir,
                                                      std::shared_ptr<const audit::SqliteAuditSink> sink,
                                                      bool allow_egress, bool allow_exec);

// The same, starting from a copy of `base` (entries copied, clients
// shared) and with the given execution limits. Also throws
// types::ContextError "register coding tool <name>" caused by
// agent::ToolboxError when `base` holds a catalogue name; `base` is never
// changed.
asio::awaitable<agent::Toolbox> coding_toolbox(std::filesystem::path dir,
                                               std::shared_ptr<const audit::SqliteAuditSink> sink, bool allow_egress,
                                               bool allow_exec, agent::Toolbox base, ExecutionLimits limits);

class GovernedToolboxFactory final : public CodingToolboxFactory {
 public:
  GovernedToolboxFactory(std::optional<std::filesystem::path> global_workspace,
                         std::shared_ptr<const audit::SqliteAuditSink> sink, agent::Toolbox base, bool allow_egress,
                         bool allow_exec, ExecutionLimits limits);

  asio::awaitable<std::shared_ptr<const agent::Toolbox>> toolbox_for_working_dir(
      std::filesystem::path working_dir) override;
  std::optional<std::filesystem::path> global_workspace() const override { return global_workspace_; }

 private:
  std::optional<std::filesystem::path> global_workspace_;
  std::shared_ptr<const audit::SqliteAuditSink> sink_;
  agent::Toolbox base_;
  bool allow_egress_;
  bool allow_exec_;
  ExecutionLimits limits_;
};

}  // namespace kestrune::coding
