// Rows of route families whose service is not part of this build yet. Each
// reads the body its real handler will read (so limits and content-type
// refusals already hold) and answers 503 "<what> not available in this
// build". A family's own change replaces its rows.
#pragma once

#include <string>

#include "api/router.h"

namespace kestrune::api {

enum class PlaceholderBody { None, Json, Text };

Handler unavailable(std::string what, PlaceholderBody body = PlaceholderBody::None);

}  // namespace kestrune::api
