// The watcher routes over AppState::watchers.
#include "api/services/watchers.h"

#include "api/routes.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

constexpr std::string_view kNotConfigured = "watcher introspector not configured";

// Only a NotFound watcher error becomes a not-found answer carrying the error's display text.
// Every other kind is answered as an internal error with the same text.
web::ApiError api_error_of(const WatcherError& e) {
  if (e.kind() == WatcherError::Kind::NotFound) return web::ApiError::not_found_detail(e.display());
  return web::ApiError::internal(e.display());
}

// The session_id query field is checked before the introspector, so a request without it is
// refused that way even when no introspector is configured. The summaries come back as a JSON
// array in the order the introspector lists them, and the array is empty when it has none.
async::Task<web::Response> handle_list_watchers(AppState state, web::Request request) {
  std::optional<std::string> session_id = web::QueryParams(request.query).text("session_id");
  if (!session_id) web::reject_query("missing field `session_id`");
  if (!state.watchers) throw web::ApiError::service_unavailable(std::string(kNotConfigured));
  std::vector<WatcherSummary> list;
  try {
    list = co_await state.watchers->list_watchers(std::move(*session_id));
  } catch (const WatcherError& e) {
    throw api_error_of(e);
  }
  types::Json out = types::Json::array();
  for (const auto& w : list) out.push_back(watcher_summary_json(w));
  co_return web::Response::json(200, out);
}

// Shared by the pause and resume routes: the flag picks the introspector call. The id is taken
// from the path only after the 503 check, and success is 204 with no body.
async::Task<web::Response> change_watcher(AppState state, web::Request request, bool pause) {
  if (!state.watchers) throw web::ApiError::service_unavailable(std::string(kNotConfigured));
  std::string id = web::path_param(request, "id");
  try {
    if (pause) {
      co_await state.watchers->pause_watcher(std::move(id));
    } else {
      co_await state.watchers->resume_watcher(std::move(id));
    }
  } catch (const WatcherError& e) {
    throw api_error_of(e);
  }
  co_return web::Response::empty(204);
}

async::Task<web::Response> handle_pause_watcher(AppState state, web::Request request) {
  return change_watcher(std::move(state), std::move(request), true);
}

async::Task<web::Response> handle_resume_watcher(AppState state, web::Request request) {
  return change_watcher(std::move(state), std::move(request), false);
}

}  // namespace

void register_watcher_routes(web::Router& router, const AppState& state) {
  router.route("/v1/watchers", web::MethodRouter().get(web::with_state(state, &handle_list_watchers)));
  router.route("/v1/watchers/{id}/pause", web::MethodRouter().post(web::with_state(state, &handle_pause_watcher)));
  router.route("/v1/watchers/{id}/resume", web::MethodRouter().post(web::with_state(state, &handle_resume_watcher)));
}

}  // namespace kestrune::api
