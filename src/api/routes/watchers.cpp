// The watcher routes over AppState::watchers.
#include "api/watchers.h"

#include "api/error.h"
#include "api/extract.h"
#include "api/routes.h"

namespace kestrune::api {

namespace {

constexpr std::string_view kNotConfigured = "watcher introspector not configured";

ApiError api_error_of(const WatcherError& e) {
  if (e.kind() == WatcherError::Kind::NotFound) return ApiError::not_found_detail(e.display());
  return ApiError::internal(e.display());
}

async::Task<Response> handle_list_watchers(AppState state, Request request) {
  std::optional<std::string> session_id = QueryParams(request.query).text("session_id");
  if (!session_id) reject_query("missing field `session_id`");
  if (!state.watchers) throw ApiError::service_unavailable(std::string(kNotConfigured));
  std::vector<WatcherSummary> list;
  try {
    list = co_await state.watchers->list_watchers(std::move(*session_id));
  } catch (const WatcherError& e) {
    throw api_error_of(e);
  }
  types::Json out = types::Json::array();
  for (const auto& w : list) out.push_back(watcher_summary_json(w));
  co_return Response::json(200, out);
}

async::Task<Response> change_watcher(AppState state, Request request, bool pause) {
  if (!state.watchers) throw ApiError::service_unavailable(std::string(kNotConfigured));
  std::string id = path_param(request, "id");
  try {
    if (pause) {
      co_await state.watchers->pause_watcher(std::move(id));
    } else {
      co_await state.watchers->resume_watcher(std::move(id));
    }
  } catch (const WatcherError& e) {
    throw api_error_of(e);
  }
  co_return Response::empty(204);
}

async::Task<Response> handle_pause_watcher(AppState state, Request request) {
  return change_watcher(std::move(state), std::move(request), true);
}

async::Task<Response> handle_resume_watcher(AppState state, Request request) {
  return change_watcher(std::move(state), std::move(request), false);
}

}  // namespace

void register_watcher_routes(Router& router, const AppState& state) {
  router.route("/v1/watchers", MethodRouter().get(with_state(state, &handle_list_watchers)));
  router.route("/v1/watchers/{id}/pause", MethodRouter().post(with_state(state, &handle_pause_watcher)));
  router.route("/v1/watchers/{id}/resume", MethodRouter().post(with_state(state, &handle_resume_watcher)));
}

}  // namespace kestrune::api
