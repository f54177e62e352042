// Fakes for the IM gateway tests: a provider whose parse outcome the test
// sets and whose sends it records, and a runtime to drive coroutines.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "im_gateway/im_error.h"
#include "im_gateway/provider.h"

namespace kestrune::im_gateway::testing {

inline async::Runtime& gateway_runtime() {
  static async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  return rt;
}

template <typename T>
T run_on_runtime(asio::awaitable<T> task) {
  return gateway_runtime().run(std::move(task));
}

class FakeProvider final : public ImProvider {
 public:
  explicit FakeProvider(std::string name = "fake") : name_(std::move(name)) {}

  // What parse answers: an outcome or an error.
  std::optional<WebhookOutcome> outcome;
  std::optional<ImError> parse_error;
  std::optional<ImError> send_error;

  async::Task<WebhookOutcome> parse_im_webhook(const WebhookRequest& request) override {
    {
      std::lock_guard lk(mu_);
      parsed_.push_back(request);
    }
    if (parse_error) throw *parse_error;
    co_return *outcome;
  }
  async::Task<types::Json> send_im_reply(const OutgoingReply& reply) override {
    {
      std::lock_guard lk(mu_);
      sent_.push_back(reply);
      cv_.notify_all();
    }
    if (send_error) throw *send_error;
    co_return types::Json::object();
  }
  std::string_view provider_name() const override { return name_; }

  std::vector<WebhookRequest> parsed() const {
    std::lock_guard lk(mu_);
    return parsed_;
  }
  std::vector<OutgoingReply> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Waits (bounded) until `n` replies were sent.
  bool wait_sent(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return sent_.size() >= n; });
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WebhookRequest> parsed_;
  std::vector<OutgoingReply> sent_;
};

}  // namespace kestrune::im_gateway::testing
