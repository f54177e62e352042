// The requests whose bodies the native adapters' golden files hold: role
// mixes, the four tool choices, temperature absent / 0.2 / NaN, max_tokens
// absent / 0, arguments that parse, are empty or have text after them.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/fixture_server.h"
#include "llm/chat.h"
#include "types/json.h"

namespace kestrune::providers_test {

// A file under tests/providers/: golden request bodies, recorded streams.
inline std::string test_file(std::string_view path) {
  return fixture::FixtureServer::read_test_file(fmt::format("providers/{}", path));
}

struct NamedRequest {
  std::string name;  // the golden file is "<provider>_<name>.json"
  llm::ChatRequest request;
};

inline std::vector<NamedRequest> native_requests(const std::string& model) {
  using llm::Message;
  using llm::ToolCall;
  using llm::ToolChoice;
  using llm::ToolSpec;
  std::vector<NamedRequest> out;

  llm::ChatRequest full;
  full.model = model;
  Message anonymous_tool = Message::tool("", "14:05");
  anonymous_tool.tool_call_id.reset();
  full.messages = {
      Message::system("Be brief."),
      Message::user("Weather in Paris?"),
      Message::system(""),
      Message::assistant("Checking.", {ToolCall{"call_1", "get_weather", "{\"city\": \"Paris\",\n \"days\": 2}"},
                                       ToolCall{"call_2", "get_time", ""}}),
      Message::tool("call_1", "{\"temp\":21.5}"),
      anonymous_tool,
      Message::system("Use metric."),
      Message::assistant("", {}),
      Message::user("Thanks"),
  };
  full.tools = {ToolSpec("get_weather", "Current weather",
                         types::parse_json(R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")),
                ToolSpec("get_time", std::nullopt, nullptr)};
  full.tool_choice = ToolChoice::named("get_weather");
  full.temperature = 0.2f;
  full.max_tokens = 0;
  full.session_id = "ses_not_sent";
  full.request_id = "req_not_sent";
  out.push_back({"full", std::move(full)});

  llm::ChatRequest minimal;
  minimal.model = "m";
  minimal.messages = {Message::user("hi")};
  minimal.tool_choice = ToolChoice{ToolChoice::Kind::None, {}};  // without tools: nothing about tools
  out.push_back({"minimal", std::move(minimal)});

  const ToolSpec sum("sum", "Add", types::parse_json(R"({"type":"object"})"));
  llm::ChatRequest required;
  required.model = "m";
  required.messages = {Message::user("go"),
                       Message::assistant("", {ToolCall{"a1", "sum", "{\"a\":1} x"}, ToolCall{"a2", "list", " [1, 2]\n"},
                                               ToolCall{"a3", "name", "\"txt\""}}),
                       Message::tool("a1", "3")};
  required.tools = {sum};
  required.tool_choice = ToolChoice{ToolChoice::Kind::Required, {}};
  required.temperature = std::numeric_limits<float>::quiet_NaN();
  out.push_back({"required", std::move(required)});

  llm::ChatRequest none;
  none.model = "m";
  none.messages = {Message::user("hi")};
  none.tools = {sum};
  none.tool_choice = ToolChoice{ToolChoice::Kind::None, {}};
  none.max_tokens = 100;
  out.push_back({"none", std::move(none)});
  return out;
}

}  // namespace kestrune::providers_test
