/*
 * Tests how LlmRouter picks and tries backends for a chat request. It covers candidate order from
 * a pinned provider, a per-model route and the fallback list, and fallback after a failure. It
 * also covers resolving a blank model to the default, the texts of NoProvider errors,
 * circuit-breaker skipping and usage rows for the stream it returns. Each test builds a router
 * from a Config of FakeBackend instances. It drives the async calls to completion on the fixture's
 * runtime, while LogCapture collects the warnings the router logs.
 */
#include "llm/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async/runtime.h"
#include "llm_http/support.h"

namespace kestrune::llm {
namespace {

using namespace std::chrono_literals;
using test::FakeBackend;
using test::final_chunk;
using test::LogCapture;
using test::text;

// A text chunk followed by a done chunk; the tests expect exactly these items back when they pass
// unchanged through the router.
const std::vector<ChatItem> kReply = {text("from B"), final_chunk({}, FinishReason::stop())};

// Sets every field of the request so a test can check that the backend the router chose received
// each one as given.
ChatRequest request(std::string model) {
  ChatRequest r;
  r.model = std::move(model);
  r.messages = {Message::user("hi")};
  r.tools = {ToolSpec{"search", std::nullopt, types::Json::object()}};
  r.tool_choice = ToolChoice::named("search");
  r.temperature = 0.5f;
  r.max_tokens = 64;
  r.session_id = "ses_1";
  r.user_id = "usr_1";
  r.request_id = "req_1";
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  // Runs stream_chat and reads the whole stream on the runtime; ask_fails relies on an LlmError
  // thrown inside the coroutine reaching the caller of rt.run.
  std::vector<ChatItem> ask(LlmRouter& router, ChatRequest r) {
    return rt.run([&]() -> asio::awaitable<std::vector<ChatItem>> {
      auto stream = co_await router.stream_chat(std::move(r));
      co_return co_await test::drain(*stream);
    }());
  }

  // Returns the error the call threw; when nothing is thrown it records a non-fatal failure and
  // returns a placeholder error so the test can go on.
  LlmError ask_fails(LlmRouter& router, ChatRequest r) {
    try {
      ask(router, std::move(r));
    } catch (const LlmError& e) {
      return e;
    }
    ADD_FAILURE() << "the call did not fail";
    return LlmError::network("");
  }

  // Declared before rt, so it is built first and destroyed last: the capture hook stays registered
  // while the runtime's threads shut down.
  LogCapture logs;
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(RouterTest, FallsBackFromAFailingProviderToAWorkingOne) {
  auto a = FakeBackend::failing(LlmError::provider("status 503 Service Unavailable: busy"));
  auto b = FakeBackend::answering(kReply);
  // No routes and no pinned provider, so the fallback list alone gives the order: A, then B.
  LlmRouter router({.fallback_order = {"A", "B"}, .backends = {{"A", a}, {"B", b}}});
  EXPECT_EQ(ask(router, request("gpt-4o")), kReply);
  // Exactly one warning names provider A and carries the error's display text, prefixed by the
  // provider-error wording.
  EXPECT_EQ(logs.count({"WARN", "kestrune_llm::router", "backend failed; trying next", "provider=A",
                        "provider returned error: status 503 Service Unavailable: busy"}),
            1u);
  // B's success adds no further warning.
  EXPECT_EQ(logs.count({"WARN"}), 1u);
  // Each candidate got the whole request.
  ASSERT_EQ(b->requests().size(), 1u);
  auto sent = b->requests()[0];
  auto expected = request("gpt-4o");
  EXPECT_EQ(sent.model, expected.model);
  EXPECT_EQ(sent.messages, expected.messages);
  EXPECT_EQ(sent.tools, expected.tools);
  EXPECT_EQ(sent.tool_choice, expected.tool_choice);
  EXPECT_EQ(sent.temperature, expected.temperature);
  EXPECT_EQ(sent.max_tokens, expected.max_tokens);
  EXPECT_EQ(sent.session_id, expected.session_id);
  EXPECT_EQ(sent.user_id, expected.user_id);
  EXPECT_EQ(sent.request_id, expected.request_id);
  // The failing backend is called once, not retried before the router moves on to B.
  EXPECT_EQ(a->requests().size(), 1u);
}

// The expected order is pinned, then the route for the model, then the fallback list, keeping only
// the first occurrence of an id. For example, pinned A, route m to B and fallback C, A, B give A,
// B, C.
TEST_F(RouterTest, CandidateOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> routes;
    std::vector<std::string> fallback;
    std::optional<std::string> pinned;
    std::string model;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"routed first, then fallback without repeats", {{"m", "A"}}, {"B", "A", "C"}, std::nullopt, "m", {"A", "B", "C"}},
      {"pinned and routed the same", {{"m", "A"}}, {}, "A", "m", {"A"}},
      {"pinned, routed, fallback", {{"m", "B"}}, {"C", "A", "B"}, "A", "m", {"A", "B", "C"}},
      {"routes match exactly", {{"m", "A"}}, {"B"}, std::nullopt, " m", {"B"}},
      {"routes are case-sensitive", {{"m", "A"}}, {"B"}, std::nullopt, "M", {"B"}},
      {"nothing", {}, {}, std::nullopt, "m", {}},
      {"repeated fallback ids", {}, {"A", "A", "B"}, std::nullopt, "m", {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No backends are registered; route_candidates only computes ids, so missing instances do not
    // matter here.
    LlmRouter router({.fallback_order = c.fallback, .routes = c.routes});
    EXPECT_EQ(router.route_candidates(c.pinned, c.model), c.expected);
  }
}

// A model made only of white space is replaced by default_model, while a non-blank model is passed
// on exactly as written.
TEST_F(RouterTest, ResolvesABlankModelToTheDefault) {
  auto b = FakeBackend::answering(kReply);
  LlmRouter with_default({.fallback_order = {"B"}, .default_model = "MiniMax-M2", .backends = {{"B", b}}});
  ask(with_default, request(" \t\xE3\x80\x80\n"));  // ideographic space counts as white space
  ask(with_default, request("  gpt-4o  "));
  ASSERT_EQ(b->requests().size(), 2u);
  EXPECT_EQ(b->requests()[0].model, "MiniMax-M2");
  EXPECT_EQ(b->requests()[1].model, "  gpt-4o  ");  // not trimmed

  // Reuses b, so with no default an empty model fails with the message below instead of reaching
  // any backend's answer.
  LlmRouter without_default({.fallback_order = {"B"}, .backends = {{"B", b}}});
  EXPECT_EQ(ask_fails(without_default, request("")).display(),
            "no provider available: no model specified and no default model is configured; pass an explicit model "
            "(e.g. --model MiniMax-M2)");
}

TEST_F(RouterTest, FailureTexts) {
  auto a = FakeBackend::failing(LlmError::network("first"));
  auto c = FakeBackend::failing(LlmError::provider("second"));
  struct Case {
    const char* name;
    LlmRouter::Config config;
    std::string expected;
  };
  // A fails with a network error and C with a provider error; ghost has no backend and is skipped,
  // so C's error is the last one reported.
  std::vector<Case> cases = {
      {"no candidates", {}, "no provider available: no backend matched explicit/default/fallback rules"},
      {"only a candidate without a backend", {.fallback_order = {"ghost"}},
       "no provider available: no candidate backend was registered"},
      {"the last failure is reported",
       {.fallback_order = {"A", "ghost", "C"}, .backends = {{"A", a}, {"C", c}}},
       "no provider available: all candidates failed; last error: provider returned error: second"},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    LlmRouter router(cs.config);
    auto e = ask_fails(router, request("m"));
    EXPECT_EQ(e.kind(), LlmError::Kind::NoProvider);
    EXPECT_EQ(e.display(), cs.expected);
  }
  // Two warnings: ghost is a candidate in both the second and the third case.
  EXPECT_EQ(logs.count({"WARN", "candidate in config but no backend instance registered", "provider=ghost"}), 2u);
}

// Threshold 1, window 60 s, cooldown 30 s: A's single failure at fake time 0 opens it until 30 s.
TEST_F(RouterTest, SkipsProvidersWhoseBreakerIsOpenAndCountsOutcomes) {
  auto clock = std::make_shared<test::FakeClock>();
  auto breaker = std::make_shared<CircuitBreaker>(clock, 1, 60s, 30s);
  auto a = FakeBackend::failing(LlmError::network("down"));
  auto b = FakeBackend::answering(kReply);
  LlmRouter router({.fallback_order = {"A", "B"}, .breaker = breaker, .backends = {{"A", a}, {"B", b}}});
  // B's success is recorded too, so B's entry exists and is Closed.
  EXPECT_EQ(ask(router, request("m")), kReply);  // A fails and opens
  EXPECT_EQ(breaker->state_of("A")->state.kind, CircuitState::Kind::Open);
  EXPECT_EQ(breaker->state_of("B")->state.kind, CircuitState::Kind::Closed);
  EXPECT_EQ(ask(router, request("m")), kReply);  // A skipped
  EXPECT_EQ(a->requests().size(), 1u);
  EXPECT_EQ(logs.count({"WARN", "circuit breaker open; skipping", "provider=A"}), 1u);
  // Exactly the end of the cooldown, so A is let through on trial.
  clock->set(30s);
  ask(router, request("m"));  // half-open: A is tried again
  EXPECT_EQ(a->requests().size(), 2u);
}

TEST_F(RouterTest, RecordsUsageOfTheReturnedStreamAndPassesItsErrorsOn) {
  auto usage = std::make_shared<test::RecordingUsage>();
  std::vector<ChatItem> reply = {text("x"), LlmError::network("Transport error: reset"),
                                 final_chunk({}, FinishReason::stop())};
  auto b = FakeBackend::answering(reply);
  auto spare = FakeBackend::answering(kReply);
  // The request's empty model resolves to the default, and the usage row shows the resolved model,
  // not the empty one.
  LlmRouter router({.fallback_order = {"B", "spare"}, .default_model = "gpt-4o", .backends = {{"B", b}, {"spare", spare}}, .usage = usage});
  auto before = types::Timestamp::now();
  // An error item inside an already returned stream is passed on as an item and does not count as
  // a backend failure.
  EXPECT_EQ(ask(router, request("")), reply);  // the error item does not switch providers
  EXPECT_TRUE(spare->requests().empty());
  ASSERT_EQ(usage->rows().size(), 1u);
  auto row = usage->rows()[0];
  EXPECT_EQ(row.provider_id, "B");
  EXPECT_EQ(row.model, "gpt-4o");
  EXPECT_EQ(row.session_id, "ses_1");
  EXPECT_EQ(row.user_id, "usr_1");
  EXPECT_EQ(row.request_id, "req_1");
  EXPECT_GE(row.ts, before);
  // Estimated, since the reply reports no counts.
  ASSERT_TRUE(row.prompt_tokens && row.completion_tokens && row.total_tokens);
  EXPECT_EQ(*row.total_tokens, *row.prompt_tokens + *row.completion_tokens);
  // The router reports its own name, not the name of the backend that answered.
  EXPECT_EQ(router.backend_name(), "router");
}

TEST_F(RouterTest, APinnedProviderIsTriedFirst) {
  auto a = FakeBackend::answering({final_chunk({}, FinishReason::stop())});
  auto b = FakeBackend::answering(kReply);
  LlmRouter router({.fallback_order = {"B", "A"}, .backends = {{"A", a}, {"B", b}}});
  rt.run([&]() -> asio::awaitable<void> {
    // Named first: g++ 12 mishandles braced temporaries inside co_await.
    RouteContext pinned{.pinned_provider = "A"};
    ChatRequest r = request("m");
    // The stream is not read; only which backend received the request matters. A answers, so B is
    // never asked even though it comes first in the fallback list.
    auto stream = co_await router.route_chat(std::move(r), std::move(pinned));
    (void)stream;
  }());
  EXPECT_EQ(a->requests().size(), 1u);
  EXPECT_TRUE(b->requests().empty());
}

}  // namespace
}  // namespace kestrune::llm
