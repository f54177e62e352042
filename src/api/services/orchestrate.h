// The API side of an orchestrated team run: one member's turn on the goal,
// the rule that makes its answer a finding, and the lead's synthesis over
// the fenced findings. OrchestrationContext is the executive pattern's
// MemberRunner (orchestrator/patterns/executive.h).
//
// Every turn is one agent run (runtime::run_agent_to_outcome) with the
// persona's system prompt, the team glossary, the persona's allowed tools of
// the boot tool box and its model, under the session id
// "orch:<run id>:<persona id>".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/toolbox.h"
#include "async/cancellation.h"
#include "llm/backend.h"
#include "orchestrator/orchestration.h"
#include "personas/personas.h"
#include "runtime/agent_runtime.h"

namespace kestrune::api {

// A copy of `base` whose model is `model`.
agent::AgentConfig agent_config_with_model(const agent::AgentConfig& base, std::string model);

// Built once per run by the orchestrate route; read-only afterwards.
struct OrchestrationContext final : orchestrator::MemberRunner {
  OrchestrationContext(agent::AgentConfig config) : agent_config(std::move(config)) {}

  agent::AgentConfig agent_config;  // the server's turn settings
  std::string session_model;        // for personas without a default model
  std::string user_id;
  std::optional<std::string> team_glossary;  // a second system message when present
  std::shared_ptr<llm::LlmBackend> llm;
  std::shared_ptr<const agent::Toolbox> toolbox;  // the boot tool box
  std::map<personas::Uuid, personas::Persona> personas;  // the members and the lead
  async::CancellationToken cancel;  // the run's token (the session's turn slot)
  personas::Uuid run_id{};

  // ok only for a Completed turn with text that is not blank.
  async::Task<orchestrator::MemberOutcome> run_member(orchestrator::MemberRef member, std::string goal,
                                                      async::CancellationToken cancel) override;
  // The lead's answer over the findings; Worker "synthesis turn produced no
  // text" when it is blank.
  async::Task<std::string> synthesize(orchestrator::MemberRef lead, std::vector<orchestrator::MemberOutcome> findings,
                                      std::string goal, async::CancellationToken cancel) override;
};

// The persona of the run, or Internal "persona <id> not pre-resolved for
// this run".
const personas::Persona& resolve_run_persona(const OrchestrationContext& context, const personas::Uuid& persona_id);

// The turn's inputs, as run_persona_turn builds them.
std::vector<types::Message> persona_turn_history(const OrchestrationContext& context, const personas::Persona& persona,
                                                 std::string text);
agent::AgentConfig persona_turn_config(const OrchestrationContext& context, const personas::Persona& persona);

// One agent turn of `persona` on `text`; a runtime failure is Worker with
// the runtime error's display.
async::Task<runtime::TurnOutcome> run_persona_turn(const OrchestrationContext& context, personas::Persona persona,
                                                   std::string text, async::CancellationToken cancel);

struct LabelledFinding {
  std::string label;  // the member's persona name, or its id
  std::string text;
};

// The synthesis prompt: the goal, the fixed preamble, each finding between
// fences carrying `token`, the closing instruction.
std::string synthesis_prompt(std::string_view goal, const std::vector<LabelledFinding>& findings,
                             std::string_view token);

// A fresh fence token: 32 lower-case hex digits of a random v4 UUID.
std::string new_fence_token();

}  // namespace kestrune::api
