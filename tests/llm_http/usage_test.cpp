#include "llm/usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "llm/mock.h"
#include "llm_http/support.h"

namespace kestrune::llm {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::final_chunk;
using test::text;
using Kind = CircuitState::Kind;

class BreakerTest : public ::testing::Test {
 protected:
  void at(std::chrono::nanoseconds t) { clock->set(t); }
  Kind state(const std::string& id = "p") { return breaker.state_of(id).value().state.kind; }
  Clock::Instant instant(std::chrono::nanoseconds t) { return Clock::Instant(t); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  CircuitBreaker breaker{clock, 2, 10s, 30s};
};

TEST_F(BreakerTest, OpensWhenEnoughFailuresFallWithinTheWindow) {
  // Failures at 0 s and 11 s: the first has left the window.
  at(0s);
  breaker.record_backend_failure("p");
  at(11s);
  breaker.record_backend_failure("p");
  EXPECT_EQ(state(), Kind::Closed);
  EXPECT_EQ(breaker.state_of("p")->failures.size(), 1u);

  // Failures at 0 s and 10 s: one exactly at the cut-off still counts.
  at(0s);
  breaker.record_backend_failure("q");
  at(10s);
  breaker.record_backend_failure("q");
  EXPECT_EQ(breaker.state_of("q")->state, (CircuitState{Kind::Open, instant(40s)}));
}

TEST_F(BreakerTest, HalfOpensAfterTheCoolDownAndReopensOnAFailure) {
  // The table of one provider's life, step by step.
  struct Step {
    std::chrono::nanoseconds t;
    enum { Allows, Fails, Succeeds } op;
    bool allowed;  // for Allows
    CircuitState after;
  };
  std::vector<Step> steps = {
      {0s, Step::Fails, {}, {Kind::Closed, {}}},
      {10s, Step::Fails, {}, {Kind::Open, instant(40s)}},
      {39999ms, Step::Allows, false, {Kind::Open, instant(40s)}},
      {40s, Step::Allows, true, {Kind::HalfOpen, {}}},
      {41s, Step::Allows, true, {Kind::HalfOpen, {}}},  // every call passes on trial
      {42s, Step::Fails, {}, {Kind::Open, instant(72s)}},
      {50s, Step::Fails, {}, {Kind::Open, instant(80s)}},  // a failure while open pushes the end out
      {79s, Step::Allows, false, {Kind::Open, instant(80s)}},
      {80s, Step::Allows, true, {Kind::HalfOpen, {}}},
      {81s, Step::Succeeds, {}, {Kind::Closed, {}}},
      {82s, Step::Fails, {}, {Kind::Closed, {}}},  // counting starts afresh
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "at " << std::chrono::duration<double>(s.t).count() << " s");
    at(s.t);
    switch (s.op) {
      case Step::Allows: EXPECT_EQ(breaker.breaker_allows("p"), s.allowed); break;
      case Step::Fails: breaker.record_backend_failure("p"); break;
      case Step::Succeeds: breaker.record_backend_success("p"); break;
    }
    EXPECT_EQ(breaker.state_of("p")->state, s.after);
  }
  // Failures counted while closed are kept; those while open or half-open are not.
  EXPECT_EQ(breaker.state_of("p")->failures.size(), 1u);
}

TEST_F(BreakerTest, EntriesAreMadeOnFirstUseWithTheSettings) {
  EXPECT_FALSE(breaker.state_of("new"));
  breaker.record_backend_success("new");
  auto e = breaker.state_of("new").value();
  EXPECT_EQ(e.state.kind, Kind::Closed);
  EXPECT_TRUE(e.failures.empty());
  EXPECT_EQ(e.threshold, 2u);
  EXPECT_EQ(e.window, 10s);
  EXPECT_EQ(e.cooldown, 30s);
  EXPECT_TRUE(breaker.breaker_allows("other"));
  EXPECT_EQ(state("other"), Kind::Closed);
}

TEST(CircuitBreaker, ThresholdsOfZeroAndOneOpenOnTheFirstFailure) {
  auto clock = std::make_shared<FakeClock>();
  for (size_t threshold : {0u, 1u}) {
    CircuitBreaker b(clock, threshold, 60s, 5s);
    b.record_backend_failure("p");
    EXPECT_FALSE(b.breaker_allows("p")) << threshold;
  }
}

TEST(CircuitBreaker, RefusesDurationsThatCannotBeAddedToTheClock) {
  auto clock = std::make_shared<FakeClock>();
  clock->set(1000s);
  EXPECT_THROW(CircuitBreaker(clock, 1, 1s, std::chrono::nanoseconds::max()), std::invalid_argument);
  EXPECT_THROW(CircuitBreaker(clock, 1, std::chrono::nanoseconds::max(), 1s), std::invalid_argument);
  EXPECT_THROW(CircuitBreaker(clock, 1, -1s, 1s), std::invalid_argument);
  EXPECT_NO_THROW(CircuitBreaker(clock, 1, 1s, 1s));
  // A window reaching before the clock's earliest instant prunes nothing.
  clock->set(std::chrono::nanoseconds::min() + 1s);
  CircuitBreaker b(clock, 3, 10s, 1s);
  b.record_backend_failure("p");
  EXPECT_EQ(b.state_of("p")->failures.size(), 1u);
}

// ---------------------------------------------------------------------------
// Usage recording

class UsageTest : public ::testing::Test {
 protected:
  TokenUsage row() {
    TokenUsage r;
    r.provider_id = "openai";
    r.model = "gpt-4o";
    r.user_id = "usr_1";
    r.session_id = "ses_1";
    r.request_id = "req_1";
    r.ts = types::Timestamp::from_unix(1718000000).value();
    return r;
  }

  // Reads the wrapped stream to its end; `rows_seen` holds the number of
  // rows recorded right after each item passed.
  std::vector<ChatItem> read(std::vector<ChatItem> items, std::vector<size_t>* rows_seen = nullptr) {
    auto stream = record_stream_usage(make_chat_stream(std::move(items)), recorder, row());
    return rt.run([&]() -> asio::awaitable<std::vector<ChatItem>> {
      std::vector<ChatItem> out;
      for (;;) {
        std::optional<LlmError> error;
        try {
          auto c = co_await stream->next();
          if (!c) break;
          out.emplace_back(std::move(*c));
        } catch (const LlmError& e) {
          error = e;
        }
        if (error) out.emplace_back(*error);
        if (rows_seen) rows_seen->push_back(recorder->rows().size());
      }
      // Reading past the end stays at the end.
      EXPECT_FALSE(co_await stream->next());
      co_return out;
    }());
  }

  std::shared_ptr<test::RecordingUsage> recorder = std::make_shared<test::RecordingUsage>();
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
};

TEST_F(UsageTest, RecordsOneRowWhenTheFinalChunkPasses) {
  std::vector<size_t> seen;
  std::vector<ChatItem> items = {text("a"), final_chunk({}, FinishReason::stop())};
  EXPECT_EQ(read(items, &seen), items);
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1}));
  ASSERT_EQ(recorder->rows().size(), 1u);
  auto r = recorder->rows()[0];
  // The reply "a" is estimated as one message of one character; without a
  // prompt count there is no total.
  TokenUsage expected = row();
  expected.completion_tokens = 5;
  EXPECT_EQ(r, expected);
}

TEST_F(UsageTest, CountsAreEstimatedFromTheWholeReplyAndKeptWhenGiven) {
  // Text spread over chunks and a tool call on the final chunk: 4 per
  // message, ceil(8 / 4) for the text, ceil(4 / 4) + ceil(9 / 4) for the call.
  auto stream = record_stream_usage(
      make_chat_stream({text("abcd"), text("efgh"),
                        final_chunk({{"call_0", "echo", R"({"x": 12})"}}, FinishReason::tool_calls())}),
      recorder, [&] {
        TokenUsage r = row();
        r.prompt_tokens = 100;
        return r;
      }());
  rt.run([&]() -> asio::awaitable<void> {
    while (co_await stream->next()) {
    }
  }());
  ASSERT_EQ(recorder->rows().size(), 1u);
  EXPECT_EQ(recorder->rows()[0].prompt_tokens, 100u);
  EXPECT_EQ(recorder->rows()[0].completion_tokens, 10u);
  EXPECT_EQ(recorder->rows()[0].total_tokens, 110u);

  // Counts a provider reported are not replaced by estimates.
  TokenUsage reported = row();
  reported.prompt_tokens = 7;
  reported.completion_tokens = 3;
  reported.total_tokens = 11;
  auto kept = record_stream_usage(make_chat_stream({text("a long reply"), final_chunk({}, FinishReason::stop())}),
                                  recorder, reported);
  rt.run([&]() -> asio::awaitable<void> {
    while (co_await kept->next()) {
    }
  }());
  ASSERT_EQ(recorder->rows().size(), 2u);
  EXPECT_EQ(recorder->rows()[1], reported);
}

TEST_F(UsageTest, ABackendWithoutARouterRecordsUnderItsProviderId) {
  auto mock = std::make_shared<MockBackend>("hello there");
  auto backend = record_backend_usage(mock, recorder, "mock");
  EXPECT_EQ(backend->backend_name(), "mock");
  ChatRequest request;
  request.model = "mock";
  request.messages = {Message::user("12345678")};  // 4 + 2
  request.session_id = "ses_9";
  rt.run([&]() -> asio::awaitable<void> {
    auto stream = co_await backend->stream_chat(request);
    while (co_await stream->next()) {
    }
  }());
  ASSERT_EQ(recorder->rows().size(), 1u);
  const TokenUsage r = recorder->rows()[0];
  EXPECT_EQ(r.provider_id, "mock");
  EXPECT_EQ(r.model, "mock");
  EXPECT_EQ(r.session_id, "ses_9");
  EXPECT_EQ(r.prompt_tokens, 6u);
  EXPECT_EQ(r.completion_tokens, 7u);  // 4 + ceil(11 / 4)
  EXPECT_EQ(r.total_tokens, 13u);
}

TEST_F(UsageTest, ErrorItemsPassAndDoNotPreventTheRow) {
  std::vector<ChatItem> items = {LlmError::network("Transport error: reset"), final_chunk({}, FinishReason::stop()),
                                 final_chunk({}, FinishReason::stop())};
  EXPECT_EQ(read(items), items);
  EXPECT_EQ(recorder->rows().size(), 1u);  // a second final chunk records nothing more
}

TEST_F(UsageTest, AStreamWithoutAFinalChunkRecordsNothing) {
  read({text("a"), text("b")});
  EXPECT_TRUE(recorder->rows().empty());
}

}  // namespace
}  // namespace kestrune::llm
