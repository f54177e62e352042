// The chat message that the agent loop, the model layer and the documents
// exchange.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "types/kinds.h"

namespace kestrune::types {

// One tool call requested by the model.
struct ToolCall {
  std::string id;         // the provider's call id, or one the adapter made up
  std::string name;       // the tool's name
  std::string arguments;  // as the model wrote them; meant to be a JSON object
  bool operator==(const ToolCall&) const = default;
};

struct Message {
  Role role = Role::User;
  std::string content;
  std::vector<ToolCall> tool_calls;          // calls an assistant message requested
  std::optional<std::string> tool_call_id;  // on a tool message: the call it answers
  bool operator==(const Message&) const = default;

  static Message system(std::string text) { return {Role::System, std::move(text), {}, std::nullopt}; }
  static Message user(std::string text) { return {Role::User, std::move(text), {}, std::nullopt}; }
  static Message assistant(std::string text, std::vector<ToolCall> calls = {}) {
    return {Role::Assistant, std::move(text), std::move(calls), std::nullopt};
  }
  static Message tool(std::string call_id, std::string text) {
    return {Role::Tool, std::move(text), {}, std::move(call_id)};
  }
};

}  // namespace kestrune::types
