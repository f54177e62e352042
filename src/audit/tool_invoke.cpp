/*
 * Makes every tool call of a server turn leave one audit record. audited_toolbox rebuilds the
 * toolbox with the same descriptors, putting one AuditedToolClient in front of each distinct
 * client. The wrapper forwards connect, list_tools and shutdown unchanged. On call_tool it runs
 * the inner call, then appends a tool_invoke_entry through the HotlAuditSink whether the call
 * succeeded or threw. Only a cancellation of the call itself skips the record. Afterwards it
 * returns the call's result or rethrows its error.
 */
#include "audit/tool_invoke.h"

#include <exception>
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent/tool_source.h"
#include "log/log.h"

namespace kestrune::audit {
namespace {

constexpr std::string_view kLogTarget = "kestrune_audit::tool_invoke";

// One client of the turn's toolbox, recording each call it runs.
class AuditedToolClient final : public agent::McpClient {
 public:
  AuditedToolClient(std::shared_ptr<agent::McpClient> inner, std::shared_ptr<HotlAuditSink> sink,
                    std::string session_id)
      : inner_(std::move(inner)), sink_(std::move(sink)), session_id_(std::move(session_id)) {}

  asio::awaitable<agent::ToolSourceIdentity> connect() override { return inner_->connect(); }
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override { return inner_->list_tools(); }
  asio::awaitable<void> shutdown() override { return inner_->shutdown(); }

  asio::awaitable<agent::CallToolResult> call_tool(std::string name, types::Json arguments) override {
    // Keep what the append needs: this object may be released by the turn
    // while an abandoned call finishes in the background.
    auto inner = inner_;
    auto sink = sink_;
    std::string session_id = session_id_;
    // The arguments are copied before being moved into the call, so the record holds exactly what
    // the tool received.
    types::Json recorded = arguments;
    std::string tool = name;
    std::exception_ptr failure;
    std::optional<agent::CallToolResult> result;
    try {
      result = co_await inner->call_tool(std::move(name), std::move(arguments));
    } catch (...) {
      failure = std::current_exception();
    }
    // When the call itself was cancelled, nothing is recorded and the cancellation goes on at
    // once.
    if (failure && async::is_cancellation(failure)) std::rethrow_exception(failure);
    // A call that ran is recorded even when the turn has meanwhile been
    // cancelled and this call abandoned.
    co_await asio::this_coro::reset_cancellation_state();
    auto entry = tool_invoke_entry(std::move(session_id), tool, std::move(recorded));
    // The append's outcome never changes the call's outcome; a failure is only logged.
    AuditAppendResult appended = co_await sink->append(std::move(entry));
    if (!appended.ok()) {
      log::warn(kLogTarget, "audit append failed (non-blocking)",
                {{"error", *appended.error}, {"action", kToolInvokeAction}, {"tool", tool}});
    }
    // When failure is empty, result was set by the call, so the dereference below has a value.
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }

 private:
  std::shared_ptr<agent::McpClient> inner_;
  std::shared_ptr<HotlAuditSink> sink_;
  std::string session_id_;
};

}  // namespace

// The timestamp is taken when the entry is built, which in call_tool is after the tool has
// returned.
AuditEntry tool_invoke_entry(std::string session_id, std::string tool_name, types::Json arguments) {
  AuditEntry entry;
  entry.actor = "agent";
  entry.action = std::string(kToolInvokeAction);
  entry.resource = "tool:" + tool_name;
  entry.details = types::Json::object();
  entry.details["session_id"] = std::move(session_id);
  entry.details["tool_name"] = std::move(tool_name);
  entry.details["arguments"] = std::move(arguments);
  entry.ts = types::Timestamp::now();
  return entry;
}

std::shared_ptr<const agent::Toolbox> audited_toolbox(const agent::Toolbox& toolbox,
                                                      std::shared_ptr<HotlAuditSink> sink, std::string session_id) {
  auto out = std::make_shared<agent::Toolbox>();
  // One wrapper per distinct client: entries of one source share it.
  std::map<const agent::McpClient*, std::shared_ptr<agent::McpClient>> wrapped;
  toolbox.for_each([&](const agent::ToolboxEntry& entry) {
    std::shared_ptr<agent::McpClient> client = entry.client;
    // Without a sink, or for an entry with no client, the entry is registered unchanged.
    if (sink && client) {
      auto& w = wrapped[client.get()];
      if (!w) w = std::make_shared<AuditedToolClient>(client, sink, session_id);
      client = w;
    }
    out->register_tool(entry.descriptor, std::move(client));
  });
  return out;
}

}  // namespace kestrune::audit
