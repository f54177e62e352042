/*
 * Forks sessions over the session repository: fork_at_message reads the parent, checks it is
 * active, builds a new active record copying the parent's user, model and working directory, then
 * asks the repository to fork at the given message. Repository errors are mapped to
 * SessionForkError by fork_error_of, and fork_title chooses the fork's name.
 */
#include "sessions_bridge/session_forker.h"

#include "storage/error.h"
#include "types/ids.h"
#include "types/utf8.h"

namespace kestrune::sessions_bridge {

namespace {

constexpr std::string_view kForkPrefix = "Fork: ";

// A repository NotFound becomes the plain NotFound kind, distinct from ParentNotFound, which is
// raised only when get_session returns no record. InvalidArgument and Unsupported keep the bare
// message; any other kind carries the full display text.
SessionForkError fork_error_of(const storage::StorageError& e) {
  switch (e.kind()) {
    case storage::StorageError::Kind::NotFound:
      return SessionForkError::not_found();
    case storage::StorageError::Kind::InvalidArgument:
      return SessionForkError::invalid_argument(e.message());
    case storage::StorageError::Kind::Unsupported:
      return SessionForkError::storage(e.message());
    default:
      return SessionForkError::storage(e.display());
  }
}

}  // namespace

// text holds the bare detail used by diagnostic, display the full text handed to types::Error.
SessionForkError::SessionForkError(Kind kind, std::string text, std::string display)
    : types::Error(std::move(display)), kind_(kind), text_(std::move(text)) {}

SessionForkError SessionForkError::parent_not_found() {
  return SessionForkError(Kind::ParentNotFound, "", "parent session not found");
}

SessionForkError SessionForkError::not_found() { return SessionForkError(Kind::NotFound, "", "not found"); }

SessionForkError SessionForkError::not_active(std::string status) {
  std::string display = "session is not active: " + status;
  return SessionForkError(Kind::NotActive, std::move(status), std::move(display));
}

SessionForkError SessionForkError::invalid_argument(std::string text) {
  std::string display = "invalid argument: " + text;
  return SessionForkError(Kind::InvalidArgument, std::move(text), std::move(display));
}

SessionForkError SessionForkError::storage(std::string text) {
  std::string display = "storage: " + text;
  return SessionForkError(Kind::Storage, std::move(text), std::move(display));
}

types::Diag SessionForkError::diagnostic() const {
  switch (kind_) {
    case Kind::ParentNotFound:
      return types::Diag::tuple("ParentNotFound");
    case Kind::NotFound:
      return types::Diag::tuple("NotFound");
    case Kind::NotActive:
      return types::Diag::tuple("NotActive", {types::Diag::text(text_)});
    case Kind::InvalidArgument:
      return types::Diag::tuple("InvalidArgument", {types::Diag::text(text_)});
    case Kind::Storage:
      return types::Diag::tuple("Storage", {types::Diag::text(text_)});
  }
  // Reached only for a value outside the enumerators.
  return types::Diag::tuple("Storage", {types::Diag::text(text_)});
}

std::optional<std::string> fork_title(const std::optional<std::string>& requested,
                                      const std::optional<std::string>& parent_title) {
  // Example: requested "  " trims to empty, so parent "Notes" gives "Fork: Notes" while parent
  // "Fork: Notes" is returned unchanged; requested " Plan " gives "Plan".
  if (requested) {
    std::string_view trimmed = types::trim_unicode_white_space(*requested);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (!parent_title) return std::nullopt;
  if (parent_title->starts_with(kForkPrefix)) return *parent_title;
  return std::string(kForkPrefix) + *parent_title;
}

RepositorySessionForker::RepositorySessionForker(std::shared_ptr<storage::SessionRepository> sessions)
    : sessions_(std::move(sessions)) {}

async::Task<storage::SessionRecord> RepositorySessionForker::fork_at_message(std::string parent_id,
                                                                             std::string from_message_id,
                                                                             std::optional<std::string> title) {
  // The local shared_ptr copy keeps the repository alive across the suspensions below.
  auto sessions = sessions_;
  std::optional<storage::SessionRecord> parent;
  try {
    parent = co_await sessions->get_session(parent_id);
  } catch (const storage::StorageError& e) {
    throw fork_error_of(e);
  }
  if (!parent) throw SessionForkError::parent_not_found();
  if (parent->status != storage::SessionStatus::Active) {
    throw SessionForkError::not_active(std::string(storage::to_string(parent->status)));
  }
  const auto now = types::Timestamp::now();
  storage::SessionRecord fork;
  fork.id = types::new_session_id();
  fork.user_id = parent->user_id;
  fork.title = fork_title(title, parent->title);
  fork.model = parent->model;
  fork.status = storage::SessionStatus::Active;
  fork.created_at = now;
  fork.updated_at = now;
  // parent->id comes from the stored record, while fork_session is called with parent_id as given.
  fork.parent_session_id = parent->id;
  fork.forked_from_message_id = from_message_id;
  fork.working_dir = parent->working_dir;
  try {
    co_await sessions->fork_session(parent_id, from_message_id, fork);
  } catch (const storage::StorageError& e) {
    throw fork_error_of(e);
  }
  // The record returned is the one built here, not a reread from storage.
  co_return fork;
}

}  // namespace kestrune::sessions_bridge
