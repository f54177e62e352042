// Shared pieces of the HTTP frame's tests (and of the API's): a runtime to
// drive handlers, request builders and a log capture.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/runtime.h"
#include "log/log.h"
#include "web/http_types.h"

namespace kestrune::testing_web {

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

}  // namespace kestrune::testing_web
