/*
 * Tests the helpers that turn a model's tool request into a tool message, and the way a gated tool
 * call plays out inside a whole turn. The first three tests call pure functions: argument parsing,
 * output truncation and outcome rendering. GatedCallTest drives a scripted model through
 * spawn_react_loop. The model first asks for one tool and then answers "ok". Each test compares
 * the run's events as short texts, the tool message at messages[2], the calls that reached the
 * fake tool source and what the gate was asked. Whether a test sends, keeps or drops a
 * suspension's registry end decides which path the suspended call takes.
 */
#include "agent/tool_exec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent_loop/support.h"

namespace kestrune::agent {
namespace {

using namespace testing;
using std::chrono::steady_clock;
using types::Message;
using Shown = std::vector<std::string>;

// Empty text becomes an empty object, and JSON followed only by blanks parses. Anything else comes
// back as the raw text wrapped as a JSON string: trailing words, a trailing form feed, or nesting
// past 128 levels.
TEST(ParseToolArguments, ObjectsValuesAndTextThatIsNotJson) {
  // Exactly 128 nested arrays still parse; 129 fall back to the raw string.
  std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  std::string too_deep = std::string(129, '[') + std::string(129, ']');
  struct Case {
    std::string text;
    types::Json expected;
  };
  std::vector<Case> cases{
      {"", types::Json::object()},
      {R"({"b":1,"a":[true,null]})", types::Json::object({{"b", 1}, {"a", {true, nullptr}}})},
      {" \t[1]\r\n", types::Json::array({1})},
      {R"({"a":1} trailing)", types::Json(R"({"a":1} trailing)")},
      {"not json", types::Json("not json")},
      {"{\"a\":1}\f", types::Json("{\"a\":1}\f")},  // only blanks may follow
      {too_deep, types::Json(too_deep)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tool_arguments(c.text), c.expected) << c.text;
  EXPECT_TRUE(parse_tool_arguments(deep_ok).is_array());
  // The object's text keeps "z" before "a", so members are not sorted.
  EXPECT_EQ(types::to_json_text(parse_tool_arguments(R"({"z":1,"a":2})")), R"({"z":1,"a":2})") << "member order kept";
}

// Output of exactly kToolOutputLimitBytes passes unchanged. One byte more is cut to the limit, and
// a note is appended naming the limit and the original size (96000 of 96001).
TEST(TruncateToolOutput, CutsAtACharacterBoundaryAndNamesTheLimit) {
  const std::string exact(kToolOutputLimitBytes, 'a');
  EXPECT_EQ(truncate_tool_output(exact), exact);

  const std::string over = exact + "b";
  EXPECT_EQ(truncate_tool_output(over),
            exact + "\n… (tool result truncated to 96000 bytes of 96001 — narrow the query or read a specific range)");

  // "é" takes bytes 95999 and 96000: it straddles the limit and goes whole.
  const std::string straddling = std::string(kToolOutputLimitBytes - 1, 'a') + "é" + "b";
  // The two-byte character is dropped whole, so only 95999 bytes of 'a' stay before the note,
  // though the note still names 96000 of 96002.
  EXPECT_EQ(truncate_tool_output(straddling),
            std::string(kToolOutputLimitBytes - 1, 'a') +
                "\n… (tool result truncated to 96000 bytes of 96002 — narrow the query or read a specific range)");
}

// Success passes its text through, or "(no output)" when it is empty. Failure becomes a JSON
// object with an escaped error and text, using "tool failed" when no error is given.
TEST(RenderToolMessage, SuccessFailureAndEmptyOutput) {
  auto outcome = [](bool ok, std::string text, std::optional<std::string> error) {
    ToolCallOutcome o;
    o.id = "c";
    o.name = "t";
    o.ok = ok;
    o.output_text = std::move(text);
    o.error = std::move(error);
    return o;
  };
  EXPECT_EQ(render_tool_message(outcome(true, "", std::nullopt)), "(no output)");
  EXPECT_EQ(render_tool_message(outcome(true, "result", std::nullopt)), "result");
  EXPECT_EQ(render_tool_message(outcome(false, "", "boom")), R"({"error":"boom","text":""})");
  EXPECT_EQ(render_tool_message(outcome(false, "bad \"x\"", "bad \"x\"")),
            R"({"error":"bad \"x\"","text":"bad \"x\""})");
  EXPECT_EQ(render_tool_message(outcome(false, "", std::nullopt)), R"({"error":"tool failed","text":""})");

  // For a successful empty output the finished event leaves error and output_text absent, which
  // show prints as "-".
  auto event = tool_call_finished_event(outcome(true, "", std::nullopt));
  EXPECT_TRUE(event.ok);
  EXPECT_EQ(event.error, std::nullopt);
  EXPECT_EQ(event.output_text, std::nullopt);
}

// Suspensions handed out by a test gate; the test keeps (or drops) the
// registry's sending end.
struct Suspension {
  // Handed to the loop as the gate's answer; its waiter receives whatever is sent on registry.
  GateSuspend decision;
  // Sending here resolves the suspension; destroying it unsent leaves the waiter with no verdict.
  async::OneShotSender<ResolvedDecision> registry;
};

// The scope and the masked body match kPending. The deadline alone decides whether the wait has
// already expired when the loop sees it.
Suspension suspend_until(steady_clock::time_point deadline) {
  auto [tx, rx] = async::make_oneshot<ResolvedDecision>();
  Suspension s;
  s.decision.scope = "tool_call.write_file";
  s.decision.redacted_args = types::Json::object({{"path", "/tmp/x"}, {"body", "***"}});
  s.decision.waiter = std::move(rx);
  s.decision.deadline = deadline;
  s.decision.escalation_id = "6f1c1e4e-8a53-4c1b-9a57-0d7e0b0f6a11";
  s.registry = std::move(tx);
  return s;
}

// A null `by` stands for a registry-side expiry, which the resolved event shows as "-".
ResolvedDecision decided(std::optional<std::string> by, HotlVerdict verdict) {
  return ResolvedDecision{std::move(by), std::move(verdict), types::Timestamp::now()};
}

// kArgs is what the model sends and what the tool must receive; kPending shows only the redacted
// form with body "***".
const std::string kArgs = R"({"path":"/tmp/x","body":"secret"})";
const std::string kPending = R"(pending:write_file:tool_call.write_file:{"path":"/tmp/x","body":"***"})";

class GatedCallTest : public ::testing::Test {
 public:
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  std::shared_ptr<Toolbox> toolbox = std::make_shared<Toolbox>();
  // One token shared by every run of a test; only the cancellation test fires it.
  async::CancellationToken token;
  // Registry ends the cases keep alive until the run is over.
  std::vector<async::OneShotSender<ResolvedDecision>> kept;

  // write_file is registered as changing state, and it replies "written" unless a case overrides
  // it.
  GatedCallTest() {
    toolbox->register_tool(descriptor("write_file", true), tools);
    tools->reply("write_file", "written");
  }

  // The script asks for `tool` as call c1 with kArgs, then replies "ok"; a null gate means calls
  // go ungated.
  AgentConfig config(std::string tool, std::shared_ptr<HotlGate> gate) {
    AgentConfig c("test-model", script({tool_turn({{"c1", std::move(tool), kArgs}}), text_turn("ok")}), toolbox);
    c.gate = std::move(gate);
    return c;
  }
};

TEST_F(GatedCallTest, EachGateAnswerAndToolResultEndsAsItsOwnOutcome) {
  using Decide = std::function<GateDecision(GatedCallTest&)>;
  // Keeps the registry end alive in `kept`, so no verdict ever arrives and only the deadline can
  // end the wait.
  auto keep = [](GatedCallTest& t, Suspension s) {
    t.kept.push_back(std::move(s.registry));
    return GateDecision(std::move(s.decision));
  };
  // Sends the verdict before the loop even receives the decision, so the waiter is already ready.
  auto answer = [](Suspension s, ResolvedDecision d) {
    s.registry.send(std::move(d));
    return GateDecision(std::move(s.decision));
  };
  const auto later = [] { return steady_clock::now() + std::chrono::hours(1); };
  const auto past = [] { return steady_clock::now() - std::chrono::seconds(1); };
  // The text expected both for a registry timeout verdict and for a deadline that has passed with
  // no verdict.
  const std::string timeout = "HotL suspended → timeout: operator did not decide before expires_at";

  struct Case {
    std::string name;
    Decide decide;  // null: no gate
    std::function<void(FakeTools&)> tool_setup;
    std::string tool;
    Shown between;  // events between the call's start and its end
    std::string finished;
    std::string message;
    // How many times the tool source was invoked: 0 whenever the gate refuses or the tool is
    // absent.
    std::size_t ran;
  };
  // A throwing gate counts as a deny. A verdict already waiting beats a passed deadline. In the
  // dropped case the temporary suspension's registry end dies at the end of its expression, so the
  // loop synthesises a deny. A tool-source error gets the "server returned error:" prefix. A
  // flagged reply fails with the reply as both error and text.
  std::vector<Case> cases{
      {"allowed", [](GatedCallTest&) { return GateDecision(GateAllow{}); }, nullptr, "write_file", {},
       "finished:c1:ok:-:written", "written", 1},
      {"denied", [](GatedCallTest&) { return GateDecision(GateDeny("policy says no")); }, nullptr, "write_file", {},
       "finished:c1:err:HOTL gate denied tool 'write_file': policy says no:-",
       R"({"error":"HOTL gate denied tool 'write_file': policy says no","text":""})", 0},
      {"gate fails closed",
       [](GatedCallTest&) -> GateDecision { throw std::runtime_error("store unavailable"); }, nullptr, "write_file", {},
       "finished:c1:err:HOTL gate denied tool 'write_file': gate check failed: store unavailable:-",
       R"({"error":"HOTL gate denied tool 'write_file': gate check failed: store unavailable","text":""})", 0},
      {"operator allows",
       [&](GatedCallTest&) { return answer(suspend_until(later()), decided("ops", HotlVerdict::allow())); }, nullptr,
       "write_file", {kPending, "resolved:allow:ops"}, "finished:c1:ok:-:written", "written", 1},
      {"operator denies",
       [&](GatedCallTest&) { return answer(suspend_until(later()), decided("ops", HotlVerdict::deny("not today"))); },
       nullptr, "write_file", {kPending, "resolved:deny:ops"}, "finished:c1:err:HotL suspended → not today:-",
       R"({"error":"HotL suspended → not today","text":""})", 0},
      {"registry expiry",
       [&](GatedCallTest&) { return answer(suspend_until(later()), decided(std::nullopt, HotlVerdict::timeout())); },
       nullptr, "write_file", {kPending, "resolved:timeout:-"}, "finished:c1:err:" + timeout + ":-",
       R"({"error":")" + timeout + R"(","text":""})", 0},
      {"deadline already passed", [&](GatedCallTest& t) { return keep(t, suspend_until(past())); }, nullptr,
       "write_file", {kPending, "resolved:timeout:-"}, "finished:c1:err:" + timeout + ":-",
       R"({"error":")" + timeout + R"(","text":""})", 0},
      {"deadline passed with a verdict waiting",
       [&](GatedCallTest&) { return answer(suspend_until(past()), decided("ops", HotlVerdict::allow())); }, nullptr,
       "write_file", {kPending, "resolved:allow:ops"}, "finished:c1:ok:-:written", "written", 1},
      {"registry dropped the sender", [&](GatedCallTest&) { return GateDecision(suspend_until(later()).decision); },
       nullptr, "write_file", {kPending, "resolved:deny:-"},
       "finished:c1:err:HotL suspended → registry channel dropped:-",
       R"({"error":"HotL suspended → registry channel dropped","text":""})", 0},
      {"allowed but not in the toolbox", [](GatedCallTest&) { return GateDecision(GateAllow{}); }, nullptr, "missing",
       {}, "finished:c1:err:tool missing not in toolbox:-", R"({"error":"tool missing not in toolbox","text":""})", 0},
      {"tool source fails", nullptr, [](FakeTools& t) { t.fail("write_file", "disk full"); }, "write_file", {},
       "finished:c1:err:server returned error: disk full:-",
       R"({"error":"server returned error: disk full","text":""})", 1},
      {"tool flags its result", nullptr, [](FakeTools& t) { t.reply("write_file", "bad input", true); },
       "write_file", {}, "finished:c1:err:bad input:bad input", R"({"error":"bad input","text":"bad input"})", 1},
  };

  // Fresh tools and toolbox per case keep recorded calls and overrides from leaking between cases;
  // config() reads these members.
  for (auto& c : cases) {
    tools = std::make_shared<FakeTools>();
    toolbox = std::make_shared<Toolbox>();
    toolbox->register_tool(descriptor("write_file", true), tools);
    tools->reply("write_file", "written");
    if (c.tool_setup) c.tool_setup(*tools);
    std::shared_ptr<FnGate> gate;
    if (c.decide) {
      // Captures this so a decide function can push into kept.
      gate = std::make_shared<FnGate>(
          [this, decide = c.decide](const std::string&, const types::Json&) { return decide(*this); });
    }
    // Captures at info level to see the dropped-sender warning.
    LogCapture logs("info");

    auto result = rt.run(drive(rt.executor(), config(c.tool, gate), {Message::user("do it")}, token));
    // Cleared only after the run, so kept senders outlive the wait they guard.
    kept.clear();

    Shown expected{"started:c1:" + c.tool + ":" + kArgs};
    expected.insert(expected.end(), c.between.begin(), c.between.end());
    // Start, any gate events and finish, then the iteration after the tool round, the text reply,
    // the final iteration and completion.
    expected.insert(expected.end(), {c.finished, "iteration:0", "text:ok", "iteration:1", "done:Completed"});
    EXPECT_EQ(result.shown(), expected) << c.name;
    ASSERT_TRUE(result.run) << c.name;
    // messages[0] is the user prompt and messages[1] the tool request, so index 2 is the tool's
    // reply.
    EXPECT_EQ(result.run->messages[2], Message::tool("c1", c.message)) << c.name;
    ASSERT_EQ(tools->calls().size(), c.ran) << c.name;
    if (c.ran == 1) {
      // The tool gets the unredacted arguments, not the masked form the pending event shows.
      EXPECT_EQ(tools->calls()[0].arguments, types::parse_json(kArgs)) << c.name << ": the call's own arguments";
    }
    if (gate) {
      // The gate is asked once, with scope "tool_call.<tool>" and amount 1.0.
      EXPECT_EQ(gate->scopes(), Shown{"tool_call." + c.tool}) << c.name;
      EXPECT_EQ(gate->amounts(), std::vector<double>{1.0}) << c.name;
    }
    // The warning appears only when the registry end was dropped unsent.
    EXPECT_EQ(logs.contains("DecisionRegistry sender dropped without verdict — synthesising deny"),
              c.name == "registry dropped the sender")
        << c.name;
  }
}

TEST_F(GatedCallTest, ASuspendedCallWaitsForAVerdictThatComesLater) {
  // Shared so the gate function can store the sender and the coroutine can later send on it.
  auto registry = std::make_shared<std::optional<async::OneShotSender<ResolvedDecision>>>();
  auto gate = std::make_shared<FnGate>([registry](const std::string&, const types::Json&) {
    Suspension s = suspend_until(steady_clock::now() + std::chrono::hours(1));
    registry->emplace(std::move(s.registry));
    return GateDecision(std::move(s.decision));
  });
  const auto before = types::Timestamp::now();

  // The coroutine lambda takes its inputs as parameters rather than captures, so they live in the
  // coroutine frame for the whole run.
  auto result = rt.run([](async::Executor ex, AgentConfig config, async::CancellationToken token,
                          std::shared_ptr<std::optional<async::OneShotSender<ResolvedDecision>>> registry)
                           -> asio::awaitable<TurnResult> {
    auto loop = spawn_react_loop(ex, config, {Message::user("do it")}, token);
    std::vector<AgentEvent> seen;
    // The verdict is sent only after the pending event is read, while the call is really
    // suspended.
    co_await read_until(loop.events, seen, "pending:");
    (*registry)->send(decided("ops", HotlVerdict::allow()));
    co_return co_await finish(std::move(loop), std::move(seen));
  }(rt.executor(), config("write_file", gate), token, registry));

  EXPECT_EQ(result.shown(), (Shown{"started:c1:write_file:" + kArgs, kPending, "resolved:allow:ops",
                                   "finished:c1:ok:-:written", "iteration:0", "text:ok", "iteration:1",
                                   "done:Completed"}));
  auto* pending = result.events[1].get_if<AgentEvent::HotlPending>();
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->escalation_id, "6f1c1e4e-8a53-4c1b-9a57-0d7e0b0f6a11");
  // expires_at follows the deadline an hour ahead: later than start plus 59 minutes, no later than
  // now plus one hour.
  EXPECT_GT(pending->expires_at, before.plus(std::chrono::minutes(59)).value());
  EXPECT_LE(pending->expires_at, types::Timestamp::now().plus(std::chrono::hours(1)).value());
}

// With a deadline five minutes in the past, the pending event announces the current time instead,
// and a timeout resolution is recorded in the same window.
TEST_F(GatedCallTest, APassedDeadlineAnnouncesTheCurrentTime) {
  auto gate = std::make_shared<FnGate>([this](const std::string&, const types::Json&) {
    Suspension s = suspend_until(steady_clock::now() - std::chrono::minutes(5));
    // Kept so that the timeout comes from the deadline, not from a dropped sender.
    kept.push_back(std::move(s.registry));
    return GateDecision(std::move(s.decision));
  });
  const auto before = types::Timestamp::now();
  auto result = rt.run(drive(rt.executor(), config("write_file", gate), {Message::user("do it")}, token));
  const auto after = types::Timestamp::now();

  auto* pending = result.events.at(1).get_if<AgentEvent::HotlPending>();
  ASSERT_NE(pending, nullptr);
  EXPECT_GE(pending->expires_at, before);
  EXPECT_LE(pending->expires_at, after);
  auto* resolved = result.events.at(2).get_if<AgentEvent::HotlResolved>();
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->verdict, HotlVerdict::Kind::Timeout);
  EXPECT_GE(resolved->recorded_at, before);
  EXPECT_LE(resolved->recorded_at, after);
}

TEST_F(GatedCallTest, CancellingASuspendedCallSendsNoResolution) {
  auto gate = std::make_shared<FnGate>([this](const std::string&, const types::Json&) {
    Suspension s = suspend_until(steady_clock::now() + std::chrono::hours(1));
    kept.push_back(std::move(s.registry));
    return GateDecision(std::move(s.decision));
  });

  auto result = rt.run([](async::Executor ex, AgentConfig config,
                          async::CancellationToken token) -> asio::awaitable<TurnResult> {
    auto loop = spawn_react_loop(ex, config, {Message::user("do it")}, token);
    std::vector<AgentEvent> seen;
    co_await read_until(loop.events, seen, "pending:");
    // Cancels while the call waits on the gate; the call ends as cancelled with no resolved event,
    // and the tool never runs.
    token.cancel();
    co_return co_await finish(std::move(loop), std::move(seen));
  }(rt.executor(), config("write_file", gate), token));

  EXPECT_EQ(result.shown(), (Shown{"started:c1:write_file:" + kArgs, kPending,
                                   "finished:c1:err:HotL suspension cancelled by parent operation:-", "iteration:0",
                                   "done:Cancelled"}));
  EXPECT_TRUE(tools->calls().empty());
  // The aborted tool round still counts as one iteration.
  EXPECT_EQ(result.run->iterations, 1u);
}

}  // namespace
}  // namespace kestrune::agent
