/*
 * Builds a run configuration from a model name or from full settings plus shared backend and
 * toolbox handles, and copies the settings back out.
 */
#include "agent/config.h"

#include <utility>

namespace kestrune::agent {

AgentConfig::AgentConfig(std::string model, std::shared_ptr<llm::LlmBackend> backend_handle,
                         std::shared_ptr<const Toolbox> toolbox_handle)
    : backend(std::move(backend_handle)), toolbox(std::move(toolbox_handle)) {
  // model is a member of the AgentSettings base, which is default-constructed first, so it can
  // only be set in the body.
  this->model = std::move(model);
}

AgentConfig::AgentConfig(AgentSettings settings, std::shared_ptr<llm::LlmBackend> backend_handle,
                         std::shared_ptr<const Toolbox> toolbox_handle)
    : AgentSettings(std::move(settings)), backend(std::move(backend_handle)), toolbox(std::move(toolbox_handle)) {}

AgentSettings clone_agent_config(const AgentConfig& config) { return static_cast<const AgentSettings&>(config); }

}  // namespace kestrune::agent
