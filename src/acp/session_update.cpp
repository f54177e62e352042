/*
 * Turns SessionUpdate values into the JSON objects carried as the update member of session/update
 * notifications. serialize_session_update writes the sessionUpdate tag from the alternative's
 * position in kUpdateTags. It then visits the alternative and fills in its members through the
 * serialize_field_* helpers and the local builders for tool-call content, config options and
 * clearable fields. Optional members are written only when present, and each object's meta goes
 * through serialize_field_meta. A path that is not valid UTF-8 throws AcpWriteError, which
 * abandons the whole update.
 */
#include "acp/session_update.h"

#include <array>

#include "types/utf8.h"

namespace kestrune::acp {

namespace {

using types::Json;

// Indexed by SessionUpdate::index(), so the tags must follow the order of the variant's
// alternatives; the 11 entries match the 11 branches of serialize_session_update's visit.
constexpr std::array<std::string_view, 11> kUpdateTags = {
    "user_message_chunk", "agent_message_chunk", "agent_thought_chunk",      "tool_call",
    "tool_call_update",   "plan",                "available_commands_update", "current_mode_update",
    "config_option_update", "session_info_update", "usage_update"};

std::string_view priority_text(PlanEntryPriority p) {
  switch (p) {
    case PlanEntryPriority::High: return "high";
    case PlanEntryPriority::Medium: return "medium";
    case PlanEntryPriority::Low: return "low";
  }
  // The returns after the switches cover values outside the enumerators, giving medium here and
  // pending below.
  return "medium";
}

std::string_view plan_status_text(PlanEntryStatus s) {
  switch (s) {
    case PlanEntryStatus::Pending: return "pending";
    case PlanEntryStatus::InProgress: return "in_progress";
    case PlanEntryStatus::Completed: return "completed";
  }
  return "pending";
}

// The visit's final branch handles the remaining alternative, a terminal reference. Each kind
// writes its own type tag, and a diff leaves oldText out when there is no old text.
Json tool_call_content(const ToolCallContent& c) {
  Json out = Json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ToolCallContentBlock>) {
          out["type"] = "content";
          out["content"] = serialize_acp_content_block(v.content);
        } else if constexpr (std::is_same_v<T, Diff>) {
          out["type"] = "diff";
          // Throws AcpWriteError for a path that is not valid UTF-8.
          serialize_field_path(out, v.path);
          if (v.old_text) out["oldText"] = *v.old_text;
          out["newText"] = v.new_text;
        } else {
          out["type"] = "terminal";
          out["terminalId"] = v.terminal_id;
        }
        serialize_field_meta(out, v.meta);
      },
      c);
  return out;
}

// The members of a tool call or update after its id, by the presence rules
// of each (`always` writes empty lists, Other and Pending).
template <typename Lists>
void put_lists(Json& out, const Lists* content, const std::vector<ToolCallLocation>* locations) {
  // A null pointer leaves the member out entirely; a pointer to an empty list writes [].
  if (content) serialize_field_content(out, *content);
  if (locations) serialize_field_locations(out, *locations);
}

void put_raw(Json& out, const std::optional<Json>& input, const std::optional<Json>& output,
             const std::optional<Json>& meta) {
  if (input) out["rawInput"] = *input;
  if (output) out["rawOutput"] = *output;
  serialize_field_meta(out, meta);
}

Json config_option(const ConfigOption& o) {
  Json out = Json::object();
  out["id"] = o.id;
  out["name"] = o.name;
  if (o.description) out["description"] = *o.description;
  if (o.category) out["category"] = *o.category;
  // Any value that is not a boolean is read as a select. Its options are either a flat list or
  // named groups, and each group carries its own options list.
  if (const auto* b = std::get_if<ConfigBoolean>(&o.value)) {
    out["type"] = "boolean";
    out["currentValue"] = b->current_value;
  } else {
    const auto& s = std::get<ConfigSelect>(o.value);
    out["type"] = "select";
    out["currentValue"] = s.current_value;
    if (const auto* flat = std::get_if<std::vector<ConfigSelectOption>>(&s.options)) {
      out["options"] = write_config_select_options(*flat);
    } else {
      Json groups = Json::array();
      for (const auto& g : std::get<std::vector<ConfigSelectGroup>>(s.options)) {
        Json group = Json::object();
        group["group"] = g.group;
        group["name"] = g.name;
        group["options"] = write_config_select_options(g.options);
        serialize_field_meta(group, g.meta);
        groups.push_back(std::move(group));
      }
      out["options"] = std::move(groups);
    }
  }
  serialize_field_meta(out, o.meta);
  return out;
}

// Clearable has three states: unset leaves the key out, set but empty writes null, and set with a
// value writes that value. Example: an unset title and an empty updatedAt add only "updatedAt":
// null.
void put_clearable(Json& out, const char* key, const Clearable& v) {
  if (!v) return;
  if (*v) {
    out[key] = **v;
  } else {
    out[key] = nullptr;
  }
}

}  // namespace

types::Diag AcpWriteError::diagnostic() const {
  return types::Diag::tuple("AcpWriteError", {types::Diag::text(display_)});
}

std::string_view wire_text(ToolKind kind) {
  static constexpr std::array<std::string_view, 10> texts = {"read",    "edit",  "delete", "move",        "search",
                                                             "execute", "think", "fetch",  "switch_mode", "other"};
  // Indexed by the enum's value, so the ten texts must follow ToolKind's declaration order.
  return texts[static_cast<size_t>(kind)];
}

std::string_view wire_text(ToolCallStatus status) {
  static constexpr std::array<std::string_view, 4> texts = {"pending", "in_progress", "completed", "failed"};
  return texts[static_cast<size_t>(status)];
}

void serialize_field_session_id(Json& out, const std::string& session_id) { out["sessionId"] = session_id; }

void serialize_field_title(Json& out, const std::optional<std::string>& title) {
  if (title) out["title"] = *title;
}

void serialize_field_content(Json& out, const std::vector<ToolCallContent>& content) {
  Json list = Json::array();
  for (const auto& c : content) list.push_back(tool_call_content(c));
  out["content"] = std::move(list);
}

void serialize_field_locations(Json& out, const std::vector<ToolCallLocation>& locations) {
  Json list = Json::array();
  for (const auto& l : locations) {
    Json loc = Json::object();
    serialize_field_path(loc, l.path);
    if (l.line) loc["line"] = *l.line;
    serialize_field_meta(loc, l.meta);
    list.push_back(std::move(loc));
  }
  out["locations"] = std::move(list);
}

void serialize_field_path(Json& out, const std::filesystem::path& path) {
  // native() is the path in the platform's own encoding. Only text that is valid UTF-8 goes on the
  // wire; anything else throws instead of being altered.
  const std::string& text = path.native();
  if (!types::is_valid_utf8(text)) throw AcpWriteError("path contains invalid UTF-8 characters");
  out["path"] = text;
}

void serialize_content_chunk(Json& out, const ContentChunk& chunk) {
  out["content"] = serialize_acp_content_block(chunk.content);
  if (chunk.message_id) out["messageId"] = *chunk.message_id;
  serialize_field_meta(out, chunk.meta);
}

Json write_config_select_options(const std::vector<ConfigSelectOption>& options) {
  Json list = Json::array();
  for (const auto& o : options) {
    Json option = Json::object();
    option["value"] = o.value;
    option["name"] = o.name;
    if (o.description) option["description"] = *o.description;
    serialize_field_meta(option, o.meta);
    list.push_back(std::move(option));
  }
  return list;
}

Json serialize_session_update(const SessionUpdate& update) {
  Json out = Json::object();
  out["sessionUpdate"] = std::string(kUpdateTags[update.index()]);
  std::visit(
      [&](const auto& u) {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, UserMessageChunk> || std::is_same_v<T, AgentMessageChunk> ||
                      std::is_same_v<T, AgentThoughtChunk>) {
          serialize_content_chunk(out, u.chunk);
        } else if constexpr (std::is_same_v<T, ToolCall>) {
          out["toolCallId"] = u.tool_call_id;
          out["title"] = u.title;
          // Kind other and status pending are left out, as are empty content and location lists,
          // so a plain tool call carries only its id and title plus any raw members.
          if (u.kind != ToolKind::Other) out["kind"] = std::string(wire_text(u.kind));
          if (u.status != ToolCallStatus::Pending) out["status"] = std::string(wire_text(u.status));
          put_lists(out, u.content.empty() ? nullptr : &u.content, u.locations.empty() ? nullptr : &u.locations);
          put_raw(out, u.raw_input, u.raw_output, u.meta);
        } else if constexpr (std::is_same_v<T, ToolCallUpdate>) {
          out["toolCallId"] = u.tool_call_id;
          if (u.kind) out["kind"] = std::string(wire_text(*u.kind));
          if (u.status) out["status"] = std::string(wire_text(*u.status));
          serialize_field_title(out, u.title);
          // Unlike a ToolCall, each optional member is written whenever it is set, so an empty
          // list or an explicit other or pending still appears.
          put_lists(out, u.content ? &*u.content : nullptr, u.locations ? &*u.locations : nullptr);
          put_raw(out, u.raw_input, u.raw_output, u.meta);
        } else if constexpr (std::is_same_v<T, Plan>) {
          Json entries = Json::array();
          for (const auto& e : u.entries) {
            Json entry = Json::object();
            entry["content"] = e.content;
            entry["priority"] = std::string(priority_text(e.priority));
            entry["status"] = std::string(plan_status_text(e.status));
            serialize_field_meta(entry, e.meta);
            entries.push_back(std::move(entry));
          }
          out["entries"] = std::move(entries);
          serialize_field_meta(out, u.meta);
        } else if constexpr (std::is_same_v<T, AvailableCommandsUpdate>) {
          Json commands = Json::array();
          for (const auto& c : u.available_commands) {
            Json command = Json::object();
            command["name"] = c.name;
            command["description"] = c.description;
            if (c.input) {
              Json input = Json::object();
              input["hint"] = c.input->hint;
              serialize_field_meta(input, c.input->meta);
              command["input"] = std::move(input);
            }
            serialize_field_meta(command, c.meta);
            commands.push_back(std::move(command));
          }
          out["availableCommands"] = std::move(commands);
          serialize_field_meta(out, u.meta);
        } else if constexpr (std::is_same_v<T, CurrentModeUpdate>) {
          out["currentModeId"] = u.current_mode_id;
          serialize_field_meta(out, u.meta);
        } else if constexpr (std::is_same_v<T, ConfigOptionUpdate>) {
          Json options = Json::array();
          for (const auto& o : u.config_options) options.push_back(config_option(o));
          out["configOptions"] = std::move(options);
          serialize_field_meta(out, u.meta);
        } else if constexpr (std::is_same_v<T, SessionInfoUpdate>) {
          // Both members follow put_clearable's three states.
          put_clearable(out, "title", u.title);
          put_clearable(out, "updatedAt", u.updated_at);
          serialize_field_meta(out, u.meta);
        } else {
          // The final branch is the usage update: used and size are always written, and cost only
          // when present.
          out["used"] = u.used;
          out["size"] = u.size;
          if (u.cost) {
            Json cost = Json::object();
            cost["amount"] = u.cost->amount;
            cost["currency"] = u.cost->currency;
            serialize_field_meta(cost, u.cost->meta);
            out["cost"] = std::move(cost);
          }
          serialize_field_meta(out, u.meta);
        }
      },
      update);
  return out;
}

}  // namespace kestrune::acp
