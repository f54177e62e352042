// What an agent run is configured with.
//
// Build one base configuration at start-up, overwrite single fields, and
// copy it per turn. Copies share the backend, toolbox and gate; texts and
// the compaction block are copied. A run never changes the configuration it
// was given. The configuration carries no system prompt and no history: a
// caller puts any system message at the head of the messages it hands over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/hotl_gate.h"
#include "agent/toolbox.h"
#include "llm/backend.h"

namespace kestrune::agent {

// Token-budget compaction of the history.
struct CompactionConfig {
  std::string summary_model;   // model of the one summary request
  uint64_t context_window = 0; // the model's context size, in estimated tokens
  uint64_t keep_last = 0;      // most recent non-system messages kept word for word
  uint32_t threshold_percent = 0;  // compact when the estimate exceeds this share of the window
  bool operator==(const CompactionConfig&) const = default;
};

// The run settings: everything but the backend and the toolbox.
struct AgentSettings {
  std::string model;                      // placed in every chat request of the run
  std::optional<std::string> session_id;  // copied into every chat request
  std::optional<std::string> user_id;     // copied into every chat request
  std::optional<float> temperature = 0.2f;
  std::size_t history_window = 32;        // non-system messages kept per call; 0 keeps all
  std::shared_ptr<HotlGate> gate;         // consulted before every tool call; null: not gated
  std::optional<CompactionConfig> compaction;  // absent: only the window applies
  uint32_t max_iterations = 8;            // most model calls one run may make
};

struct AgentConfig : AgentSettings {
  // The model, backend and toolbox given; every other field at its default
  // (temperature 0.2, window 32, 8 iterations, no gate, no compaction, no ids).
  AgentConfig(std::string model, std::shared_ptr<llm::LlmBackend> backend, std::shared_ptr<const Toolbox> toolbox);

  // Run settings wrapped around a backend and a toolbox.
  AgentConfig(AgentSettings settings, std::shared_ptr<llm::LlmBackend> backend,
              std::shared_ptr<const Toolbox> toolbox);

  std::shared_ptr<llm::LlmBackend> backend;  // the model the run talks to
  std::shared_ptr<const Toolbox> toolbox;    // the tools offered to and callable by the model
};

// The run settings of `config` (every field but backend and toolbox; the gate
// is shared).
AgentSettings clone_agent_config(const AgentConfig& config);

}  // namespace kestrune::agent
