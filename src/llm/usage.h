// Two optional companions of the router: a per-provider circuit breaker that
// makes the router skip a provider after repeated failures to open a reply,
// and usage recording of the replies the router hands out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "llm/backend.h"
#include "llm/stream.h"
#include "types/time.h"

namespace kestrune::llm {

// ---------------------------------------------------------------------------
// Circuit breaker

// A monotonic clock; the breaker's only source of time, so tests can drive it.
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// std::chrono::steady_clock.
std::shared_ptr<Clock> system_clock();

struct CircuitState {
  enum class Kind {
    Closed,    // calls pass; failures are counted
    Open,      // calls are refused until `until`
    HalfOpen,  // the cool-down has passed; calls pass on trial
  };
  Kind kind = Kind::Closed;
  Clock::Instant until{};  // only for Open
  bool operator==(const CircuitState&) const = default;
};

// One provider's entry.
struct BreakerState {
  std::deque<Clock::Instant> failures;  // within the current window, oldest first
  std::size_t threshold = 0;
  std::chrono::nanoseconds window{};
  std::chrono::nanoseconds cooldown{};
  CircuitState state;
};

// Per provider: Closed → Open when `threshold` failures fall within `window`
// (0 or 1: the first failure); Open → HalfOpen when asked at or after the
// cool-down's end; any failure while Open or HalfOpen opens it for a full
// cool-down again; a success closes it and forgets all failures. Time-outs
// are noticed lazily, on the next breaker_allows; nothing runs in the
// background. Entries are made on first use and never removed.
//
// Thread-safe: every operation reads the clock first, then locks the map for
// its own read-modify-write of one entry.
class CircuitBreaker {
 public:
  // Throws std::invalid_argument for a negative duration, or one whose sum
  // with the clock's current instant cannot be represented.
  CircuitBreaker(std::shared_ptr<Clock> clock, std::size_t threshold, std::chrono::nanoseconds window,
                 std::chrono::nanoseconds cooldown);

  // True when a call to `provider` may go ahead.
  bool breaker_allows(std::string_view provider);
  void record_backend_failure(std::string_view provider);
  void record_backend_success(std::string_view provider);

  // A copy of the provider's entry, if it has one.
  std::optional<BreakerState> state_of(std::string_view provider) const;

 private:
  BreakerState& entry(std::string_view provider);  // mu_ held

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, BreakerState, std::less<>> states_;  // guarded by mu_
  std::size_t threshold_;
  std::chrono::nanoseconds window_;
  std::chrono::nanoseconds cooldown_;
};

// ---------------------------------------------------------------------------
// Usage recording

// One usage row. Replies carry no token counts, so recording estimates them
// with estimate_tokens: prompt_tokens from the request's messages when the
// row is made (usage_row_for), completion_tokens from the reply's text and
// tool calls when its final chunk passes, total_tokens their sum. A count
// already set on the row is kept.
struct TokenUsage {
  std::string provider_id;
  std::string model;  // after default substitution
  std::optional<std::string> user_id;
  std::optional<std::string> session_id;
  std::optional<std::string> request_id;
  std::optional<uint32_t> prompt_tokens;
  std::optional<uint32_t> completion_tokens;
  std::optional<uint32_t> total_tokens;
  types::Timestamp ts;  // when the router opened the stream
  bool operator==(const TokenUsage&) const = default;
};

// Receives usage rows. Called synchronously while the reply is being read,
// on the reader's thread: it must return promptly.
class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  virtual void record(TokenUsage usage) = 0;
};

// The row of one call of `provider_id` for `request`: its model and ids, ts
// now, prompt_tokens estimated from its messages (saturating at uint32).
TokenUsage usage_row_for(std::string provider_id, const ChatRequest& request);

// Wraps `inner` so that the first chunk with `done` true hands `row` to
// `recorder` as it passes, its missing counts estimated from the reply read
// so far. Items pass unchanged, errors included; at most one row per stream;
// none when the stream ends, or is dropped, before a final chunk.
ChatStreamPtr record_stream_usage(ChatStreamPtr inner, std::shared_ptr<UsageRecorder> recorder, TokenUsage row);

// A backend that records a usage row for every reply of `inner` under
// `provider_id` (for a backend used without a router, such as the mock).
// Its backend_name is inner's.
std::shared_ptr<LlmBackend> record_backend_usage(std::shared_ptr<LlmBackend> inner,
                                                 std::shared_ptr<UsageRecorder> recorder, std::string provider_id);

}  // namespace kestrune::llm
