/*
 * Provides the JSON helpers the adapters share. One set writes tool declarations and call
 * arguments into an output string. Another joins the text of system messages. TreeReader checks an
 * already parsed value field by field. Every fault it finds goes to the cursor's fail_data, which
 * does not return, so each accessor can use its result directly after the check.
 */
#include "llm/wire_json.h"

#include <fmt/format.h>

#include "types/yaml.h"

namespace kestrune::llm::wire {

using types::Json;

// Commas come before the optional description and the schema, so the members stay valid inside
// braces the caller writes.
void write_tool_fields(std::string& out, const std::string& name, const std::optional<std::string>& description,
                       const Json& schema, std::string_view schema_key) {
  write_key(out, "name");
  types::write_json_string(out, name);
  if (description) {
    out += ',';
    write_key(out, "description");
    types::write_json_string(out, *description);
  }
  out += ',';
  write_key(out, schema_key);
  types::write_json(out, schema);
}

std::optional<Json> parse_arguments(std::string_view text) {
  // Only JSON parse errors become nothing; any other exception propagates.
  try {
    return types::parse_json(text);
  } catch (const types::JsonError&) {
    return std::nullopt;
  }
}

void write_arguments_value(std::string& out, std::string_view arguments) {
  if (auto value = parse_arguments(arguments)) {
    types::write_json(out, *value);
  } else {
    // Arguments that do not parse are written as the literal null rather than as raw text.
    out += "null";
  }
}

std::optional<std::string> joined_system_text(const std::vector<types::Message>& messages) {
  std::optional<std::string> joined;
  for (const auto& m : messages) {
    // System messages "a", "" and "b", with user messages between them, join to "a\nb"; only empty
    // contents are skipped, so blank ones are kept.
    if (m.role != types::Role::System || m.content.empty()) continue;
    if (joined) {
      *joined += '\n';
      *joined += m.content;
    } else {
      joined = m.content;
    }
  }
  return joined;
}

const Json& TreeReader::field(const Json& v, std::string_view key) const {
  auto it = v.find(key);
  // fail does not return, so the dereference below only runs on a found member.
  if (it == v.end()) fail(fmt::format("missing field `{}`", key));
  return *it;
}

const Json& TreeReader::record(const Json& v, std::string_view name) const {
  if (!v.is_object()) fail(types::invalid_type_message(v, fmt::format("struct {}", name)));
  return v;
}

std::string TreeReader::text(const Json& v) const {
  if (!v.is_string()) fail(types::invalid_type_message(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> TreeReader::optional_text(const Json& v, std::string_view key) const {
  auto it = v.find(key);
  // A present non-string member, such as 5, still fails through text rather than giving nothing.
  if (it == v.end() || it->is_null()) return std::nullopt;
  return text(*it);
}

uint32_t TreeReader::u32(const Json& v) const {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(v.get<uint64_t>());
  // An integer that fails the first test, such as -1, gets the invalid-value message; other kinds
  // get the invalid-type message.
  if (v.is_number_integer()) fail(fmt::format("invalid value: {}, expected u32", types::describe_json_value(v)));
  fail(types::invalid_type_message(v, "u32"));
}

size_t TreeReader::variant(const Json& v, std::string_view expected, std::span<const std::string_view> names) const {
  if (!v.is_object()) fail(types::invalid_type_message(v, expected));
  const Json& tag = field(v, "type");
  if (!tag.is_string()) fail(types::invalid_type_message(tag, "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  for (size_t i = 0; i < names.size(); ++i) {
    // The first matching name wins, so the index follows the order of names.
    if (names[i] == name) return i;
  }
  fail(types::unknown_variant_message(name, names));
}

}  // namespace kestrune::llm::wire
