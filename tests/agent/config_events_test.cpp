/*
 * Checks the agent configuration's defaults and how its copies share their parts, and the HOTL
 * gate's tool-call path. It also checks the display and diagnostic forms of AgentError, the event
 * type names, and that send_agent_event tolerates a closed receiver. FixedGate answers check_scope
 * with a fixed decision and records what it was asked. The last test installs a log capture around
 * the io_context run and removes it before the assertions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/config.h"
#include "agent/events.h"
#include "agent/hotl_gate.h"
#include "async/runtime.h"
#include "llm/mock.h"
#include "log/log.h"

namespace kestrune::agent {
namespace {

// Stub gate whose answer depends only on mode: 0 allows, 1 denies with "over budget", and any
// other value suspends. It records the last scope and amount so tests can see what check_tool_call
// forwarded.
class FixedGate final : public HotlGate {
 public:
  explicit FixedGate(int mode) : mode_(mode) {}
  std::string debug() const override { return "FixedGate"; }
  asio::awaitable<GateDecision> check_scope(std::string scope, double amount) override {
    last_scope = scope;
    last_amount = amount;
    if (mode_ == 0) co_return GateDecision(GateAllow{});
    if (mode_ == 1) co_return GateDecision(GateDeny("over budget"));
    // Only scope and escalation_id are set here. The suspension test shows that check_tool_call
    // fills redacted_args with the call's arguments.
    GateSuspend s;
    s.scope = std::move(scope);
    s.escalation_id = "00000000-0000-4000-8000-000000000000";
    co_return GateDecision(std::move(s));
  }
  std::string last_scope;
  double last_amount = 0;

 private:
  int mode_;
};

// A config built from only model, backend and toolbox gets these defaults: temperature 0.2, a
// history window of 32, 8 iterations, and no gate, compaction, session or user.
TEST(AgentConfig, DefaultsAndSharing) {
  auto backend = std::make_shared<llm::MockBackend>("hi");
  auto toolbox = std::make_shared<const Toolbox>();
  AgentConfig config("mock", backend, toolbox);
  EXPECT_EQ(config.model, "mock");
  EXPECT_EQ(config.temperature, std::optional<float>(0.2f));
  EXPECT_EQ(config.history_window, 32u);
  EXPECT_EQ(config.max_iterations, 8u);
  EXPECT_EQ(config.gate, nullptr);
  EXPECT_EQ(config.compaction, std::nullopt);
  EXPECT_EQ(config.session_id, std::nullopt);
  EXPECT_EQ(config.user_id, std::nullopt);

  config.gate = std::make_shared<FixedGate>(0);
  config.session_id = "sess_1";
  // The shared_ptr members are compared by pointer, so equality means the copy holds the very same
  // gate, backend and toolbox objects.
  AgentConfig copy = config;
  EXPECT_EQ(copy.gate, config.gate) << "copies share one gate object";
  EXPECT_EQ(copy.backend, config.backend);
  EXPECT_EQ(copy.toolbox, config.toolbox);

  // A config is rebuilt from its cloned settings with a different backend. The gate, session_id
  // and max_iterations carry over.
  AgentSettings settings = clone_agent_config(config);
  EXPECT_EQ(settings.gate, config.gate);
  EXPECT_EQ(settings.session_id, "sess_1");
  auto other_backend = std::make_shared<llm::MockBackend>("other");
  AgentConfig wrapped(settings, other_backend, toolbox);
  EXPECT_EQ(wrapped.backend, other_backend);
  EXPECT_EQ(wrapped.session_id, "sess_1");
  EXPECT_EQ(wrapped.max_iterations, 8u);
}

TEST(HotlGate, SharedToolCallFormCopiesTheArgumentsIntoASuspension) {
  // rt.run drives a coroutine to completion and returns its result, letting these gate checks run
  // outside any coroutine.
  async::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  const types::Json args = types::Json::object({{"path", "/etc/hosts"}});

  FixedGate suspending(2);
  // check_tool_call forwards the scope and amount unchanged to check_scope, as the recorded values
  // show.
  auto decision = rt.run(suspending.check_tool_call("tool_call.read_file", args, 1.0));
  EXPECT_EQ(suspending.last_scope, "tool_call.read_file");
  EXPECT_EQ(suspending.last_amount, 1.0);
  auto* suspend = std::get_if<GateSuspend>(&decision);
  ASSERT_NE(suspend, nullptr);
  EXPECT_EQ(suspend->redacted_args, args);
  EXPECT_EQ(suspend->scope, "tool_call.read_file");

  FixedGate denying(1);
  auto denied = rt.run(denying.check_tool_call("tool_call.rm", args, 1.0));
  ASSERT_TRUE(std::holds_alternative<GateDeny>(denied));
  EXPECT_EQ(std::get<GateDeny>(denied).reason, "over budget");

  EXPECT_EQ(to_string(HotlVerdict::Kind::Allow), "allow");
  EXPECT_EQ(to_string(HotlVerdict::Kind::Deny), "deny");
  EXPECT_EQ(to_string(HotlVerdict::Kind::Timeout), "timeout");
}

// what() gives the chained display text and debug() the nested variant form. cause() holds the
// wrapped LlmError as an exception_ptr.
TEST(AgentError, DisplayDiagnosticAndCause) {
  auto llm = AgentError::llm(llm::LlmError::provider("x"));
  EXPECT_STREQ(llm.what(), "llm backend error: provider returned error: x");
  EXPECT_EQ(llm.debug(), R"(Llm(Provider("x")))");
  ASSERT_NE(llm.cause(), nullptr);
  try {
    std::rethrow_exception(llm.cause());
  } catch (const llm::LlmError& cause) {
    EXPECT_EQ(cause, llm::LlmError::provider("x"));
    // The chain ends at the provider error, which has no cause of its own.
    EXPECT_EQ(cause.cause(), nullptr);
  }
  EXPECT_STREQ(AgentError::llm(llm::LlmError::network("reset")).what(), "llm backend error: network: reset");

  auto other = AgentError::other("join failed");
  EXPECT_STREQ(other.what(), "agent loop failed: join failed");
  EXPECT_EQ(other.debug(), R"(Other("join failed"))");
  EXPECT_EQ(other.cause(), nullptr);
}

// Each event variant reports its snake_case type name, while StopReason's to_string keeps the
// variant's own spelling.
TEST(AgentEvent, TypeNamesAndStopReasons) {
  const std::vector<std::pair<AgentEvent, std::string_view>> cases{
      {AgentEvent::TextDelta("a"), "text_delta"},
      {AgentEvent::ToolCallStarted("c1", "grep", types::Json::object()), "tool_call_started"},
      {AgentEvent::ToolCallFinished("c1", "grep", true, std::nullopt, std::nullopt), "tool_call_finished"},
      {AgentEvent::IterationCompleted(0), "iteration_completed"},
      {AgentEvent::Done(StopReason::MaxIterations), "done"},
      {AgentEvent::Error("network: reset"), "error"},
      {AgentEvent::HotlPending(), "hotl_pending"},
      {AgentEvent::HotlResolved(), "hotl_resolved"},
  };
  for (const auto& [event, type] : cases) EXPECT_EQ(event.type(), type);
  EXPECT_EQ(to_string(StopReason::Completed), "Completed");
  EXPECT_EQ(to_string(StopReason::MaxIterations), "MaxIterations");
  EXPECT_EQ(to_string(StopReason::Cancelled), "Cancelled");
}

// Log capture sink: self is the Captured pointer handed to set_capture, and each delivered line is
// appended to it.
struct Captured {
  std::vector<std::string> lines;
  static void add(void* self, std::string_view line) { static_cast<Captured*>(self)->lines.emplace_back(line); }
};

TEST(SendAgentEvent, DeliversInOrderAndShrugsOffADroppedReceiver) {
  asio::io_context ioc;
  auto [tx, rx] = async::make_channel<AgentEvent>(kEventChannelCapacity);
  Captured captured;
  // The filter is lowered before capture starts so that lines below info level reach the sink.
  log::set_filter("debug");
  log::set_capture(&Captured::add, &captured);

  bool finished = false;
  asio::co_spawn(ioc, [](AgentEventSender& tx, AgentEventReceiver& rx, bool* finished) -> asio::awaitable<void> {
    co_await send_agent_event(tx, AgentEvent::TextDelta("hello"));
    co_await send_agent_event(tx, AgentEvent::Done(StopReason::Completed));
    // Both events were sent before any receive, so they wait in the channel and try_recv gets them
    // without suspending.
    auto first = rx.try_recv();
    auto second = rx.try_recv();
    EXPECT_EQ(first->get_if<AgentEvent::TextDelta>()->delta, "hello");
    EXPECT_EQ(second->get_if<AgentEvent::Done>()->stop_reason, StopReason::Completed);
    rx.close();
    // After rx.close the send must return normally, so the coroutine still sets finished.
    co_await send_agent_event(tx, AgentEvent::IterationCompleted(1));  // dropped, not an error
    *finished = true;
  }(tx, rx, &finished), asio::detached);
  // run returns once the detached coroutine has finished and no other work remains.
  ioc.run();
  // The capture is removed right after the run, so the logger does not keep a pointer to this
  // test's local Captured.
  log::set_capture(nullptr, nullptr);
  log::set_filter("info");

  EXPECT_TRUE(finished);
  // Exactly one line means the two delivered sends logged nothing here, and only the dropped one
  // did.
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_NE(captured.lines[0].find("kestrune_agent::react"), std::string::npos) << captured.lines[0];
  EXPECT_NE(captured.lines[0].find("agent event receiver dropped"), std::string::npos) << captured.lines[0];
  EXPECT_NE(captured.lines[0].find("SendError { .. }"), std::string::npos) << captured.lines[0];
}

}  // namespace
}  // namespace kestrune::agent
