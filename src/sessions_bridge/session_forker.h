// Forking a session at one of its messages: a new session that continues the
// parent's conversation up to and including that message.
//
// The fork route and anything else that forks hold the SessionForker
// interface; RepositorySessionForker is the implementation over the session
// store. Shared and stateless: any number of forks may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "storage/repositories/sessions.h"
#include "types/error.h"

namespace kestrune::sessions_bridge {

// Display texts: "parent session not found", "not found", "session is not
// active: <status>", "invalid argument: <text>", "storage: <text>".
class SessionForkError : public types::Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind { ParentNotFound, NotFound, NotActive, InvalidArgument, Storage };

  static SessionForkError parent_not_found();
  static SessionForkError not_found();
  static SessionForkError not_active(std::string status);
  static SessionForkError invalid_argument(std::string text);
  static SessionForkError storage(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The status word (NotActive) or the text (InvalidArgument, Storage).
  const std::string& text() const noexcept { return text_; }
  types::Diag diagnostic() const override;

 private:
  SessionForkError(Kind kind, std::string text, std::string display);
  Kind kind_;
  std::string text_;
};

class SessionForker {
 public:
  virtual ~SessionForker() = default;
  // Creates the fork of `parent_id` cut at `from_message_id` (used as given)
  // and gives the stored record. `title`, trimmed, names the fork; when it is
  // absent or blank the fork takes "Fork: " and the parent's title (once: a
  // parent already titled "Fork: ..." lends its title unchanged), or none
  // when the parent has none. Throws SessionForkError.
  virtual async::Task<storage::SessionRecord> fork_at_message(std::string parent_id, std::string from_message_id,
                                                              std::optional<std::string> title) = 0;
};

class RepositorySessionForker final : public SessionForker {
 public:
  explicit RepositorySessionForker(std::shared_ptr<storage::SessionRepository> sessions);
  async::Task<storage::SessionRecord> fork_at_message(std::string parent_id, std::string from_message_id,
                                                      std::optional<std::string> title) override;

 private:
  std::shared_ptr<storage::SessionRepository> sessions_;
};

// The fork's title by the rule above.
std::optional<std::string> fork_title(const std::optional<std::string>& requested,
                                      const std::optional<std::string>& parent_title);

}  // namespace kestrune::sessions_bridge
