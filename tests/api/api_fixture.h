// Shared pieces of the API tests: in-memory stores and a test AppState
// (the runtime, request builders and log capture are the frame's, in
// web/web_fixture.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "api/app_state.h"
#include "llm/mock.h"
#include "storage/error.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"
#include "web/web_fixture.h"

namespace kestrune::testing_api {

// Sessions kept in a map; fail_with makes every call throw that error.
class MemorySessions final : public storage::SessionRepository {
 public:
  void put(storage::SessionRecord record);
  void fail_with(std::optional<storage::StorageError> error);

  asio::awaitable<void> insert_session(storage::SessionRecord record) override;
  asio::awaitable<std::optional<storage::SessionRecord>> get_session(std::string id) override;
  asio::awaitable<std::vector<storage::SessionRecord>> list_sessions(std::string user_id, int64_t limit,
                                                                     int64_t offset) override;
  asio::awaitable<void> touch_session(std::string id) override;
  asio::awaitable<void> archive_session(std::string id) override;
  asio::awaitable<void> delete_session(std::string id) override;
  asio::awaitable<void> fork_session(std::string parent_id, std::string fork_message_id,
                                     storage::SessionRecord fork) override;
  asio::awaitable<void> update_session(std::string id, std::optional<std::string> title,
                                       std::optional<std::string> working_dir) override;

 private:
  void maybe_fail();
  std::mutex mu_;
  std::map<std::string, storage::SessionRecord> sessions_;
  std::optional<storage::StorageError> failure_;
};

// An AppState over in-memory sessions, no messages store, the mock backend
// and an empty tool box.
api::AppState test_state(std::shared_ptr<storage::SessionRepository> sessions = std::make_shared<MemorySessions>());

}  // namespace kestrune::testing_api
