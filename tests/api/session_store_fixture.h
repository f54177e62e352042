// The API over a real, migrated SQLite store: the session and message
// repositories, the forker, and helpers to write rows directly.
#pragma once

#include <string>

#include "api/app_state.h"
#include "api/routes.h"
#include "api_fixture.h"
#include "repositories/store_and_lock_probe.h"
#include "sessions_bridge/session_forker.h"
#include "types/base64.h"
#include "web/router.h"

namespace kestrune::testing_api {

class SessionStore {
 public:
  explicit SessionStore(bool owner_auth = true) {
    state_.emplace(test_state(std::make_shared<storage::SqliteSessionRepository>(store_.pool())));
    state_->messages = std::make_shared<storage::SqliteMessageRepository>(store_.pool());
    state_->session_forker = std::make_shared<sessions_bridge::RepositorySessionForker>(state_->sessions);
    if (owner_auth) state_->owner_auth = std::make_shared<web::BasicOwnerAuth>("owner", "pw");
  }

  api::AppState& state() { return *state_; }
  const storage::testing::MigratedStore& store() const { return store_; }

  // Builds the router from the state as it is now.
  web::Router router() {
    testing_web::LogCapture quiet("error");
    return api::build_api_router(*state_);
  }

  static std::pair<std::string, std::string> owner() {
    return {"Authorization", "Basic " + types::encode_base64("owner:pw", types::Base64Alphabet::Standard,
                                                             types::Base64Padding::Canonical)};
  }

  // A session row written directly.
  void add_session(const std::string& id, const std::string& user = "owner", const std::string& title_sql = "NULL",
                   const std::string& status = "active", const std::string& updated_at = "2026-01-01T00:00:00Z") {
    store_.exec("INSERT INTO sessions (id, user_id, title, model, status, created_at, updated_at) VALUES ('" + id +
                "', '" + user + "', " + title_sql + ", 'm', '" + status + "', '2026-01-01T00:00:00Z', '" + updated_at +
                "')");
  }
  // A message row written directly; `content` is the stored JSON array.
  void add_message(const std::string& id, const std::string& session, const std::string& role,
                   const std::string& content, const std::string& created_at) {
    store_.exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('" + id + "', '" + session +
                "', '" + role + "', '" + content + "', '" + created_at + "')");
  }

 private:
  storage::testing::MigratedStore store_;
  std::optional<api::AppState> state_;
};

}  // namespace kestrune::testing_api
