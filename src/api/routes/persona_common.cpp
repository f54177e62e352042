/*
 * Turns persona-store errors into API errors with a noun chosen by the caller, and reads UUIDs and
 * string arrays from request bodies for the persona and team routes. The body readers refuse bad
 * input through reject_json_shape, so callers never receive a partial result.
 */
#include "api/routes/persona_common.h"

#include <string>

#include "types/ids.h"

namespace kestrune::api {

web::ApiError persona_store_error_to_api_error(const personas::PersonaError& e, std::string_view noun) {
  using Kind = personas::PersonaError::Kind;
  switch (e.kind()) {
    case Kind::NotFound: return web::ApiError::not_found();
    case Kind::Duplicate: return web::ApiError::conflict("duplicate " + std::string(noun) + " name: " + e.detail());
    case Kind::Archived: return web::ApiError::unprocessable(std::string(noun) + " is archived and cannot be attached");
    case Kind::InvalidArgument: return web::ApiError::bad_request(e.detail());
    // ForeignKey, Database and Serialization break out of the switch and share the 500 below,
    // whose text carries the noun and the store's display.
    case Kind::ForeignKey:
    case Kind::Database:
    case Kind::Serialization: break;
  }
  return web::ApiError::internal(std::string(noun) + " repository error: " + e.display());
}

personas::Uuid body_uuid(const std::string& text) {
  std::string why;
  auto id = types::parse_uuid_text(text, why);
  // The parser's reason is appended to the refusal, so the client learns why the text is not a
  // UUID.
  if (!id) web::reject_json_shape("UUID parsing failed: " + why);
  return *id;
}

std::vector<personas::Uuid> body_uuids(const std::vector<std::string>& texts) {
  std::vector<personas::Uuid> out;
  out.reserve(texts.size());
  // The first text that fails refuses the whole list.
  for (const auto& text : texts) out.push_back(body_uuid(text));
  return out;
}

std::vector<std::string> body_strings(const web::JsonBodyFields& fields, std::string_view key, bool required) {
  const types::Json* member = fields.member(key);
  if (!member) {
    if (required) web::reject_json_shape("missing field `" + std::string(key) + "`");
    return {};
  }
  if (member->is_null()) web::reject_json_shape(types::invalid_type_message(*member, "a sequence"));
  // Absent and null are handled above, so this dereference runs only for a member that is present
  // and not null.
  return *fields.optional_strings(key);
}

}  // namespace kestrune::api
