// A Console that keeps what each stream received, with a chosen colour
// decision.
#pragma once

#include <mutex>
#include <string>

#include "term/console.h"

namespace kestrune::testing {

// Records the text written to each stream. One mutex guards every field, so writes from worker
// threads and reads from the test can interleave.
class CaptureConsole final : public term::Console {
 public:
  explicit CaptureConsole(bool color = false) : color_(color) {}
  void out(std::string_view text) override {
    std::lock_guard lock(mu_);
    out_ += text;
    // The counters count calls, not bytes, so tests can tell one write from several.
    ++out_writes_;
  }
  void err(std::string_view text) override {
    std::lock_guard lock(mu_);
    err_ += text;
    ++err_writes_;
  }
  // Reports the colour choice made at construction, false by default.
  bool color() const override { return color_; }

  // The getters return copies taken under the lock.
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  size_t out_writes() const {
    std::lock_guard lock(mu_);
    return out_writes_;
  }
  size_t err_writes() const {
    std::lock_guard lock(mu_);
    return err_writes_;
  }

 private:
  bool color_;
  mutable std::mutex mu_;
  std::string out_, err_;
  size_t out_writes_ = 0, err_writes_ = 0;
};

}  // namespace kestrune::testing
