#include "api/routes/sessions.h"

#include "api/error.h"
#include "api/extract.h"
#include "api/routes.h"
#include "api/routes/placeholder.h"

namespace kestrune::api {

async::Task<Response> handle_turn_status(AppState state, Request request) {
  std::string id = path_param(request, "id");
  auto session = co_await state.sessions->get_session(id);
  if (!session) throw ApiError::not_found();
  types::Json body = types::Json::object();
  body["in_flight"] = state.in_flight_turns->is_in_flight(id);
  co_return Response::json(200, body);
}

async::Task<Response> handle_cancel_turn(AppState state, Request request) {
  std::string id = path_param(request, "id");
  types::Json body = types::Json::object();
  body["cancelled"] = state.in_flight_turns->cancel(id);
  co_return Response::json(200, body);
}

void register_session_routes(Router& router, const AppState& state) {
  const std::string what = "session routes";
  const auto json = PlaceholderBody::Json;
  router.route("/v1/sessions", MethodRouter().get(unavailable(what)).post(unavailable(what, json)));
  router.route("/v1/sessions/{id}", MethodRouter().get(unavailable(what)).patch(unavailable(what, json)));
  router.route("/v1/sessions/{id}/messages", MethodRouter().get(unavailable(what)).post(unavailable(what, json)));
  router.route("/v1/sessions/{session_id}/messages/{message_id}", MethodRouter().delete_(unavailable(what)));
  router.route("/v1/sessions/{id}/cancel", MethodRouter().post(with_state(state, &handle_cancel_turn)));
  router.route("/v1/sessions/{id}/status", MethodRouter().get(with_state(state, &handle_turn_status)));
}

}  // namespace kestrune::api
