// Shared pieces of the API tests: a runtime to drive handlers, request
// builders, a log capture, in-memory stores and a test AppState.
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
#include "async/runtime.h"
#include "llm/mock.h"
#include "log/log.h"
#include "storage/error.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"
#include "web/http_types.h"

namespace kestrune::testing_api {

// One runtime per test binary (starting threads per test would be slow).
async::Runtime& runtime();

template <typename T>
T run(asio::awaitable<T> task) {
  return runtime().run(std::move(task));
}

web::Request make_request(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

// A JSON body with its content type.
web::Request json_request(std::string method, std::string target, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {});

// The value of the first header of that name, or "" (absent).
std::string header(const web::Response& r, std::string_view name);

// Log lines captured from any thread, filter set for the capture's life.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }

 private:
  static void add(void* self, std::string_view line);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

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
