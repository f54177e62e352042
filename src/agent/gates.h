// The agent's own gates: ConsultGate makes any turn read-only, AllowAllGate
// lets the owner's direct tool use through.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "agent/hotl_gate.h"
#include "agent/toolbox.h"
#include "async/awaitable.h"

namespace kestrune::agent {

// Told about every tool a ConsultGate refuses (the audit of consult-mode
// refusals implements it). Shared between turns, so thread-safe. The gate
// waits for tool_denied to complete before it answers, and ignores how it
// ended: an observer reports its own problems.
class ConsultDenialObserver {
 public:
  virtual ~ConsultDenialObserver() = default;
  virtual std::string debug() const = 0;
  virtual asio::awaitable<void> tool_denied(std::string tool) = 0;
};

// The reason a ConsultGate gives for a refused tool.
inline constexpr std::string_view kConsultDenyReason = "consult mode: write tools are disabled";

// Refuses every tool call whose tool is not in `read_only_tools` (scopes
// "tool_call.<name>", prefix exact and case-sensitive; names exact) after
// telling the observer, and hands every other question, unchanged, to
// `inner`, or allows it when there is no inner gate. Immutable; any number of
// checks may run at once.
class ConsultGate final : public HotlGate {
 public:
  ConsultGate(std::shared_ptr<HotlGate> inner, std::set<std::string, std::less<>> read_only_tools,
              std::shared_ptr<ConsultDenialObserver> denial_observer);

  // ConsultGate { inner: ..., read_only_tools: {...}, denial_observer: ... }
  std::string debug() const override;
  asio::awaitable<GateDecision> check_scope(std::string scope, double amount) override;
  asio::awaitable<GateDecision> check_tool_call(std::string scope, const types::Json& arguments,
                                                double amount) override;

 private:
  // The refused tool's name, when `scope` names a tool outside the set.
  std::optional<std::string> refused_tool(std::string_view scope) const;
  asio::awaitable<GateDecision> refuse(std::string tool);

  std::shared_ptr<HotlGate> inner_;
  std::set<std::string, std::less<>> read_only_tools_;
  std::shared_ptr<ConsultDenialObserver> denial_observer_;
};

// Allows everything.
class AllowAllGate final : public HotlGate {
 public:
  std::string debug() const override { return "AllowAllGate"; }
  asio::awaitable<GateDecision> check_scope(std::string scope, double amount) override;
};

// The names of the toolbox's tools that do not change state: the read-only
// set of a consult-mode turn.
std::set<std::string, std::less<>> read_only_tool_names(const Toolbox& toolbox);

}  // namespace kestrune::agent
