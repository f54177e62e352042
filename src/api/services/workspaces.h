// Workspaces: optional named groupings of the owner's work (sessions, boards,
// tasks, outcomes, packs and policies may point to one).
//
// The routes reach a store through AppState::workspaces. Serve wires no
// store, so every well-formed workspace request answers 503 "workspace
// repository not wired"; the mapping below is what the routes do when a
// store is present (tests use a fake one).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"
#include "web/error.h"

namespace kestrune::api {

using WorkspaceId = std::array<uint8_t, 16>;

struct Workspace {
  WorkspaceId id{};
  std::string name;
  bool archived = false;
  types::Timestamp created_at;
};

// {"id","name","archived","created_at"} (RFC 3339 with "Z").
types::Json workspace_json(const Workspace& workspace);

// Absent members leave the stored value unchanged; {"archived": false}
// un-archives.
struct UpdateWorkspaceRequest {
  std::optional<std::string> name;
  std::optional<bool> archived;
};

class WorkspaceError : public types::Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind { NotFound, DuplicateName, InvalidInput, Backend };

  static WorkspaceError not_found();
  static WorkspaceError duplicate_name();
  static WorkspaceError invalid_input(std::string message);
  static WorkspaceError backend(std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

 private:
  WorkspaceError(Kind kind, std::string message, std::string display);
  Kind kind_;
  std::string message_;
};

// NotFound 404; DuplicateName 409 "conflict: workspace name already
// exists"; InvalidInput 400 "invalid request: <message>"; Backend 500
// "internal error" (the log holds "workspace: <message>").
web::ApiError workspace_error_to_api_error(const WorkspaceError& error);

// The workspace store; shared by every request, safe for concurrent use.
// Operations fail with WorkspaceError.
class WorkspaceStore {
 public:
  virtual ~WorkspaceStore() = default;

  // One workspace by id (no route reads it).
  virtual async::Task<Workspace> get(WorkspaceId id) = 0;
  virtual async::Task<std::vector<Workspace>> list(bool include_archived) = 0;
  virtual async::Task<Workspace> create(std::string name) = 0;
  virtual async::Task<Workspace> update(WorkspaceId id, UpdateWorkspaceRequest patch) = 0;
  virtual async::Task<void> delete_workspace(WorkspaceId id) = 0;
};

}  // namespace kestrune::api
