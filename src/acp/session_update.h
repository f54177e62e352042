// The payload of "session/update" notifications: what the agent tells the
// editor while a prompt turn runs, and its exact JSON form.
//
//   acp::SessionUpdate u = acp::ToolCall{"call_1", "read_file"};
//   types::Json j = acp::serialize_session_update(u);   // {"sessionUpdate":"tool_call",...}
//
// Every record is written with its members in declaration order; an absent
// optional member is left out (SessionInfoUpdate's title/updatedAt can also
// be cleared, written null). A path that is not UTF-8 fails the whole update
// with AcpWriteError; text members never fail (invalid bytes are written as
// U+FFFD). Pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/content_block.h"

namespace kestrune::acp {

class AcpWriteError : public types::Error {
 public:
  explicit AcpWriteError(std::string message) : Error(std::move(message)) {}
  types::Diag diagnostic() const override;
};

struct ContentChunk {
  ContentBlock content;
  std::optional<std::string> message_id;
  std::optional<types::Json> meta;
};

enum class ToolKind { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
enum class ToolCallStatus { Pending, InProgress, Completed, Failed };
std::string_view wire_text(ToolKind kind);
std::string_view wire_text(ToolCallStatus status);

// ToolCallContent variants.
struct ToolCallContentBlock {  // "content"
  ContentBlock content;
  std::optional<types::Json> meta;
};
struct Diff {
  std::filesystem::path path;
  std::optional<std::string> old_text;
  std::string new_text;
  std::optional<types::Json> meta;
};
struct Terminal {
  std::string terminal_id;
  std::optional<types::Json> meta;
};
using ToolCallContent = std::variant<ToolCallContentBlock, Diff, Terminal>;

struct ToolCallLocation {
  std::filesystem::path path;
  std::optional<uint64_t> line;
  std::optional<types::Json> meta;
};

struct UserMessageChunk {
  ContentChunk chunk;
};
struct AgentMessageChunk {
  ContentChunk chunk;
};
struct AgentThoughtChunk {
  ContentChunk chunk;
};

struct ToolCall {
  std::string tool_call_id;
  std::string title;
  ToolKind kind = ToolKind::Other;                  // left out when Other
  ToolCallStatus status = ToolCallStatus::Pending;  // left out when Pending
  std::vector<ToolCallContent> content;             // left out when empty
  std::vector<ToolCallLocation> locations;          // left out when empty
  std::optional<types::Json> raw_input;
  std::optional<types::Json> raw_output;
  std::optional<types::Json> meta;
};

// Every member but the id is written exactly when present.
struct ToolCallUpdate {
  std::string tool_call_id;
  std::optional<ToolKind> kind;
  std::optional<ToolCallStatus> status;
  std::optional<std::string> title;
  std::optional<std::vector<ToolCallContent>> content;
  std::optional<std::vector<ToolCallLocation>> locations;
  std::optional<types::Json> raw_input;
  std::optional<types::Json> raw_output;
  std::optional<types::Json> meta;
};

enum class PlanEntryPriority { High, Medium, Low };
enum class PlanEntryStatus { Pending, InProgress, Completed };
struct PlanEntry {
  std::string content;
  PlanEntryPriority priority = PlanEntryPriority::Medium;
  PlanEntryStatus status = PlanEntryStatus::Pending;
  std::optional<types::Json> meta;
};
struct Plan {
  std::vector<PlanEntry> entries;
  std::optional<types::Json> meta;
};

struct AvailableCommandInput {
  std::string hint;
  std::optional<types::Json> meta;
};
struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<AvailableCommandInput> input;
  std::optional<types::Json> meta;
};
struct AvailableCommandsUpdate {
  std::vector<AvailableCommand> available_commands;
  std::optional<types::Json> meta;
};

struct CurrentModeUpdate {
  std::string current_mode_id;
  std::optional<types::Json> meta;
};

struct ConfigSelectOption {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  std::optional<types::Json> meta;
};
struct ConfigSelectGroup {
  std::string group;
  std::string name;
  std::vector<ConfigSelectOption> options;
  std::optional<types::Json> meta;
};
struct ConfigBoolean {
  bool current_value = false;
};
struct ConfigSelect {
  std::string current_value;
  std::variant<std::vector<ConfigSelectOption>, std::vector<ConfigSelectGroup>> options;
};
struct ConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // "mode", "model", "model_config", "thought_level" or any other text.
  std::optional<std::string> category;
  std::variant<ConfigBoolean, ConfigSelect> value;  // "type" boolean / select
  std::optional<types::Json> meta;
};
struct ConfigOptionUpdate {
  std::vector<ConfigOption> config_options;
  std::optional<types::Json> meta;
};

// A member with three states: absent (nullopt), cleared (holds nullopt,
// written null) or set.
using Clearable = std::optional<std::optional<std::string>>;
struct SessionInfoUpdate {
  Clearable title;
  Clearable updated_at;
  std::optional<types::Json> meta;
};

struct UsageCost {
  double amount = 0;  // non-finite written null
  std::string currency;
  std::optional<types::Json> meta;
};
struct UsageUpdate {
  uint64_t used = 0;
  uint64_t size = 0;
  std::optional<UsageCost> cost;
  std::optional<types::Json> meta;
};

using SessionUpdate =
    std::variant<UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCall, ToolCallUpdate, Plan,
                 AvailableCommandsUpdate, CurrentModeUpdate, ConfigOptionUpdate, SessionInfoUpdate, UsageUpdate>;

// {"sessionUpdate": <tag>, members...}. Throws AcpWriteError for a path
// that is not UTF-8.
types::Json serialize_session_update(const SessionUpdate& update);

// Member writers shared with other messages.
void serialize_field_session_id(types::Json& out, const std::string& session_id);  // "sessionId"
void serialize_field_title(types::Json& out, const std::optional<std::string>& title);
void serialize_field_content(types::Json& out, const std::vector<ToolCallContent>& content);
void serialize_field_locations(types::Json& out, const std::vector<ToolCallLocation>& locations);
void serialize_field_path(types::Json& out, const std::filesystem::path& path);
void serialize_content_chunk(types::Json& out, const ContentChunk& chunk);
types::Json write_config_select_options(const std::vector<ConfigSelectOption>& options);

}  // namespace kestrune::acp
