/*
 * Implements the in-memory session repository and the AppState factory used by the API tests.
 * MemorySessions keeps records in a std::map keyed by id under one mutex. fail_with stores an
 * error that maybe_fail rethrows at the start of each repository call except fork_session and
 * update_session, which throw unsupported. test_state wires a given session repository with a mock
 * LLM backend and an empty toolbox.
 */
#include "api_fixture.h"

namespace kestrune::testing_api {

void MemorySessions::put(storage::SessionRecord record) {
  std::lock_guard lk(mu_);
  // Overwrites any record with the same id, unlike insert_session.
  sessions_[record.id] = std::move(record);
}

// Passing std::nullopt clears the failure, so later calls succeed again.
void MemorySessions::fail_with(std::optional<storage::StorageError> error) {
  std::lock_guard lk(mu_);
  failure_ = std::move(error);
}

void MemorySessions::maybe_fail() {
  std::lock_guard lk(mu_);
  // Throws a copy and keeps the stored error, so each later call fails the same way until the
  // error is cleared.
  if (failure_) throw *failure_;
}

asio::awaitable<void> MemorySessions::insert_session(storage::SessionRecord record) {
  // maybe_fail takes and releases mu_ itself, so it must run before lk is taken. std::mutex is not
  // recursive, and calling it under the lock would deadlock.
  maybe_fail();
  std::lock_guard lk(mu_);
  // emplace leaves an existing record in place and returns false, which becomes a duplicate_key
  // error.
  if (!sessions_.emplace(record.id, record).second)
    throw storage::StorageError::duplicate_key("UNIQUE constraint failed");
  co_return;
}

asio::awaitable<std::optional<storage::SessionRecord>> MemorySessions::get_session(std::string id) {
  maybe_fail();
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) co_return std::nullopt;
  co_return it->second;
}

// limit and offset are ignored: every record of the user is returned, in id order as the map keeps
// them.
asio::awaitable<std::vector<storage::SessionRecord>> MemorySessions::list_sessions(std::string user_id, int64_t,
                                                                                   int64_t) {
  maybe_fail();
  std::lock_guard lk(mu_);
  std::vector<storage::SessionRecord> out;
  for (const auto& [id, s] : sessions_) {
    if (s.user_id == user_id) out.push_back(s);
  }
  co_return out;
}

asio::awaitable<void> MemorySessions::touch_session(std::string) {
  maybe_fail();
  co_return;
}

asio::awaitable<void> MemorySessions::archive_session(std::string id) {
  maybe_fail();
  std::lock_guard lk(mu_);
  // at() throws std::out_of_range for an unknown id rather than creating a record.
  sessions_.at(id).status = storage::SessionStatus::Archived;
  co_return;
}

asio::awaitable<void> MemorySessions::delete_session(std::string id) {
  maybe_fail();
  std::lock_guard lk(mu_);
  sessions_.erase(id);
  co_return;
}

asio::awaitable<void> MemorySessions::fork_session(std::string, std::string, storage::SessionRecord) {
  // co_return makes this a coroutine, so the throw surfaces when the returned awaitable is
  // awaited.
  throw storage::StorageError::unsupported("fork in memory");
  co_return;
}

asio::awaitable<void> MemorySessions::update_session(std::string, std::optional<std::string>,
                                                     std::optional<std::string>) {
  throw storage::StorageError::unsupported("update in memory");
  co_return;
}

api::AppState test_state(std::shared_ptr<storage::SessionRepository> sessions) {
  // The same mock backend goes to both the agent config and the AppState; nullptr fills the
  // messages store slot.
  std::shared_ptr<llm::LlmBackend> backend = std::make_shared<llm::MockBackend>("mock reply");
  auto toolbox = std::make_shared<const agent::Toolbox>();
  agent::AgentConfig config("mock-model", backend, toolbox);
  return api::AppState(std::move(sessions), nullptr, backend, toolbox, std::move(config));
}

}  // namespace kestrune::testing_api
