// Reading the platforms' JSON records strictly: members not named are
// ignored, `null` counts as absent, a value of the wrong type fails with a
// types::JsonError (Data) whose message says what is wrong ("invalid type:
// ..., expected a string"). The adapters put their own prefix before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/json.h"

namespace kestrune::im_gateway {

// Fails unless `value` is an object ("expected struct <name>").
const types::Json& expect_object(const types::Json& value, std::string_view name);
// The member, or nullptr when absent or null.
const types::Json* optional_member(const types::Json& object, std::string_view key);
// An object member: absent or null → nullptr; not an object → fails.
const types::Json* optional_object(const types::Json& object, std::string_view key, std::string_view name);
std::optional<std::string> optional_string(const types::Json& object, std::string_view key);
// An integer that fits a signed 64-bit value (a fraction or a string fails).
std::optional<int64_t> optional_i64(const types::Json& object, std::string_view key);
// `value` as a signed 64-bit integer when it is one; none otherwise.
std::optional<int64_t> as_i64(const types::Json& value);

// `Some("...")` (quoted and escaped) or `None`.
std::string debug_option(const std::optional<std::string>& value);

}  // namespace kestrune::im_gateway
