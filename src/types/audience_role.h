// The audience of a content annotation in the editor protocol: who a piece of
// content is meant for.
#pragma once

#include <array>
#include <string_view>

#include "types/json.h"

namespace kestrune::types {

enum class AudienceRole { Assistant, User };
inline constexpr std::array<AudienceRole, 2> kAllAudienceRoles{AudienceRole::Assistant, AudienceRole::User};

std::string_view to_string(AudienceRole r);  // "assistant", "user"

// Reads the role from JSON: its name ("assistant", "user") or its index (0,
// 1). Throws JsonError (Data): another name gives "unknown variant `x`,
// expected `assistant` or `user`", another index an invalid-value error, any
// other value (an object, a list, ...) an invalid-type error.
AudienceRole audience_role_from_json(const Json& json);

}  // namespace kestrune::types
