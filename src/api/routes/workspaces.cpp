// Workspaces: list, create, rename or archive, remove. Each route reads its
// path and then its query or body (the readers refuse first), then needs
// AppState::workspaces (503 "workspace repository not wired" without one)
// and makes one store call.
#include "api/routes.h"
#include "api/routes/store_answer.h"
#include "api/services/workspaces.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

using types::Json;

// Returns the shared repository handle so each handler keeps it for its one call; the 503 is
// thrown before any store call is made.
std::shared_ptr<WorkspaceStore> workspace_store(const AppState& state) {
  if (!state.workspaces) throw web::ApiError::service_unavailable("workspace repository not wired");
  return state.workspaces;
}

// Runs one store call through answer_store_call with workspace_error_to_api_error as the converter
// for WorkspaceError; the template keeps each call's own result type.
template <typename T>
async::Task<T> workspace_answer(async::Task<T> op) {
  return answer_store_call<WorkspaceError>(std::move(op), workspace_error_to_api_error);
}

async::Task<web::Response> handle_list_workspaces(AppState state, web::Request request) {
  // An absent include_archived counts as false.
  bool include_archived = web::QueryParams(request.query).boolean("include_archived").value_or(false);
  auto store = workspace_store(state);
  std::vector<Workspace> rows = co_await workspace_answer(store->list(include_archived));
  Json out = Json::array();
  for (const Workspace& w : rows) out.push_back(workspace_json(w));
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_create_workspace(AppState state, web::Request request) {
  Json body = web::read_json_body(request);
  // The body is parsed and name is required before the repository is checked, so a bad body is
  // refused even without a repository.
  std::string name = web::JsonBodyFields(body, "CreateWorkspaceRequest").required_text("name");
  auto store = workspace_store(state);
  Workspace created = co_await workspace_answer(store->create(std::move(name)));
  co_return web::Response::json(201, workspace_json(created));
}

// The path id must parse as a UUID before the body is read. Both patch fields are optional, so a
// body of {} reaches the store with both absent.
async::Task<web::Response> handle_update_workspace(AppState state, web::Request request) {
  WorkspaceId id = web::uuid_path_param(request, "id");
  Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "UpdateWorkspaceRequest");
  UpdateWorkspaceRequest patch{fields.optional_text("name"), fields.optional_bool("archived")};
  auto store = workspace_store(state);
  Workspace updated = co_await workspace_answer(store->update(id, std::move(patch)));
  co_return web::Response::json(200, workspace_json(updated));
}

async::Task<web::Response> handle_delete_workspace(AppState state, web::Request request) {
  WorkspaceId id = web::uuid_path_param(request, "id");
  auto store = workspace_store(state);
  // The awaited call's result is not used; success is 204 with no body.
  co_await workspace_answer(store->delete_workspace(id));
  co_return web::Response::empty(204);
}

}  // namespace

// The collection path takes GET and POST, and a single workspace takes PUT and DELETE.
void register_workspace_routes(web::Router& router, const AppState& state) {
  router.route("/v1/workspaces", web::MethodRouter()
                                     .get(web::with_state(state, &handle_list_workspaces))
                                     .post(web::with_state(state, &handle_create_workspace)));
  router.route("/v1/workspaces/{id}", web::MethodRouter()
                                          .put(web::with_state(state, &handle_update_workspace))
                                          .delete_(web::with_state(state, &handle_delete_workspace)));
}

}  // namespace kestrune::api
