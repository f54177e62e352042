/*
 * Converts AudienceRole to its name and reads it from JSON as a name or an index. Both use kNames,
 * whose order matches the enum values, so to_string indexes it directly. Every failure throws
 * JsonError with the Data category.
 */
#include "types/audience_role.h"

#include <fmt/format.h>

#include "types/yaml.h"

namespace kestrune::types {

namespace {
constexpr std::string_view kNames[] = {"assistant", "user"};

[[noreturn]] void fail(std::string message) { throw JsonError(std::move(message), JsonError::Category::Data); }
}  // namespace

std::string_view to_string(AudienceRole r) { return kNames[static_cast<size_t>(r)]; }

AudienceRole audience_role_from_json(const Json& json) {
  if (json.is_string()) {
    const auto& s = json.get_ref<const std::string&>();
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (kNames[i] == s) return kAllAudienceRoles[i];
    }
    fail(unknown_variant_message(s, kNames));
  }
  // Only 0 and 1 map to a role. Index 2 or -1 reaches the invalid-value branch, while a float,
  // object or list gets the invalid-type message.
  if (json.is_number_unsigned() && json.get<uint64_t>() < std::size(kNames)) {
    return kAllAudienceRoles[json.get<uint64_t>()];
  }
  if (json.is_number_integer()) {
    fail(fmt::format("invalid value: {}, expected a role index, 0 or 1", describe_json_value(json)));
  }
  fail(invalid_type_message(json, "a role name or index"));
}

}  // namespace kestrune::types
