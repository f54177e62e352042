/*
 * ConsultGate filters gate checks by scope: a scope naming a tool outside its read-only set is
 * refused after the observer is told, and every other check goes unchanged to the inner gate, or
 * is allowed when there is none. AllowAllGate allows every scope check. read_only_tool_names
 * builds the read-only set from toolbox descriptors that do not change state.
 */
#include "agent/gates.h"

#include <utility>
#include <vector>

#include "agent/tool_exec.h"
#include "types/error.h"

namespace kestrune::agent {

ConsultGate::ConsultGate(std::shared_ptr<HotlGate> inner, std::set<std::string, std::less<>> read_only_tools,
                         std::shared_ptr<ConsultDenialObserver> denial_observer)
    : inner_(std::move(inner)),
      read_only_tools_(std::move(read_only_tools)),
      denial_observer_(std::move(denial_observer)) {}

std::string ConsultGate::debug() const {
  std::vector<types::Diag> names;
  names.reserve(read_only_tools_.size());
  for (const auto& name : read_only_tools_) names.push_back(types::Diag::text(name));
  // Joins the rendered names with ", " inside braces; the set's order makes the text stable.
  std::string set = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) set += ", ";
    set += names[i].render();
  }
  set += "}";
  // A present handle renders as Some(<its debug text>), an absent one as None.
  auto optional_of = [](std::string form) { return types::Diag::tuple("Some", {types::Diag::raw(std::move(form))}); };
  return types::Diag::record(
             "ConsultGate",
             {{"inner", inner_ ? optional_of(inner_->debug()) : types::Diag::raw("None")},
              {"read_only_tools", types::Diag::raw(std::move(set))},
              {"denial_observer", denial_observer_ ? optional_of(denial_observer_->debug()) : types::Diag::raw("None")}})
      .render();
}

std::optional<std::string> ConsultGate::refused_tool(std::string_view scope) const {
  // Scopes without the tool-call prefix are not tool calls; they go to the inner gate unchanged.
  if (!scope.starts_with(kToolCallScopePrefix)) return std::nullopt;
  std::string_view tool = scope.substr(kToolCallScopePrefix.size());
  // The transparent comparator lets the string_view be looked up without building a string.
  if (read_only_tools_.contains(tool)) return std::nullopt;
  return std::string(tool);
}

asio::awaitable<GateDecision> ConsultGate::refuse(std::string tool) {
  if (denial_observer_) {
    // The refusal is on record before the agent reports it. The observer
    // logs its own failures; the refusal stands either way.
    try {
      co_await denial_observer_->tool_denied(std::move(tool));
    } catch (...) {
    }
  }
  co_return GateDecision(GateDeny(std::string(kConsultDenyReason)));
}

asio::awaitable<GateDecision> ConsultGate::check_scope(std::string scope, double amount) {
  // The read-only check comes first, so the inner gate never sees a refused tool.
  if (auto tool = refused_tool(scope)) co_return co_await refuse(std::move(*tool));
  if (!inner_) co_return GateDecision(GateAllow{});
  co_return co_await inner_->check_scope(std::move(scope), amount);
}

asio::awaitable<GateDecision> ConsultGate::check_tool_call(std::string scope, const types::Json& arguments,
                                                           double amount) {
  if (auto tool = refused_tool(scope)) co_return co_await refuse(std::move(*tool));
  if (!inner_) co_return GateDecision(GateAllow{});
  co_return co_await inner_->check_tool_call(std::move(scope), arguments, amount);
}

// Both parameters are ignored: every scope is allowed.
asio::awaitable<GateDecision> AllowAllGate::check_scope(std::string scope, double amount) {
  (void)scope;
  (void)amount;
  co_return GateDecision(GateAllow{});
}

std::set<std::string, std::less<>> read_only_tool_names(const Toolbox& toolbox) {
  std::set<std::string, std::less<>> names;
  toolbox.for_each([&](const ToolboxEntry& entry) {
    // Tools that change state are left out; a name offered twice appears once in the set.
    if (!entry.descriptor.changes_state) names.insert(entry.descriptor.name);
  });
  return names;
}

}  // namespace kestrune::agent
