/*
 * Guards each provider with a lazily timed circuit breaker and records one usage row per streamed
 * reply. CircuitBreaker keeps a map of per-provider entries under one mutex; every operation finds
 * or creates the entry, then changes its state: Closed, Open or HalfOpen. Usage recording wraps a
 * backend or a stream. usage_row_for builds the row before the request goes to the inner backend.
 * UsageRecordingStream then gathers the reply's text and tool calls until the first done chunk,
 * fills in the missing counts and hands the row to the recorder once.
 */
#include "llm/usage.h"

#include "llm/tokens.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>

namespace kestrune::llm {

namespace {

using Instant = Clock::Instant;
using Duration = Instant::duration;
// Window and cool-down are nanoseconds, so they add to and subtract from instants in the same unit
// with no conversion.
static_assert(std::is_same_v<Duration, std::chrono::nanoseconds>);

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

// For d >= 0: whether t + d, and t - d, can be represented.
bool can_add(Instant t, Duration d) { return t.time_since_epoch() <= Duration::max() - d; }
// Both checks assume d is not negative, which the constructor enforces; Duration::max() - d and
// Duration::min() + d then cannot overflow.
bool can_subtract(Instant t, Duration d) { return t.time_since_epoch() >= Duration::min() + d; }

// `t + d`, or the largest instant when that cannot be represented.
Instant saturating_add(Instant t, Duration d) { return can_add(t, d) ? t + d : Instant::max(); }

}  // namespace

// Each call returns a new clock object; they all read the same steady clock.
std::shared_ptr<Clock> system_clock() { return std::make_shared<SteadyClock>(); }

CircuitBreaker::CircuitBreaker(std::shared_ptr<Clock> clock, std::size_t threshold, std::chrono::nanoseconds window,
                               std::chrono::nanoseconds cooldown)
    : clock_(std::move(clock)), threshold_(threshold), window_(window), cooldown_(cooldown) {
  if (!clock_) throw std::invalid_argument("circuit breaker needs a clock");
  // The breaker is checked against the clock only once, here, using the instant at construction.
  if (window.count() < 0 || cooldown.count() < 0) {
    throw std::invalid_argument("circuit breaker durations must not be negative");
  }
  Instant now = clock_->now();
  if (!can_add(now, cooldown) || !can_add(now, window)) {
    throw std::invalid_argument("circuit breaker duration is too long to add to the clock's instants");
  }
}

// The transparent comparator lets find take the string_view directly; a std::string is built only
// when a new entry is inserted. Each new entry copies the breaker's threshold, window and
// cool-down.
BreakerState& CircuitBreaker::entry(std::string_view provider) {
  auto it = states_.find(provider);
  if (it == states_.end()) {
    BreakerState fresh;
    fresh.threshold = threshold_;
    fresh.window = window_;
    fresh.cooldown = cooldown_;
    it = states_.emplace(std::string(provider), std::move(fresh)).first;
  }
  return it->second;
}

// Any call is allowed while Closed or HalfOpen, not just one trial call.
bool CircuitBreaker::breaker_allows(std::string_view provider) {
  Instant now = clock_->now();
  std::lock_guard lock(mu_);
  auto& e = entry(provider);
  if (e.state.kind == CircuitState::Kind::Open) {
    if (now < e.state.until) return false;
    // The cool-down has ended, so this query moves the entry to HalfOpen; until stays empty
    // because only Open uses it.
    e.state = CircuitState{CircuitState::Kind::HalfOpen, {}};
  }
  return true;
}

void CircuitBreaker::record_backend_failure(std::string_view provider) {
  Instant now = clock_->now();
  std::lock_guard lock(mu_);
  auto& e = entry(provider);
  // Threshold 3 and window 10 s, failures at 0, 4 and 11 s: the cut-off is 1 s, so 0 is dropped
  // and two remain. The entry stays Closed. A fourth failure at 12 s leaves 4, 11 and 12, and the
  // entry opens until 12 s plus the cool-down.
  if (e.state.kind == CircuitState::Kind::Closed) {
    e.failures.push_back(now);
    // Failures before now - window no longer count; one exactly at the cut-off does.
    if (can_subtract(now, e.window)) {
      Instant cutoff = now - e.window;
      while (!e.failures.empty() && e.failures.front() < cutoff) e.failures.pop_front();
    }
    if (e.failures.size() < e.threshold) return;
  }
  // Reached when the threshold is met, or when any failure arrives while Open or HalfOpen; each
  // restarts a full cool-down from now.
  e.state = CircuitState{CircuitState::Kind::Open, saturating_add(now, e.cooldown)};
}

// No clock read is needed; the entry returns to a default Closed state with no failures.
void CircuitBreaker::record_backend_success(std::string_view provider) {
  std::lock_guard lock(mu_);
  auto& e = entry(provider);
  e.state = CircuitState{};
  e.failures.clear();
}

// Looks the entry up directly rather than through entry(), so a query never creates an entry.
std::optional<BreakerState> CircuitBreaker::state_of(std::string_view provider) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(provider);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

namespace {

uint32_t saturate_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

class UsageRecordingStream final : public ChatStream {
 public:
  UsageRecordingStream(ChatStreamPtr inner, std::shared_ptr<UsageRecorder> recorder, TokenUsage row)
      : inner_(std::move(inner)), recorder_(std::move(recorder)), row_(std::move(row)) {}

  asio::awaitable<std::optional<ChatChunk>> next() override {
    // Once the stream has ended, later calls keep giving nothing without touching the inner
    // stream.
    if (!inner_) co_return std::nullopt;
    // An error item of the inner stream passes on as it is thrown.
    auto chunk = co_await inner_->next();
    if (!chunk) {
      // Drops the inner stream and the recorder at the end, whether or not a row was recorded.
      inner_.reset();
      recorder_.reset();
      co_return std::nullopt;
    }
    // After the row is recorded, later chunks pass without being gathered, so each stream records
    // at most one row.
    if (!recorded_) {
      reply_.content += chunk->delta;
      reply_.tool_calls.insert(reply_.tool_calls.end(), chunk->tool_calls.begin(), chunk->tool_calls.end());
      if (chunk->done) {
        recorded_ = true;
        fill_estimates();
        recorder_->record(row_);
        // Frees the gathered reply once it has been counted.
        reply_ = {};
      }
    }
    co_return chunk;
  }

  SizeHint size_hint() const override { return inner_ ? inner_->size_hint() : SizeHint{0, 0}; }

 private:
  void fill_estimates() {
    // Counts stored on the row are kept. Only missing ones are estimated from the reply treated as
    // a single assistant message.
    if (!row_.completion_tokens) {
      row_.completion_tokens = saturate_u32(estimate_tokens(std::span<const Message>(&reply_, 1)));
    }
    // Total needs a prompt count: prompt 100 and completion 20 give 120. The sum is taken in 64
    // bits and then capped.
    if (!row_.total_tokens && row_.prompt_tokens) {
      row_.total_tokens = saturate_u32(uint64_t{*row_.prompt_tokens} + *row_.completion_tokens);
    }
  }

  ChatStreamPtr inner_;
  std::shared_ptr<UsageRecorder> recorder_;
  TokenUsage row_;
  Message reply_ = Message::assistant("");  // what the reply has said so far
  bool recorded_ = false;
};

class UsageRecordingBackend final : public LlmBackend {
 public:
  UsageRecordingBackend(std::shared_ptr<LlmBackend> inner, std::shared_ptr<UsageRecorder> recorder,
                        std::string provider_id)
      : inner_(std::move(inner)), recorder_(std::move(recorder)), provider_id_(std::move(provider_id)) {}

  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override {
    // Must come before the move on the next line; ts therefore marks when the stream was
    // requested. An exception from the inner call propagates and records nothing.
    TokenUsage row = usage_row_for(provider_id_, request);
    ChatStreamPtr stream = co_await inner_->stream_chat(std::move(request));
    co_return record_stream_usage(std::move(stream), recorder_, std::move(row));
  }

  std::string_view backend_name() const override { return inner_->backend_name(); }

 private:
  std::shared_ptr<LlmBackend> inner_;
  std::shared_ptr<UsageRecorder> recorder_;
  std::string provider_id_;
};

}  // namespace

ChatStreamPtr record_stream_usage(ChatStreamPtr inner, std::shared_ptr<UsageRecorder> recorder, TokenUsage row) {
  return std::make_unique<UsageRecordingStream>(std::move(inner), std::move(recorder), std::move(row));
}

TokenUsage usage_row_for(std::string provider_id, const ChatRequest& request) {
  TokenUsage row;
  row.provider_id = std::move(provider_id);
  row.model = request.model;
  row.user_id = request.user_id;
  row.session_id = request.session_id;
  row.request_id = request.request_id;
  // An estimate of 5,000,000,000 tokens is stored as UINT32_MAX.
  row.prompt_tokens = saturate_u32(estimate_tokens(request.messages));
  row.ts = types::Timestamp::now();
  return row;
}

std::shared_ptr<LlmBackend> record_backend_usage(std::shared_ptr<LlmBackend> inner,
                                                 std::shared_ptr<UsageRecorder> recorder, std::string provider_id) {
  return std::make_shared<UsageRecordingBackend>(std::move(inner), std::move(recorder), std::move(provider_id));
}

}  // namespace kestrune::llm
