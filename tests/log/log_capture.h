// Captures the log lines written while it lives ("LEVEL target: message
// k=v ..."), for tests that check what a component logs. One at a time per
// process: it replaces the process-wide capture hook.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace kestrune::testing_log {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "debug") {
    log::set_filter(filter);
    log::set_capture(&LogCapture::add, this);
  }
  ~LogCapture() {
    log::set_capture(nullptr, nullptr);
    log::set_filter("info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The lines holding `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  static void add(void* self, std::string_view line) {
    auto* me = static_cast<LogCapture*>(self);
    std::lock_guard lk(me->mu_);
    me->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestrune::testing_log
