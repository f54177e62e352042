// LlmRouter: the backend over every configured provider. For each call it
// works out which providers may serve the model, tries them one after the
// other and returns the first reply stream one of them opens.
//
// Candidates, in order, each once: a pinned provider (the admin probe's),
// the provider routed for the model (exact, case-sensitive match on the whole
// name), then the fallback order. A provider whose breaker is open, or that
// has no backend, is skipped with a warning; a provider that fails to open a
// stream is counted by the breaker, warned about, and the next one is tried.
// Errors in the middle of a returned reply are the caller's: the router does
// not switch providers then.
//
// Every failure of a call is LlmError NoProvider:
//   "no model specified and no default model is configured; pass an explicit model (e.g. --model MiniMax-M2)"
//   "no backend matched explicit/default/fallback rules"
//   "no candidate backend was registered"       (every candidate skipped)
//   "all candidates failed; last error: {}"     (display text of the last failure)
//
// Immutable after construction; shared by every concurrent turn. Candidates
// of one call are tried strictly one after another.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/backend.h"
#include "llm/usage.h"

namespace kestrune::llm {

// Who a routed call is for: a provider to try first (the probe pins the
// provider it checks), and the request's ids for usage recording.
struct RouteContext {
  std::optional<std::string> pinned_provider{};
  std::optional<std::string> session_id{};
  std::optional<std::string> user_id{};
  std::optional<std::string> request_id{};
};

class LlmRouter final : public LlmBackend {
 public:
  struct Config {
    std::vector<std::string> fallback_order{};     // provider ids, tried after the routed one
    std::optional<std::string> default_model{};    // used when a request names no model
    std::map<std::string, std::string> routes{};   // model name → provider serving it first
    std::shared_ptr<CircuitBreaker> breaker{};     // none: nothing is ever skipped for failures
    std::map<std::string, std::shared_ptr<LlmBackend>> backends{};  // provider id → backend
    std::shared_ptr<UsageRecorder> usage{};        // none: streams are returned as they are
  };

  explicit LlmRouter(Config config) : config_(std::move(config)) {}

  // The candidate list for `model`: pinned provider, routed provider, then
  // the fallback order, without repetitions. Pure.
  std::vector<std::string> route_candidates(const std::optional<std::string>& pinned, std::string_view model) const;

  // route_chat with no pinned provider and the request's own ids.
  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override;

  asio::awaitable<ChatStreamPtr> route_chat(ChatRequest request, RouteContext context);

  std::string_view backend_name() const override { return "router"; }

  const Config& config() const { return config_; }

 private:
  Config config_;
};

// True when `text` is empty or only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace kestrune::llm
