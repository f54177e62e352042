// What the persona and the team routes share: their store errors as API
// errors, and the readers of UUIDs in request bodies.
#pragma once

#include <string_view>
#include <vector>

#include "personas/personas.h"
#include "types/json.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

// A store error as the answer of the routes of `noun` ("persona" or
// "team"): NotFound 404; Duplicate 409 "duplicate <noun> name: <text>";
// Archived 422 "<noun> is archived and cannot be attached";
// InvalidArgument 400 with its text; the rest 500 with
// "<noun> repository error: <display>" for the log only.
web::ApiError persona_store_error_to_api_error(const personas::PersonaError& e, std::string_view noun);

// The two routes' own names for the mapping above.
web::ApiError persona_error_to_api_error(const personas::PersonaError& e);
web::ApiError team_error_to_api_error(const personas::PersonaError& e);

// A text holding a UUID in any standard form; 422 otherwise.
personas::Uuid body_uuid(const std::string& text);
std::vector<personas::Uuid> body_uuids(const std::vector<std::string>& texts);

// The member `key`, an array of strings. Absent: 422 "missing field" when
// `required`, else empty. Null or another type: 422.
std::vector<std::string> body_strings(const web::JsonBodyFields& fields, std::string_view key, bool required);

}  // namespace kestrune::api
