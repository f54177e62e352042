/*
 * Reads typed members out of parsed JSON objects. A member of the wrong type throws a
 * Data-category JsonError carrying the reader's own type message.
 */
#include "im_gateway/json_fields.h"

#include <limits>

namespace kestrune::im_gateway {

namespace {
[[noreturn]] void fail_field(std::string message) {
  throw types::JsonError(std::move(message), types::JsonError::Category::Data);
}
}  // namespace

const types::Json& expect_object(const types::Json& value, std::string_view name) {
  if (!value.is_object()) fail_field(types::invalid_type_message(value, "struct " + std::string(name)));
  return value;
}

const types::Json* optional_member(const types::Json& object, std::string_view key) {
  auto it = object.find(key);
  // A null member is treated exactly like a missing one.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const types::Json* optional_object(const types::Json& object, std::string_view key, std::string_view name) {
  const types::Json* v = optional_member(object, key);
  // Only a present, non-null member is checked; a non-object throws, naming "struct " followed by
  // name.
  if (v) expect_object(*v, name);
  return v;
}

std::optional<std::string> optional_string(const types::Json& object, std::string_view key) {
  const types::Json* v = optional_member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail_field(types::invalid_type_message(*v, "a string"));
  return v->get<std::string>();
}

std::optional<int64_t> as_i64(const types::Json& value) {
  // Signed integers pass directly, and unsigned ones only up to the int64 maximum. So 2^63 gives
  // nullopt, as does any float or non-number.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

std::optional<int64_t> optional_i64(const types::Json& object, std::string_view key) {
  const types::Json* v = optional_member(object, key);
  if (!v) return std::nullopt;
  auto n = as_i64(*v);
  // A member that is present but not an i64 throws, whereas an absent or null member gives
  // nullopt.
  if (!n) fail_field(types::invalid_type_message(*v, "i64"));
  return n;
}

std::string debug_option(const std::optional<std::string>& value) {
  // Renders Some("...") around the quoted value, or None.
  return value ? "Some(" + types::debug_quote(*value) + ")" : std::string("None");
}

}  // namespace kestrune::im_gateway
