/*
 * Connects the coding workspace layer to the agent runtime. It opens a workspace and wraps it in a
 * GovernedWorkspace whose gate and audit hooks are HotlCodingGate and SqliteCodingAudit. It then
 * registers the catalogue's coding tools into a tool box, all backed by one CodingMcpClient.
 * register_coding_tools starts from an empty box with default limits, while GovernedToolboxFactory
 * copies its stored base box and limits for each working directory, so each call yields an
 * independent box. Gate decisions become an optional denial reason, and audit failures are logged
 * rather than thrown.
 */
#include "coding/bridge.h"

#include "agent/gates.h"
#include "async/cancellation.h"
#include "coding/coding_error.h"
#include "coding/dispatcher.h"
#include "coding/tool_catalogue.h"
#include "log/log.h"
#include "types/error.h"

namespace kestrune::coding {

namespace {

constexpr std::string_view kBridgeTarget = "kestrune_core::coding_bridge";
constexpr std::string_view kNoApprover = "requires interactive approval not available in this context";

}  // namespace

HotlCodingGate::HotlCodingGate(std::shared_ptr<agent::HotlGate> gate) : gate_(std::move(gate)) {}

// Maps the gate's decision onto CodingGate's answer: nullopt allows, and a string is the denial
// reason. Each check asks for amount 1.0.
asio::awaitable<std::optional<std::string>> HotlCodingGate::check(std::string scope) {
  agent::GateDecision decision = co_await gate_->check_scope(scope, 1.0);
  if (std::holds_alternative<agent::GateAllow>(decision)) co_return std::nullopt;
  if (auto* deny = std::get_if<agent::GateDeny>(&decision)) co_return std::move(deny->reason);
  // The remaining alternative is a suspension, which is logged with its escalation id before being
  // turned into a denial.
  auto& suspend = std::get<agent::GateSuspend>(decision);
  log::warn(kBridgeTarget, "coding gate received Suspend outside the loop; denying (no approver in context)",
            {{"scope", scope}, {"escalation_id", suspend.escalation_id}});
  // Dropping the suspension drops its waiter: nobody waits for an operator.
  decision = agent::GateAllow{};
  co_return std::string(kNoApprover);
}

audit::AuditEntry coding_audit_entry(std::string action, const std::string& workspace_id, std::string scope,
                                     std::string summary, std::optional<std::string> checkpoint) {
  types::Json details = types::Json::object();
  details["scope"] = std::move(scope);
  // A missing checkpoint is written as JSON null, so the details object always holds the same
  // three keys.
  details["checkpoint"] = checkpoint ? types::Json(std::move(*checkpoint)) : types::Json(nullptr);
  details["summary"] = std::move(summary);
  audit::AuditEntry entry;
  entry.actor = "agent";
  entry.action = std::move(action);
  entry.resource = "workspace:" + workspace_id;
  entry.details = std::move(details);
  entry.ts = types::Timestamp::now();
  return entry;
}

SqliteCodingAudit::SqliteCodingAudit(std::shared_ptr<const audit::SqliteAuditSink> sink) : sink_(std::move(sink)) {}

asio::awaitable<void> SqliteCodingAudit::record(std::string action, std::string workspace_id, std::string scope,
                                                std::string summary, std::optional<std::string> checkpoint) {
  // `action` is copied rather than moved, and `workspace_id` is only read, because the warning
  // below still logs both.
  audit::AuditEntry entry = coding_audit_entry(action, workspace_id, std::move(scope), std::move(summary),
                                               std::move(checkpoint));
  std::optional<std::string> failure;
  try {
    co_await sink_->append_audit_entry(std::move(entry));
  } catch (const std::exception& e) {
    // Cancellation still propagates; only other failures are downgraded to a warning.
    if (async::is_cancellation(std::current_exception())) throw;
    failure = e.what();
  }
  // A failed append never reaches the caller, because the coding operation it records has already
  // happened.
  if (failure) {
    log::warn(kBridgeTarget, "coding audit append failed; continuing (operation already applied)",
              {{"action", action}, {"workspace", workspace_id}, {"err", *failure}});
  }
}

asio::awaitable<agent::Toolbox> coding_toolbox(std::filesystem::path dir,
                                               std::shared_ptr<const audit::SqliteAuditSink> sink, bool allow_egress,
                                               bool allow_exec, agent::Toolbox base, ExecutionLimits limits) {
  agent::Toolbox toolbox = std::move(base);
  std::optional<CodingWorkspace> workspace;
  std::exception_ptr open_failure;
  // Only CodingError is captured and rethrown as ContextError naming the directory. Any other
  // exception from opening passes through unchanged.
  try {
    workspace = co_await open_workspace(dir);
  } catch (const CodingError&) {
    open_failure = std::current_exception();
  }
  if (open_failure) throw types::ContextError("open coding workspace at " + display_path(dir), open_failure);

  // Each box gets its own new gate and audit objects; the gate wraps an AllowAllGate.
  auto gate = std::make_shared<HotlCodingGate>(std::make_shared<agent::AllowAllGate>());
  auto audit = std::make_shared<SqliteCodingAudit>(std::move(sink));
  GovernedWorkspace governed(std::move(*workspace), std::move(gate), std::move(audit));
  auto client = std::make_shared<CodingMcpClient>(std::move(governed), allow_egress, allow_exec, std::move(limits));
  // The tool specs depend on the egress and exec switches, and every registered tool shares the
  // same client.
  for (auto& descriptor : coding_tool_specs(allow_egress, allow_exec)) {
    std::string name = descriptor.name;
    try {
      toolbox.try_register_tool(std::move(descriptor), client);
    } catch (const agent::ToolboxError&) {
      // A name clash with a tool already in `base` surfaces here as ContextError naming the tool.
      // The partly filled local box is then dropped.
      types::rethrow_with_context("register coding tool " + name);
    }
  }
  co_return toolbox;
}

asio::awaitable<agent::Toolbox> register_coding_tools(std::filesystem::path dir,
                                                      std::shared_ptr<const audit::SqliteAuditSink> sink,
                                                      bool allow_egress, bool allow_exec) {
  agent::Toolbox empty;
  ExecutionLimits limits;
  co_return co_await coding_toolbox(std::move(dir), std::move(sink), allow_egress, allow_exec, std::move(empty),
                                    std::move(limits));
}

GovernedToolboxFactory::GovernedToolboxFactory(std::optional<std::filesystem::path> global_workspace,
                                               std::shared_ptr<const audit::SqliteAuditSink> sink,
                                               agent::Toolbox base, bool allow_egress, bool allow_exec,
                                               ExecutionLimits limits)
    : global_workspace_(std::move(global_workspace)),
      sink_(std::move(sink)),
      base_(std::move(base)),
      allow_egress_(allow_egress),
      allow_exec_(allow_exec),
      limits_(std::move(limits)) {}

asio::awaitable<std::shared_ptr<const agent::Toolbox>> GovernedToolboxFactory::toolbox_for_working_dir(
    std::filesystem::path working_dir) {
  // Copies of base_ and limits_ are taken, so the factory's own state stays unchanged for the next
  // directory.
  agent::Toolbox base = base_;
  ExecutionLimits limits = limits_;
  agent::Toolbox toolbox = co_await coding_toolbox(std::move(working_dir), sink_, allow_egress_, allow_exec_,
                                                   std::move(base), std::move(limits));
  // The box is made const before it is shared with the caller.
  co_return std::make_shared<const agent::Toolbox>(std::move(toolbox));
}

}  // namespace kestrune::coding
