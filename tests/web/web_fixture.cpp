/*
 * Test helpers: a process-wide runtime built on first use, request builders that split a target
 * into path and query, a header lookup that gives "" when absent, and a log capture that collects
 * log lines while it lives. The capture installs itself as the log sink when constructed, then
 * clears the sink and resets the filter to "info" when destroyed.
 */
#include "web_fixture.h"

namespace kestrune::testing_web {

async::Runtime& runtime() {
  // The function-local static is built on the first call and shared by every later caller.
  static async::Runtime rt(async::RuntimeOptions{2, 2});
  return rt;
}

web::Request make_request(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  web::Request r;
  r.method = std::move(method);
  // For "/a?b=1" the path is "/a" and the query is "b=1". With no '?', substr(0, npos) keeps the
  // whole target and the query is left unset.
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  for (auto& [n, v] : headers) r.headers.add(n, v);
  r.body = std::move(body);
  return r;
}

web::Request json_request(std::string method, std::string target, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  // This is appended after the caller's headers, so a caller-supplied content-type ends up as a
  // second entry.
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
  // Each line counts once, however often the needle occurs in it. lines() copies under the lock,
  // so this scan runs unlocked.
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// The log calls this with the pointer registered in set_capture, which may happen on any thread,
// hence the lock.
void LogCapture::add(void* self, std::string_view line) {
  auto* me = static_cast<LogCapture*>(self);
  std::lock_guard lk(me->mu_);
  me->lines_.emplace_back(line);
}

}  // namespace kestrune::testing_web
