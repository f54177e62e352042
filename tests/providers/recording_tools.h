// A tool source for agent turns in the provider tests: records each call as
// "<name> <arguments as compact JSON>" and answers with a fixed text.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/tool_source.h"
#include "agent/toolbox.h"
#include "types/json.h"

namespace kestrune::providers_test {

class RecordingTools final : public agent::McpClient {
 public:
  explicit RecordingTools(std::string answer = "21.5") : answer_(std::move(answer)) {}

  asio::awaitable<agent::ToolSourceIdentity> connect() override { co_return agent::ToolSourceIdentity{"fake", "0"}; }
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override {
    co_return std::vector<agent::ToolDescriptor>();
  }
  asio::awaitable<agent::CallToolResult> call_tool(std::string name, types::Json arguments) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(name + " " + types::to_json_text(arguments));
    }
    agent::CallToolResult r;
    r.text = answer_;
    co_return r;
  }
  asio::awaitable<void> shutdown() override { co_return; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string answer_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A toolbox offering `name` (any object as input) from `tools`.
inline std::shared_ptr<agent::Toolbox> toolbox_with(const std::string& name, std::shared_ptr<RecordingTools> tools) {
  auto toolbox = std::make_shared<agent::Toolbox>();
  agent::ToolDescriptor d;
  d.name = name;
  d.parameters = types::parse_json(R"({"type":"object"})");
  toolbox->register_tool(d, std::move(tools));
  return toolbox;
}

}  // namespace kestrune::providers_test
