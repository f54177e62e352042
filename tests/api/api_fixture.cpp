#include "api_fixture.h"

namespace kestrune::testing_api {

async::Runtime& runtime() {
  static async::Runtime rt(async::RuntimeOptions{2, 2});
  return rt;
}

web::Request make_request(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  web::Request r;
  r.method = std::move(method);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  for (auto& [n, v] : headers) r.headers.add(n, v);
  r.body = std::move(body);
  return r;
}

web::Request json_request(std::string method, std::string target, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("content-type", "application/json");
  return make_request(std::move(method), std::move(target), std::move(headers), std::move(body));
}

std::string header(const web::Response& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? std::string(*v) : std::string();
}

LogCapture::LogCapture(std::string_view filter) {
  log::set_filter(filter);
  log::set_capture(&LogCapture::add, this);
}

LogCapture::~LogCapture() {
  log::set_capture(nullptr, nullptr);
  log::set_filter("info");
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

size_t LogCapture::count(std::string_view needle) const {
  size_t n = 0;
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
  return n;
}

void LogCapture::add(void* self, std::string_view line) {
  auto* me = static_cast<LogCapture*>(self);
  std::lock_guard lk(me->mu_);
  me->lines_.emplace_back(line);
}

void MemorySessions::put(storage::SessionRecord record) {
  std::lock_guard lk(mu_);
  sessions_[record.id] = std::move(record);
}

void MemorySessions::fail_with(std::optional<storage::StorageError> error) {
  std::lock_guard lk(mu_);
  failure_ = std::move(error);
}

void MemorySessions::maybe_fail() {
  std::lock_guard lk(mu_);
  if (failure_) throw *failure_;
}

asio::awaitable<void> MemorySessions::insert_session(storage::SessionRecord record) {
  maybe_fail();
  std::lock_guard lk(mu_);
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
  throw storage::StorageError::unsupported("fork in memory");
  co_return;
}

asio::awaitable<void> MemorySessions::update_session(std::string, std::optional<std::string>,
                                                     std::optional<std::string>) {
  throw storage::StorageError::unsupported("update in memory");
  co_return;
}

api::AppState test_state(std::shared_ptr<storage::SessionRepository> sessions) {
  std::shared_ptr<llm::LlmBackend> backend = std::make_shared<llm::MockBackend>("mock reply");
  auto toolbox = std::make_shared<const agent::Toolbox>();
  agent::AgentConfig config("mock-model", backend, toolbox);
  return api::AppState(std::move(sessions), nullptr, backend, toolbox, std::move(config));
}

}  // namespace kestrune::testing_api
