// Workspaces: no workspace store is wired in this server, so every route
// answers 503 after reading its request.
#include "api/error.h"
#include "api/extract.h"
#include "api/routes.h"

namespace kestrune::api {

namespace {

async::Task<Response> workspace_store_missing(Request request) {
  if (request.method == "POST" || request.method == "PUT") (void)read_json_body(request);
  if (request.method == "GET") (void)QueryParams(request.query).boolean("include_archived");
  throw ApiError::service_unavailable("workspace repository not wired");
  co_return Response{};
}

}  // namespace

void register_workspace_routes(Router& router, const AppState&) {
  router.route("/v1/workspaces", MethodRouter().get(&workspace_store_missing).post(&workspace_store_missing));
  router.route("/v1/workspaces/{id}", MethodRouter().put(&workspace_store_missing).delete_(&workspace_store_missing));
}

}  // namespace kestrune::api
