/*
 * Moves the five constructor arguments into their fields; every other handle keeps its default, so
 * in_flight_turns starts as a fresh empty set.
 */
#include "api/app_state.h"

namespace kestrune::api {

AppState::AppState(std::shared_ptr<storage::SessionRepository> sessions_,
                   std::shared_ptr<storage::MessageRepository> messages_, std::shared_ptr<llm::LlmBackend> llm_,
                   std::shared_ptr<const agent::Toolbox> toolbox_, agent::AgentConfig agent_config_)
    : sessions(std::move(sessions_)),
      messages(std::move(messages_)),
      llm(std::move(llm_)),
      toolbox(std::move(toolbox_)),
      agent_config(std::move(agent_config_)) {}

}  // namespace kestrune::api
