// Session routes: sessions, their messages, and the turn running on them.
#pragma once

#include "api/app_state.h"
#include "api/http_types.h"

namespace kestrune::api {

// GET /v1/sessions/{id}/status: {"in_flight": bool}; 404 for an unknown
// session (its status does not matter).
async::Task<Response> handle_turn_status(AppState state, Request request);

// POST /v1/sessions/{id}/cancel: cancels the session's running turn;
// {"cancelled": bool}. No session lookup; any body is ignored.
async::Task<Response> handle_cancel_turn(AppState state, Request request);

}  // namespace kestrune::api
