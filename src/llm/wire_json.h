// Small pieces the adapters' JSON writers and record readers share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"
#include "types/message.h"

namespace kestrune::llm::wire {

// "key": (keys are plain ASCII names, written without escaping)
inline void write_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// The members of one tool declaration, without braces: "name", then
// "description" when the tool has one, then the schema under `schema_key`.
void write_tool_fields(std::string& out, const std::string& name, const std::optional<std::string>& description,
                       const types::Json& schema, std::string_view schema_key);

// A call's arguments text read as one JSON value of any kind (JSON blanks
// around it allowed); nothing when it is not exactly one value.
std::optional<types::Json> parse_arguments(std::string_view text);

// The arguments as a JSON value: what parse_arguments gives, else null.
void write_arguments_value(std::string& out, std::string_view arguments);

// The non-empty contents of the system messages, in order, joined by "\n";
// nothing when there are none.
std::optional<std::string> joined_system_text(const std::vector<types::Message>& messages);

// Reads a record from a value already parsed; a fault fails with the reader's
// messages ("missing field `k`", "invalid type: ..., expected ...", "unknown
// variant ...") at the cursor's place, typically the end of the value.
class TreeReader {
 public:
  explicit TreeReader(const types::JsonCursor& cursor) : cursor_(cursor) {}

  [[noreturn]] void fail(std::string message) const { cursor_.fail_data(std::move(message)); }
  // The member `key` of the object `v`; missing → "missing field `key`".
  const types::Json& field(const types::Json& v, std::string_view key) const;
  // `v` itself when it is an object, else "expected struct <name>".
  const types::Json& record(const types::Json& v, std::string_view name) const;
  std::string text(const types::Json& v) const;
  // The member `key` as a text; absent or null → nothing.
  std::optional<std::string> optional_text(const types::Json& v, std::string_view key) const;
  uint32_t u32(const types::Json& v) const;
  // The index in `names` of the object's "type" member; `expected` names the
  // union when `v` is not an object.
  size_t variant(const types::Json& v, std::string_view expected, std::span<const std::string_view> names) const;

 private:
  const types::JsonCursor& cursor_;
};

}  // namespace kestrune::llm::wire
