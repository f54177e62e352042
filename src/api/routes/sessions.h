// Session routes: sessions, their messages, and the turn running on them.
//
// Every handler reads its request first (path, query, body), then works on
// the stores of its AppState copy; store failures answer 500 "storage
// failure" (the cause is logged by ApiError).
#pragma once

#include <string>

#include "api/app_state.h"
#include "storage/repositories/messages.h"
#include "web/http_types.h"

namespace kestrune::api {

// POST /v1/sessions: 201 with the new session. The user is the
// authenticated owner, else the body's user_id; 400 "user_id is required"
// when that is empty.
async::Task<web::Response> handle_create_session(AppState state, web::Request request);
// GET /v1/sessions?user_id&offset&limit: the user's sessions, newest first;
// limit 100 by default, clamped to 1..1000; a negative offset is 0.
async::Task<web::Response> handle_list_sessions(AppState state, web::Request request);
// GET /v1/sessions/{id}.
async::Task<web::Response> handle_get_session(AppState state, web::Request request);
// PATCH /v1/sessions/{id}: replaces the title and working directory that
// are given (null or absent keep them) and answers the session as re-read.
async::Task<web::Response> handle_update_session(AppState state, web::Request request);

// GET /v1/sessions/{id}/messages?limit&offset: a page of the session's
// messages, oldest first; limit 100 by default, clamped to 1..1000.
async::Task<web::Response> handle_list_messages(AppState state, web::Request request);
// POST /v1/sessions/{id}/messages {"content", "model"?, "mode"?}: starts a
// turn and answers its events as server-sent events.
async::Task<web::Response> handle_send_message(AppState state, web::Request request);
// DELETE /v1/sessions/{session_id}/messages/{message_id}: 204; 404 when the
// store has no such message in that session.
async::Task<web::Response> handle_delete_message(AppState state, web::Request request);

// GET /v1/sessions/{id}/status: {"in_flight": bool}; 404 for an unknown
// session (its status does not matter).
async::Task<web::Response> handle_turn_status(AppState state, web::Request request);
// POST /v1/sessions/{id}/cancel: cancels the session's running turn;
// {"cancelled": bool}. No session lookup; any body is ignored.
async::Task<web::Response> handle_cancel_turn(AppState state, web::Request request);

// One stored message as the routes show it: {"id","session_id","role",
// "content" (the blocks, "type" first),"created_at"}, compact.
std::string message_json_text(const storage::MessageRecord& message);

}  // namespace kestrune::api
