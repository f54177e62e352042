// Forking a session at one of its messages.
#include "api/routes.h"
#include "api/services/session_view.h"
#include "log/log.h"
#include "types/utf8.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

// ParentNotFound and NotFound both become a bare 404, NotActive a 409 and InvalidArgument a 400
// carrying the error's text; Storage leaves the switch, is logged and answers as an internal error
// holding the exception.
web::ApiError api_error_of(const sessions_bridge::SessionForkError& e) {
  using Kind = sessions_bridge::SessionForkError::Kind;
  switch (e.kind()) {
    case Kind::ParentNotFound:
    case Kind::NotFound:
      return web::ApiError::not_found();
    case Kind::NotActive:
      return web::ApiError::conflict(e.text());
    case Kind::InvalidArgument:
      return web::ApiError::bad_request(e.text());
    case Kind::Storage:
      break;
  }
  log::error("kestrune_api::routes::sessions", "session fork repository error", {{"err", e.display()}});
  return web::ApiError::internal(std::make_exception_ptr(e));
}

}  // namespace

// POST /v1/sessions/{id}/fork {"from_message_id", "title"?}: 201 with the
// new session.
async::Task<web::Response> handle_fork_session(AppState state, web::Request request) {
  // The path id and body fields are read before the forker check, so a body without
  // from_message_id is refused even when forking is not wired.
  std::string parent_id = web::path_param(request, "id");
  types::Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "ForkSessionRequest");
  std::string from_message_id = fields.required_text("from_message_id");
  std::optional<std::string> title = fields.optional_text("title");

  if (!state.session_forker) throw web::ApiError::service_unavailable("fork not wired");
  // A message id made only of Unicode white space, such as "  ", counts as empty and gets 400; the
  // id itself is passed on untrimmed.
  if (types::trim_unicode_white_space(from_message_id).empty()) {
    throw web::ApiError::bad_request("from_message_id must be non-empty");
  }
  // The parent is looked up first so an unknown session id answers 404 before the forker is
  // called; the forker receives the stored record's id.
  auto parent = co_await state.sessions->get_session(parent_id);
  if (!parent) throw web::ApiError::not_found();
  storage::SessionRecord fork;
  try {
    fork = co_await state.session_forker->fork_at_message(parent->id, std::move(from_message_id), std::move(title));
  } catch (const sessions_bridge::SessionForkError& e) {
    throw api_error_of(e);
  }
  co_return web::Response::json(201, to_json(session_view_from_record(std::move(fork))));
}

void register_fork_routes(web::Router& router, const AppState& state) {
  router.route("/v1/sessions/{id}/fork", web::MethodRouter().post(web::with_state(state, &handle_fork_session)));
}

}  // namespace kestrune::api
