// The agent definition document of a skill pack: one agent's name,
// instructions, model, named tools and triggers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/yaml.h"

namespace kestrune::types {

struct AgentLlm {
  std::string model;  // the model name the agent asks for; may be empty
  bool operator==(const AgentLlm&) const = default;
};

struct AgentTool {
  std::string name;
  std::optional<std::string> kind;  // a free label, not interpreted
  bool operator==(const AgentTool&) const = default;
};

struct AgentDef {
  std::string name;                  // the agent's name within its pack
  std::optional<std::string> kind;   // a free label, not interpreted
  std::string description;
  std::vector<YamlValue> triggers;   // kept as read; non-empty = event-triggered
  AgentLlm llm;
  std::string system_prompt;
  std::vector<AgentTool> tools;
  bool operator==(const AgentDef&) const = default;
};

// Reads one agent definition file's text. Throws SpecReadError; pure and
// callable from any thread.
AgentDef parse_agent_def_yaml(std::string_view text);

}  // namespace kestrune::types
