// What the incident routes share with the public alert-ingest webhook.
#pragma once

#include "api/app_state.h"
#include "async/awaitable.h"
#include "incidents/records.h"
#include "types/json.h"
#include "web/http_types.h"

namespace kestrune::api {

// Stores a normalised alert with the whole body as its raw payload: 201
// {"incident","was_duplicate":false} after the "incident.open" audit entry,
// or 200 {"incident","was_duplicate":true} for a refreshed live twin.
// REQUIRES: state.incidents is set.
async::Task<web::Response> open_incident(AppState state, incidents::NewIncident alert, types::Json body);

}  // namespace kestrune::api
