/*
 * Renders workspaces as API JSON and builds WorkspaceError, whose kind drives both its diagnostic
 * and its mapping to an HTTP API error. Each factory fixes the display text. Only InvalidInput and
 * Backend carry a message, and diagnostic() and the API mapping pass it on.
 */
#include "api/services/workspaces.h"

#include "api/services/audit_util.h"
#include "types/ids.h"

namespace kestrune::api {

types::Json workspace_json(const Workspace& workspace) {
  types::Json out = types::Json::object();
  // The 16-byte id goes out in the text form produced by types::uuid_to_string.
  out["id"] = types::uuid_to_string(workspace.id);
  out["name"] = workspace.name;
  out["archived"] = workspace.archived;
  out["created_at"] = api_timestamp(workspace.created_at);
  return out;
}

WorkspaceError::WorkspaceError(Kind kind, std::string message, std::string display)
    : types::Error(std::move(display)), kind_(kind), message_(std::move(message)) {}

WorkspaceError WorkspaceError::not_found() { return {Kind::NotFound, "", "workspace not found"}; }
WorkspaceError WorkspaceError::duplicate_name() {
  return {Kind::DuplicateName, "", "workspace name already exists"};
}
WorkspaceError WorkspaceError::invalid_input(std::string message) {
  // The bare message is kept beside the prefixed display, so the API mapping can show it without
  // the "invalid input: " prefix.
  std::string display = "invalid input: " + message;
  return {Kind::InvalidInput, std::move(message), std::move(display)};
}
WorkspaceError WorkspaceError::backend(std::string message) {
  std::string display = "workspace backend error: " + message;
  return {Kind::Backend, std::move(message), std::move(display)};
}

types::Diag WorkspaceError::diagnostic() const {
  switch (kind_) {
    case Kind::NotFound:
      return types::Diag::tuple("NotFound");
    case Kind::DuplicateName:
      return types::Diag::tuple("DuplicateName");
    case Kind::InvalidInput:
      return types::Diag::tuple("InvalidInput", {types::Diag::text(message_)});
    case Kind::Backend:
      // Backend breaks out so that the return after the switch serves it, and also any value
      // outside the enumerators.
      break;
  }
  return types::Diag::tuple("Backend", {types::Diag::text(message_)});
}

web::ApiError workspace_error_to_api_error(const WorkspaceError& error) {
  switch (error.kind()) {
    case WorkspaceError::Kind::NotFound:
      return web::ApiError::not_found();
    case WorkspaceError::Kind::DuplicateName:
      return web::ApiError::conflict("workspace name already exists");
    case WorkspaceError::Kind::InvalidInput:
      return web::ApiError::invalid_request(error.message());
    case WorkspaceError::Kind::Backend:
      break;
  }
  // Only this path adds the "workspace: " prefix; as in diagnostic(), an unknown kind also ends up
  // here.
  return web::ApiError::internal("workspace: " + error.message());
}

}  // namespace kestrune::api
