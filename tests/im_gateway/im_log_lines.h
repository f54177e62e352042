// Log lines of the IM adapter tests, captured from any thread at debug level
// (the tests check that no secret reaches a line).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace kestrune::im_gateway::testing {

class ImLogLines {
 public:
  ImLogLines() {
    log::set_filter("debug");
    log::set_capture(&ImLogLines::add, this);
  }
  ~ImLogLines() {
    log::set_capture(nullptr, nullptr);
    log::set_filter("info");
  }
  ImLogLines(const ImLogLines&) = delete;
  ImLogLines& operator=(const ImLogLines&) = delete;

  // Every line so far, each ending in a line feed.
  std::string all() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  static void add(void* self, std::string_view line) {
    auto* me = static_cast<ImLogLines*>(self);
    std::lock_guard lk(me->mu_);
    me->text_.append(line).push_back('\n');
  }
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace kestrune::im_gateway::testing
