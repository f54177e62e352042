/*
 * Tests the ReAct loop that alternates model calls and tool calls in one agent turn. drive or
 * spawn_react_loop starts a run. The loop streams each model reply, runs the tool calls of the
 * reply's final chunk through the gate and the toolbox, appends everything to the transcript, and
 * sends AgentEvents on a bounded channel until a text reply, the iteration budget, cancellation,
 * an abort or an error ends it. Fake backends script, feed, stall or fail the model side, and
 * FakeTools replies, holds or blocks tools. result.shown() flattens events to strings such as
 * "started:", "finished:", "iteration:", "text:" and "done:", so the tests can pin event order,
 * transcript contents, windowing, call limits and how cancellation leaves every call answered.
 */
#include "agent/react_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "agent_loop/support.h"
#include "async/task.h"
#include "llm/stream.h"
#include "wait_until.h"

namespace kestrune::agent {
namespace {

using namespace testing;
using types::Message;
using Shown = std::vector<std::string>;

// Replies with a fixed list of items on every call.
class FixedBackend final : public llm::LlmBackend {
 public:
  // Every request gets the same items, which may include errors placed between chunks.
  explicit FixedBackend(std::vector<llm::ChatItem> items) : items_(std::move(items)) {}
  asio::awaitable<llm::ChatStreamPtr> stream_chat(llm::ChatRequest request) override {
    (void)request;
    co_return llm::make_chat_stream(items_);
  }
  std::string_view backend_name() const override { return "fixed"; }

 private:
  std::vector<llm::ChatItem> items_;
};

// Per OnlyTheFinalChunksToolCallsCount, the loop acts on tool calls only from the chunk whose done
// flag is set.
llm::ChatChunk chunk(std::string delta, std::vector<types::ToolCall> calls, bool done) {
  llm::ChatChunk c;
  c.delta = std::move(delta);
  c.tool_calls = std::move(calls);
  c.done = done;
  return c;
}

// A gate that parks until the turn gives up on it.
class StallingGate final : public HotlGate {
 public:
  std::string debug() const override { return "StallingGate"; }
  // Signals entered, then waits on a token nothing cancels, so only the loop's own cancellation
  // ends this check.
  asio::awaitable<GateDecision> check_scope(std::string scope, double amount) override {
    (void)scope;
    (void)amount;
    (void)entered.sender.try_send(1);
    co_await never_.wait();
    co_return GateDecision(GateAllow{});
  }
  async::Channel<int> entered = async::make_channel<int>(4);

 private:
  async::CancellationToken never_;
};

class LoopTest : public ::testing::Test {
 protected:
  // Each test gets its own two-worker runtime, one FakeTools shared by every registered tool, and
  // one token that cancels the run.
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  std::shared_ptr<Toolbox> toolbox = std::make_shared<Toolbox>();
  async::CancellationToken token;

  void add_tool(const std::string& name) { toolbox->register_tool(descriptor(name), tools); }
  AgentConfig config_for(std::shared_ptr<llm::LlmBackend> backend) {
    return AgentConfig("test-model", std::move(backend), toolbox);
  }
  // drive runs the loop to its end and returns the events together with the outcome as a
  // TurnResult.
  TurnResult run(AgentConfig config, std::vector<Message> history) {
    return rt.run(drive(rt.executor(), std::move(config), std::move(history), token));
  }
};

TEST_F(LoopTest, ToolCallThenTextGivesTheExactEventSequenceAndTranscript) {
  add_tool("lookup");
  tools->reply("lookup", "42");
  auto backend = script({tool_turn({{"c1", "lookup", R"({"q":"x"})"}}), text_turn("The answer")});

  auto result = run(config_for(backend), {Message::user("what is it?")});

  ASSERT_FALSE(result.error) << what_of(result.error);
  // An iteration event follows the handling of each model reply, numbered from 0: after the tool
  // round's started and finished, and again after the text reply.
  EXPECT_EQ(result.shown(), (Shown{R"(started:c1:lookup:{"q":"x"})", "finished:c1:ok:-:42", "iteration:0",
                                   "text:The answer", "iteration:1", "done:Completed"}));
  EXPECT_EQ(result.run->iterations, 2u);
  EXPECT_EQ(result.run->stop_reason, StopReason::Completed);
  std::vector<Message> expected{Message::user("what is it?"),
                                Message::assistant("", {{"c1", "lookup", R"({"q":"x"})"}}),
                                Message::tool("c1", "42"), Message::assistant("The answer")};
  EXPECT_EQ(result.run->messages, expected);
  ASSERT_EQ(tools->calls().size(), 1u);
  // The arguments string from the model reaches the tool parsed as JSON.
  EXPECT_EQ(tools->calls()[0].arguments, types::Json::object({{"q", "x"}}));
}

TEST_F(LoopTest, ZeroIterationsStopsBeforeAnyModelCall) {
  auto backend = std::make_shared<RecordingBackend>(script({text_turn("never")}));
  auto config = config_for(backend);
  config.max_iterations = 0;
  std::vector<Message> history{Message::system("sys"), Message::user("hi")};

  auto result = run(config, history);

  // A budget of 0 sends only the done event, keeps the history as given and makes no request.
  EXPECT_EQ(result.shown(), (Shown{"done:MaxIterations"}));
  EXPECT_EQ(result.run->iterations, 0u);
  EXPECT_EQ(result.run->stop_reason, StopReason::MaxIterations);
  EXPECT_EQ(result.run->messages, history);
  EXPECT_TRUE(backend->requests().empty());
}

TEST_F(LoopTest, AModelThatAlwaysAsksForToolsStopsAtTheBudget) {
  add_tool("ping");
  tools->reply("ping", "pong");
  // Every reply asks for a tool again, so only the budget ends the run. With max_iterations left
  // at its default, eight requests are made.
  auto backend = std::make_shared<RecordingBackend>(script({tool_turn({{"c", "ping", "{}"}})}));

  auto result = run(config_for(backend), {Message::user("loop")});

  EXPECT_EQ(backend->requests().size(), 8u);
  Shown iterations;
  for (const auto& s : result.shown()) {
    if (s.starts_with("iteration:")) iterations.push_back(s);
  }
  EXPECT_EQ(iterations, (Shown{"iteration:0", "iteration:1", "iteration:2", "iteration:3", "iteration:4",
                               "iteration:5", "iteration:6", "iteration:7"}));
  EXPECT_EQ(result.shown().back(), "done:MaxIterations");
  EXPECT_EQ(result.run->iterations, 8u);
}

TEST_F(LoopTest, RequestsCarryTheConfigurationAndTheWindowedTranscript) {
  add_tool("lookup");
  auto backend = std::make_shared<RecordingBackend>(script({text_turn("ok")}));
  auto config = config_for(backend);
  config.session_id = "sess_1";
  config.user_id = "owner";
  config.history_window = 2;
  std::vector<Message> history{Message::user("u1"), Message::system("sys"), Message::assistant("a1"),
                               Message::user("u2")};

  auto result = run(config, history);

  ASSERT_EQ(backend->requests().size(), 1u);
  const auto requests = backend->requests();
  const auto& request = requests[0];
  EXPECT_EQ(request.model, "test-model");
  EXPECT_EQ(request.session_id, "sess_1");
  EXPECT_EQ(request.user_id, "owner");
  // The defaults are: no request id, automatic tool choice, temperature 0.2 and no max_tokens.
  EXPECT_EQ(request.request_id, std::nullopt);
  EXPECT_EQ(request.tool_choice.kind, llm::ToolChoice::Kind::Auto);
  EXPECT_EQ(request.temperature, std::optional<float>(0.2f));
  EXPECT_EQ(request.max_tokens, std::nullopt);
  ASSERT_EQ(request.tools.size(), 1u);
  EXPECT_EQ(request.tools[0].name, "lookup");
  // Window 2 over {u1,sys,a1,u2} moves sys to the front and keeps a1 and u2, so u1 is dropped.
  std::vector<Message> windowed{Message::system("sys"), Message::assistant("a1"), Message::user("u2")};
  EXPECT_EQ(request.messages, windowed);
  windowed.push_back(Message::assistant("ok"));
  EXPECT_EQ(result.run->messages, windowed) << "the run's transcript is the bounded one";
}

TEST_F(LoopTest, TheWindowNeverDropsTheRunsPrompt) {
  add_tool("ping");
  tools->reply("ping", "pong");
  // Six tool rounds, then text: every request after the third would have lost the prompt.
  std::vector<llm::MockTurn> turns;
  for (int i = 0; i < 6; ++i) turns.push_back(tool_turn({{"c" + std::to_string(i), "ping", "{}"}}));
  turns.push_back(text_turn("done"));
  auto backend = std::make_shared<RecordingBackend>(script(turns));
  auto config = config_for(backend);
  config.history_window = 3;
  config.max_iterations = 10;

  // Every request must carry "the task" exactly once; "old" may be windowed out.
  auto result = run(config, {Message::system("sys"), Message::user("old"), Message::assistant("a"),
                             Message::user("the task")});

  const auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 7u);
  for (const auto& request : requests) {
    size_t prompts = 0;
    for (const auto& m : request.messages) prompts += m == Message::user("the task");
    EXPECT_EQ(prompts, 1u) << "every request carries the prompt once";
    EXPECT_EQ(request.messages[0], Message::system("sys"));
  }
  // The last request: the window kept the last call and its result; the
  // prompt went back in right after the system message.
  const auto& last = requests.back().messages;
  // Worked case: window 3 over the final transcript keeps the last result of round 4, the c5 call
  // and its result. The leading result is dropped, and sys plus "the task" go in front, giving 4
  // messages.
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[1], Message::user("the task"));
  EXPECT_EQ(last[2].tool_calls.size(), 1u);
  EXPECT_EQ(last[3].role, types::Role::Tool);
  EXPECT_EQ(result.run->stop_reason, StopReason::Completed);
}

// Tool calls "<prefix>0" .. "<prefix><n-1>" of tool `ping`, and the
// transcript entries they leave: the assistant message and one result each.
std::vector<llm::ToolCallSpec> ping_calls(const std::string& prefix, int n) {
  std::vector<llm::ToolCallSpec> calls;
  for (int i = 0; i < n; ++i) calls.push_back({prefix + std::to_string(i), "ping", "{}"});
  return calls;
}
// The messages the loop is expected to append for one round: the assistant message asking for
// every call, then a "pong" result for each call in order.
std::vector<Message> ping_round(const std::string& prefix, int n) {
  std::vector<types::ToolCall> asked;
  for (const auto& c : ping_calls(prefix, n)) asked.push_back({c.id, c.name, c.arguments_json});
  std::vector<Message> round{Message::assistant("", asked)};
  for (const auto& c : asked) round.push_back(Message::tool(c.id, "pong"));
  return round;
}

// A transcript as one line per message, for readable comparisons.
std::string lines_of(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += std::string(types::to_string(m.role)) + ":" + m.content;
    for (const auto& c : m.tool_calls) out += " call=" + c.id;
    if (m.tool_call_id) out += " for=" + *m.tool_call_id;
    out += "\n";
  }
  return out;
}

TEST_F(LoopTest, ARoundOfCallsLargerThanTheWindowReachesTheModelWhole) {
  add_tool("ping");
  tools->reply("ping", "pong");
  // Two replies asking for at least as many calls as the window holds: each
  // next request must carry the whole round, else the model asks again.
  auto backend = std::make_shared<RecordingBackend>(
      script({tool_turn(ping_calls("a", 32)), tool_turn(ping_calls("b", 32)), text_turn("done")}));
  auto config = config_for(backend);
  // At the default window of 32, a 32-call round plus its assistant message makes 33 messages, one
  // more than the window.
  ASSERT_EQ(config.history_window, 32u);

  auto result = run(config, {Message::system("sys"), Message::user("ping a lot")});

  ASSERT_EQ(result.run->stop_reason, StopReason::Completed);
  const auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<Message> second{Message::system("sys"), Message::user("ping a lot")};
  for (auto& m : ping_round("a", 32)) second.push_back(std::move(m));
  // The second request carries round "a" whole after the system message and prompt.
  EXPECT_EQ(lines_of(requests[1].messages), lines_of(second));
  // The older round goes; the newest one stays whole, the prompt put back.
  std::vector<Message> third{Message::system("sys"), Message::user("ping a lot")};
  for (auto& m : ping_round("b", 32)) third.push_back(std::move(m));
  EXPECT_EQ(lines_of(requests[2].messages), lines_of(third));
  // Both rounds ran in full, 32 calls each.
  EXPECT_EQ(tools->calls().size(), 64u);
}

TEST_F(LoopTest, TheWindowAroundTheNewestRoundStaysAsBefore) {
  add_tool("ping");
  tools->reply("ping", "pong");
  struct Case {
    const char* name;
    std::vector<Message> history;
    std::size_t window;
    std::vector<Message> sent;
  };
  std::vector<Message> round = ping_round("c", 3);
  auto with = [](std::vector<Message> head, const std::vector<Message>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      // Nothing is cut at window 0, so nothing is put back either.
      {"window 0", with({Message::user("u"), Message::system("s")}, round), 0,
       with({Message::user("u"), Message::system("s")}, round)},
      // The round fits: the plain window, the prompt put back.
      {"round inside the window", with({Message::user("u"), Message::assistant("a")}, round), 4,
       with({Message::user("u")}, round)},
      // A later message after the round: the window starts past the round,
      // which the window drops as before.
      {"round before the newest message",
       with(with({Message::user("u")}, round), {Message::assistant("late"), Message::user("next")}), 2,
       {Message::assistant("late"), Message::user("next")}},
  };
  for (const auto& c : cases) {
    // A fresh backend per case makes requests()[0] that case's only request.
    auto backend = std::make_shared<RecordingBackend>(script({text_turn("ok")}));
    auto config = config_for(backend);
    config.history_window = c.window;
    run(config, c.history);
    ASSERT_EQ(backend->requests().size(), 1u) << c.name;
    EXPECT_EQ(lines_of(backend->requests()[0].messages), lines_of(c.sent)) << c.name;
  }
}

TEST_F(LoopTest, ATokenFiredBeforeTheStartEndsTheRunAtOnce) {
  auto backend = std::make_shared<RecordingBackend>(script({text_turn("never")}));
  token.cancel();

  auto result = run(config_for(backend), {Message::user("hi")});

  // A token cancelled before the start gives only the done event, zero iterations and no request.
  EXPECT_EQ(result.shown(), (Shown{"done:Cancelled"}));
  EXPECT_EQ(result.run->iterations, 0u);
  EXPECT_TRUE(backend->requests().empty());
}

TEST_F(LoopTest, CancellingWhileTheModelOpensItsReplyStopsWaiting) {
  auto backend = std::make_shared<FeedBackend>();  // no reply prepared: stream_chat never completes
  auto config = config_for(backend);
  auto result = rt.run([](async::Executor ex, AgentConfig config, async::CancellationToken token,
                          std::shared_ptr<FeedBackend> backend) -> asio::awaitable<TurnResult> {
    // spawn_react_loop returns the run's task and event channel at once. finish takes the events
    // already read and returns the TurnResult checked below.
    auto loop = spawn_react_loop(ex, config, {Message::user("hi")}, token);
    // opened shows that the loop is waiting for the reply to open, so the cancel lands during that
    // wait.
    co_await backend->opened.receiver.recv();
    token.cancel();
    std::vector<AgentEvent> none;
    co_return co_await finish(std::move(loop), std::move(none));
  }(rt.executor(), config, token, backend));

  EXPECT_EQ(result.shown(), (Shown{"done:Cancelled"}));
  EXPECT_EQ(result.run->iterations, 0u);
  // A reply that never opened is not counted as an iteration, unlike the mid-stream case below,
  // which counts 1.
  EXPECT_EQ(result.run->messages, (std::vector<Message>{Message::user("hi")}));
}

TEST_F(LoopTest, CancellingMidStreamKeepsThePartialReply) {
  auto backend = std::make_shared<FeedBackend>();
  llm::ChatStreamWriter writer = backend->prepare();  // kept open: the reply never ends by itself
  auto config = config_for(backend);
  auto result = rt.run([](async::Executor ex, AgentConfig config, async::CancellationToken token,
                          llm::ChatStreamWriter& writer) -> asio::awaitable<TurnResult> {
    auto loop = spawn_react_loop(ex, config, {Message::user("hi")}, token);
    auto part = chunk("Hel", {}, false);
    co_await writer.push(std::move(part));
    std::vector<AgentEvent> seen;
    // Cancelling only after "text:Hel" has been read means the partial text is already out.
    co_await read_until(loop.events, seen, "text:Hel");
    token.cancel();
    co_return co_await finish(std::move(loop), std::move(seen));
  }(rt.executor(), config, token, writer));

  EXPECT_EQ(result.shown(), (Shown{"text:Hel", "done:Cancelled"}));
  EXPECT_EQ(result.run->stop_reason, StopReason::Cancelled);
  EXPECT_EQ(result.run->iterations, 1u);
  // The partial text is kept as the assistant message.
  EXPECT_EQ(result.run->messages, (std::vector<Message>{Message::user("hi"), Message::assistant("Hel")}));
}

// Yields its items, and fires `token` just as it reports the reply's end.
class CancelAtEndBackend final : public llm::LlmBackend {
 public:
  CancelAtEndBackend(std::vector<llm::ChatItem> items, async::CancellationToken token)
      : items_(std::move(items)), token_(std::move(token)) {}
  asio::awaitable<llm::ChatStreamPtr> stream_chat(llm::ChatRequest request) override {
    (void)request;
    co_return std::make_unique<Stream>(items_, token_);
  }
  std::string_view backend_name() const override { return "cancel-at-end"; }

 private:
  class Stream final : public llm::ChatStream {
   public:
    Stream(std::vector<llm::ChatItem> items, async::CancellationToken token)
        : inner_(llm::make_chat_stream(std::move(items))), token_(std::move(token)) {}
    asio::awaitable<std::optional<llm::ChatChunk>> next() override {
      auto item = co_await inner_->next();
      // The inner stream reports its end with an empty result, and the token is cancelled right
      // then, before the loop acts on the calls it has just read.
      if (!item) token_.cancel();
      co_return item;
    }

   private:
    llm::ChatStreamPtr inner_;
    async::CancellationToken token_;
  };
  std::vector<llm::ChatItem> items_;
  async::CancellationToken token_;
};

// A run whose events nobody reads waits for room in its channel; cancelling
// it ends it all the same (a turn whose client stopped reading its stream
// is cancelled so), and a reader that reads on still gets its last event.
TEST_F(LoopTest, ACancelledRunEndsThoughNobodyReadsItsEvents) {
  auto backend = std::make_shared<FeedBackend>();
  llm::ChatStreamWriter writer = backend->prepare();  // kept open: the reply never ends by itself
  ReactLoop loop = spawn_react_loop(rt.executor(), config_for(backend), {Message::user("hi")}, token);
  // The feed holds 8 pieces: once all these are in, the run has taken 65,
  // sent 64 events (the channel is full) and waits to send the 65th, or is
  // about to take that piece in (the cancel may then drop it).
  constexpr size_t kFeedRoom = 8;
  for (size_t i = 0; i < kEventChannelCapacity + 1 + kFeedRoom; ++i) {
    ASSERT_TRUE(writer.push_blocking(chunk("x", {}, false)));
  }
  token.cancel();
  // The task must finish even though nothing reads the full event channel.
  ASSERT_TRUE(test_timing::wait_until([&] { return loop.task.is_finished(); })) << "the run still waits";

  auto result = rt.run(finish(std::move(loop), {}));
  ASSERT_TRUE(result.run) << what_of(result.error);
  EXPECT_EQ(result.run->stop_reason, StopReason::Cancelled);
  const Message& reply = result.run->messages.back();
  EXPECT_EQ(reply.role, types::Role::Assistant);
  // Either 64 or 65 pieces made it into the reply, depending on whether the cancel came before the
  // loop took the 65th.
  EXPECT_TRUE(reply.content == std::string(kEventChannelCapacity, 'x') ||
              reply.content == std::string(kEventChannelCapacity + 1, 'x'))
      << reply.content.size();
  // The events in the channel, then the last one (a 65th was dropped).
  Shown shown = result.shown();
  ASSERT_EQ(shown.size(), kEventChannelCapacity + 1);
  EXPECT_EQ(shown.front(), "text:x");
  EXPECT_EQ(shown.back(), "done:Cancelled");
}

TEST_F(LoopTest, ATokenFiredAfterAToolReplyRunsNoToolButAnswersEveryCall) {
  add_tool("lookup");
  tools->reply("lookup", "42");
  auto backend = std::make_shared<CancelAtEndBackend>(
      std::vector<llm::ChatItem>{chunk("", {{"c1", "lookup", "{}"}, {"c2", "lookup", "{}"}}, true)}, token);

  auto result = run(config_for(backend), {Message::user("go")});

  // With the token already fired, neither call is started or announced.
  EXPECT_EQ(result.shown(), (Shown{"done:Cancelled"})) << "no call is announced";
  EXPECT_EQ(result.run->iterations, 1u);
  EXPECT_TRUE(tools->calls().empty());
  // Each call that never ran gets this JSON error as its result, so every call in the assistant
  // message has an answer.
  const std::string cancelled = R"({"error":"tool call cancelled by parent operation","text":""})";
  EXPECT_EQ(result.run->messages,
            (std::vector<Message>{Message::user("go"),
                                  Message::assistant("", {{"c1", "lookup", "{}"}, {"c2", "lookup", "{}"}}),
                                  Message::tool("c1", cancelled), Message::tool("c2", cancelled)}));
}

TEST_F(LoopTest, AReplyCutShortAfterItsToolCallsKeepsThemAnswered) {
  add_tool("lookup");
  auto backend = std::make_shared<FeedBackend>();
  llm::ChatStreamWriter writer = backend->prepare();
  auto config = config_for(backend);
  auto result = rt.run([](async::Executor ex, AgentConfig config, async::CancellationToken token,
                          llm::ChatStreamWriter& writer) -> asio::awaitable<TurnResult> {
    auto loop = spawn_react_loop(ex, config, {Message::user("hi")}, token);
    auto last = chunk("let me look", {{"c1", "lookup", "{}"}}, true);
    co_await writer.push(std::move(last));  // the stream itself stays open
    std::vector<AgentEvent> seen;
    // Cancelling after the text event has been read leaves the stream open and the call unrun.
    co_await read_until(loop.events, seen, "text:");
    token.cancel();
    co_return co_await finish(std::move(loop), std::move(seen));
  }(rt.executor(), config, token, writer));

  EXPECT_EQ(result.shown(), (Shown{"text:let me look", "done:Cancelled"}));
  // The assistant message keeps both its text and its call, and the call is answered with the
  // cancelled error.
  EXPECT_EQ(result.run->messages,
            (std::vector<Message>{Message::user("hi"), Message::assistant("let me look", {{"c1", "lookup", "{}"}}),
                                  Message::tool("c1", R"({"error":"tool call cancelled by parent operation","text":""})")}));
  EXPECT_TRUE(tools->calls().empty());
}

TEST_F(LoopTest, CancellingStopsWaitingForAToolThatIgnoresCancellation) {
  add_tool("slow");
  std::promise<void> unblock;
  // The tool waits on the shared future and takes no notice of cancellation.
  tools->block("slow", unblock.get_future().share());
  auto backend = script({tool_turn({{"c1", "slow", "{}"}}), text_turn("never reached")});
  auto config = config_for(backend);

  auto result = rt.run([](async::Executor ex, AgentConfig config, async::CancellationToken token,
                          std::shared_ptr<FakeTools> tools) -> asio::awaitable<TurnResult> {
    auto loop = spawn_react_loop(ex, config, {Message::user("go")}, token);
    // entered shows that the tool is running when the cancel is sent.
    co_await tools->entered.receiver.recv();
    token.cancel();
    std::vector<AgentEvent> none;
    co_return co_await finish(std::move(loop), std::move(none));
  }(rt.executor(), config, token, tools));
  // The abandoned tool finishes in the background; let it end before the
  // runtime goes.
  unblock.set_value();
  // left signals that the abandoned tool has returned.
  rt.run(tools->left.receiver.recv());

  // The call is still reported finished with the cancel error, and iteration:0 comes before done.
  EXPECT_EQ(result.shown(), (Shown{"started:c1:slow:{}", "finished:c1:err:tool call cancelled by parent operation:-",
                                   "iteration:0", "done:Cancelled"}));
  EXPECT_EQ(result.run->iterations, 1u);
  EXPECT_EQ(result.run->messages.back(),
            Message::tool("c1", R"({"error":"tool call cancelled by parent operation","text":""})"));
}

TEST_F(LoopTest, CancellingStopsWaitingForTheGate) {
  add_tool("read");
  tools->reply("read", "data");
  auto gate = std::make_shared<StallingGate>();
  auto config = config_for(script({tool_turn({{"c1", "read", "{}"}})}));
  config.gate = gate;

  auto result = rt.run([](async::Executor ex, AgentConfig config, async::CancellationToken token,
                          std::shared_ptr<StallingGate> gate) -> asio::awaitable<TurnResult> {
    auto loop = spawn_react_loop(ex, config, {Message::user("go")}, token);
    // The gate check is parked, so the cancel ends the wait on the gate.
    co_await gate->entered.receiver.recv();
    token.cancel();
    std::vector<AgentEvent> none;
    co_return co_await finish(std::move(loop), std::move(none));
  }(rt.executor(), config, token, gate));

  EXPECT_EQ(result.shown(), (Shown{"started:c1:read:{}",
                                   "finished:c1:err:HOTL gate check cancelled by parent operation:-", "iteration:0",
                                   "done:Cancelled"}));
  // The call never reached the tool.
  EXPECT_TRUE(tools->calls().empty()) << "a call whose gate never answered does not run";
}

TEST_F(LoopTest, ToolCallsRunConcurrentlyAndReportInCallOrder) {
  add_tool("first");
  add_tool("second");
  // hold makes each tool wait on its own channel and return the string it receives.
  auto release_first = std::make_shared<async::Channel<std::string>>(async::make_channel<std::string>(1));
  auto release_second = std::make_shared<async::Channel<std::string>>(async::make_channel<std::string>(1));
  tools->hold("first", release_first);
  tools->hold("second", release_second);
  auto backend = script({tool_turn({{"a", "first", "{}"}, {"b", "second", "{}"}}), text_turn("done")});
  auto config = config_for(backend);

  auto result = rt.run([](async::Executor ex, AgentConfig config, async::CancellationToken token,
                          std::shared_ptr<FakeTools> tools, std::shared_ptr<async::Channel<std::string>> first,
                          std::shared_ptr<async::Channel<std::string>> second) -> asio::awaitable<TurnResult> {
    auto loop = spawn_react_loop(ex, config, {Message::user("go")}, token);
    // Both calls are running before either may finish.
    co_await tools->entered.receiver.recv();
    co_await tools->entered.receiver.recv();
    co_await second->sender.send("b-out");  // the second call finishes first
    co_await first->sender.send("a-out");
    std::vector<AgentEvent> none;
    co_return co_await finish(std::move(loop), std::move(none));
  }(rt.executor(), config, token, tools, release_first, release_second));

  // The finished events and results follow call order, a then b, even though b ended first.
  EXPECT_EQ(result.shown(), (Shown{"started:a:first:{}", "started:b:second:{}", "finished:a:ok:-:a-out",
                                   "finished:b:ok:-:b-out", "iteration:0", "text:done", "iteration:1",
                                   "done:Completed"}));
  const auto& m = result.run->messages;
  // The transcript holds the user prompt, the assistant's calls, two results and the final text.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[2], Message::tool("a", "a-out"));
  EXPECT_EQ(m[3], Message::tool("b", "b-out"));
}

TEST_F(LoopTest, ModelFailuresEndTheRunWithOneErrorEvent) {
  struct Case {
    std::string name;
    std::shared_ptr<llm::LlmBackend> backend;
    Shown events;
    std::string display;
  };
  // When opening fails, the only event is the error. When the stream fails, the partial text comes
  // first, and the done chunk after the error produces no event.
  std::vector<Case> cases{
      {"opening fails", std::make_shared<FailingBackend>(true), {"error:network: connection refused"},
       "llm backend error: network: connection refused"},
      {"stream fails",
       std::make_shared<FixedBackend>(std::vector<llm::ChatItem>{chunk("partial", {}, false),
                                                                 llm::LlmError::provider("bad gateway"),
                                                                 chunk("", {}, true)}),
       {"text:partial", "error:provider returned error: bad gateway"},
       "llm backend error: provider returned error: bad gateway"},
  };
  for (auto& c : cases) {
    auto result = run(config_for(c.backend), {Message::user("hi")});
    EXPECT_EQ(result.shown(), c.events) << c.name;
    ASSERT_TRUE(result.error) << c.name;
    // The error must be an AgentError of kind Llm whose display adds "llm backend error: " in
    // front.
    try {
      std::rethrow_exception(result.error);
    } catch (const AgentError& e) {
      EXPECT_EQ(e.kind(), AgentError::Kind::Llm) << c.name;
      EXPECT_EQ(e.display(), c.display) << c.name;
    } catch (...) {
      ADD_FAILURE() << c.name << ": not an AgentError: " << what_of(std::current_exception());
    }
  }
}

TEST_F(LoopTest, OnlyTheFinalChunksToolCallsCount) {
  add_tool("x");
  auto backend = std::make_shared<FixedBackend>(std::vector<llm::ChatItem>{
      chunk("", {{"early", "x", "{}"}}, false), chunk("text", {}, true)});

  auto result = run(config_for(backend), {Message::user("hi")});

  EXPECT_EQ(result.shown(), (Shown{"text:text", "iteration:0", "done:Completed"}));
  EXPECT_TRUE(tools->calls().empty());
  EXPECT_EQ(result.run->iterations, 1u);
}

TEST_F(LoopTest, AnEmptyReplyCompletesWithAnEmptyAssistantMessage) {
  auto result = run(config_for(script({text_turn("")})), {Message::user("hi")});
  // An empty text sends no text event but still ends with an empty assistant message.
  EXPECT_EQ(result.shown(), (Shown{"iteration:0", "done:Completed"}));
  EXPECT_EQ(result.run->messages.back(), Message::assistant(""));
}

TEST_F(LoopTest, ADroppedReceiverChangesNothingButTheDelivery) {
  auto backend = std::make_shared<FeedBackend>();
  llm::ChatStreamWriter writer = backend->prepare();
  auto config = config_for(backend);
  LogCapture logs;

  auto run = rt.run([](async::Executor ex, AgentConfig config, async::CancellationToken token,
                       llm::ChatStreamWriter writer) -> asio::awaitable<AgentRun> {
    auto loop = spawn_react_loop(ex, config, {Message::user("q")}, token);
    // The receiver is closed before the loop can send any event.
    loop.events.close();  // before the reply can produce its first event
    auto reply = chunk("The answer", {}, true);
    co_await writer.push(std::move(reply));
    writer.close();
    co_return co_await loop.task.join();
  }(rt.executor(), config, token, std::move(writer)));

  EXPECT_EQ(run.stop_reason, StopReason::Completed);
  EXPECT_EQ(run.iterations, 1u);
  EXPECT_EQ(run.messages.back(), Message::assistant("The answer"));
  // Only delivery changes: the drop is logged, and the run completes with its full transcript.
  EXPECT_TRUE(logs.contains("agent event receiver dropped"));
}

TEST_F(LoopTest, CallsPastThirtyTwoInOneReplyAreRejectedWithoutTheGate) {
  add_tool("echo");
  tools->reply("echo", "ok");
  std::vector<llm::ToolCallSpec> calls;
  // 33 calls, one past the per-reply limit of 32.
  for (int i = 0; i < 33; ++i) calls.push_back({"c" + std::to_string(i), "echo", "{}"});
  auto gate = std::make_shared<FnGate>([](const std::string&, const types::Json&) { return GateDecision(GateAllow{}); });
  auto config = config_for(script({tool_turn(calls), text_turn("done")}));
  config.gate = gate;
  // Window 0 keeps the whole transcript in each request.
  config.history_window = 0;

  auto result = run(config, {Message::user("many")});

  int started = 0, finished = 0;
  for (const auto& s : result.shown()) {
    started += s.starts_with("started:") ? 1 : 0;
    finished += s.starts_with("finished:") ? 1 : 0;
  }
  // All 33 calls are announced and finished, but only 32 reached the gate and the tool. c32 is
  // answered with the rejection.
  EXPECT_EQ(started, 33);
  EXPECT_EQ(finished, 33);
  EXPECT_EQ(tools->calls().size(), 32u);
  EXPECT_EQ(gate->scopes().size(), 32u);
  const std::string rejection =
      "rejected: this turn requested 33 tool calls; only the first 32 run per turn. Re-issue the remaining calls in "
      "a follow-up turn.";
  const auto& m = result.run->messages;
  // The transcript holds the user prompt, the assistant message, 33 results and the final text.
  ASSERT_EQ(m.size(), 1u + 1u + 33u + 1u);
  // m[2 + i] is the result for call c{i}.
  EXPECT_EQ(m[2 + 31], Message::tool("c31", "ok"));
  EXPECT_EQ(m[2 + 32], Message::tool("c32", R"({"error":")" + rejection + R"(","text":""})"));
}

TEST_F(LoopTest, AbortingTheRunTaskEndsItAndClosesTheChannel) {
  add_tool("held");
  auto release = std::make_shared<async::Channel<std::string>>(async::make_channel<std::string>(1));
  tools->hold("held", release);
  auto config = config_for(script({tool_turn({{"c1", "held", "{}"}})}));

  auto result = rt.run([](async::Executor ex, AgentConfig config, async::CancellationToken token,
                          std::shared_ptr<FakeTools> tools) -> asio::awaitable<TurnResult> {
    auto loop = spawn_react_loop(ex, config, {Message::user("go")}, token);
    co_await tools->entered.receiver.recv();
    // Aborting the task while the tool is held ends the run without a finished event.
    loop.task.abort();
    std::vector<AgentEvent> none;
    co_return co_await finish(std::move(loop), std::move(none));
  }(rt.executor(), config, token, tools));

  EXPECT_EQ(result.shown(), (Shown{"started:c1:held:{}"}));
  ASSERT_TRUE(result.error);
  // With an abort, the error is a cancellation rather than an AgentError.
  EXPECT_TRUE(async::is_cancellation(result.error)) << what_of(result.error);
}

}  // namespace
}  // namespace kestrune::agent
