/*
 * Exercises the runtime layer that runs one agent turn. spawn_agent_turn streams AgentEvents over
 * a channel while its task yields a TurnOutcome; run_agent_collect_events and run_agent_to_outcome
 * are awaitables over the same loop. Scripted and failing backends from the agent test support
 * drive each case, and the toolbox holds one "lookup" tool that answers "42". The tests also pin
 * several other behaviours: how build_turn_outcome cuts new messages out of the transcript, what
 * session and fork configs share or copy, and the display and debug text of RuntimeError for agent
 * failures, join failures, cancellation and abort.
 */
#include "runtime/agent_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_loop/support.h"
#include "async/task.h"

namespace kestrune::runtime {
namespace {

using namespace agent::testing;
using agent::AgentConfig;
using agent::AgentError;
using agent::AgentEvent;
using agent::StopReason;
using types::Message;
using types::ToolCall;
using Messages = std::vector<Message>;
using Shown = std::vector<std::string>;

class RuntimeTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  std::shared_ptr<agent::Toolbox> toolbox = std::make_shared<agent::Toolbox>();
  // Passed to every entry point a test calls; cancelling it before a run makes that run stop as
  // Cancelled.
  async::CancellationToken token;

  RuntimeTest() {
    toolbox->register_tool(descriptor("lookup"), tools);
    tools->reply("lookup", "42");
  }
  AgentConfig config_for(std::shared_ptr<llm::LlmBackend> backend) {
    return AgentConfig("test-model", std::move(backend), toolbox);
  }
  // The scripted backend first asks to call lookup with id c1 and empty arguments, then answers
  // "The answer" after the tool result, so a run takes two iterations.
  AgentConfig tool_then_text() {
    return config_for(script({tool_turn({{"c1", "lookup", "{}"}}), text_turn("The answer")}));
  }
};

// What stream_turn gathers: every event, then either the outcome or the exception from joining the
// task.
struct Streamed {
  std::vector<AgentEvent> events;
  std::optional<TurnOutcome> outcome;
  std::exception_ptr error;
};

// Reads events until recv yields nothing, which happens once the channel is closed, and only then
// joins the task. A join failure is kept as an exception_ptr so tests can rethrow it and check its
// kind.
asio::awaitable<Streamed> stream_turn(async::Executor ex, AgentConfig config, Messages history,
                                      async::CancellationToken token) {
  AgentTurn turn = spawn_agent_turn(ex, config, std::move(history), std::move(token));
  Streamed out;
  while (auto event = co_await turn.events.recv()) out.events.push_back(std::move(*event));
  try {
    out.outcome.emplace(co_await turn.task.join());
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

TEST_F(RuntimeTest, SpawnedTurnStreamsItsEventsAndReturnsTheFinalTextAndNewMessages) {
  // The prompt "what is it?" appears twice; the new messages begin at the later copy, index 3.
  Messages history{Message::system("sys"), Message::user("what is it?"), Message::assistant("earlier answer"),
                   Message::user("what is it?")};

  auto streamed = rt.run(stream_turn(rt.executor(), tool_then_text(), history, token));

  ASSERT_FALSE(streamed.error) << what_of(streamed.error);
  // The events come in this order: the tool call starts, then finishes with "42", and iteration 0
  // ends. Then the text arrives, iteration 1 ends, and the run reports Completed.
  EXPECT_EQ(show_all(streamed.events), (Shown{"started:c1:lookup:{}", "finished:c1:ok:-:42", "iteration:0",
                                              "text:The answer", "iteration:1", "done:Completed"}));
  const TurnOutcome& o = *streamed.outcome;
  EXPECT_EQ(o.final_text, "The answer");
  EXPECT_EQ(o.iterations, 2u);
  EXPECT_EQ(o.stop_reason, StopReason::Completed);
  // The last user message plus the three produced messages; with the four history messages that
  // makes a transcript of 7.
  Messages added{Message::user("what is it?"), Message::assistant("", {ToolCall{"c1", "lookup", "{}"}}),
                 Message::tool("c1", "42"), Message::assistant("The answer")};
  EXPECT_EQ(o.new_messages, added) << "from the last user message equal to the prompt";
  ASSERT_EQ(o.transcript.size(), 7u);
  EXPECT_EQ(o.transcript[0], Message::system("sys"));
}

TEST(BuildTurnOutcome, PromptAnchorsTheNewMessagesAndTheLastTextIsTheAnswer) {
  const Message call_only = Message::assistant("", {ToolCall{"c", "t", "{}"}});
  struct Case {
    std::string name;
    Messages transcript;
    std::string prompt;
    std::string final_text;
    std::size_t new_from;  // index where new_messages start; npos: none
  };
  const auto none = std::string::npos;
  // In these cases final_text is the text of the last assistant message that has any, so call_only
  // is skipped and "prompt repeated" answers "a". new_messages run from the last user message
  // equal to the prompt to the end, or are empty when no such message exists.
  std::vector<Case> cases{
      {"no user message", {Message::system("s"), Message::assistant("hi")}, "", "hi", none},
      {"prompt repeated", {Message::user("p"), Message::assistant("a"), Message::user("p"), call_only}, "p", "a", 2},
      {"tool-only replies until the budget", {Message::user("p"), call_only, Message::tool("c", "r"), call_only}, "p",
       "", 0},
      {"prompt no longer in the transcript", {Message::user("other"), Message::assistant("x")}, "p", "x", none},
  };
  for (const auto& c : cases) {
    // The run carries a fixed iteration count and stop reason, which the outcome must copy
    // unchanged.
    agent::AgentRun run;
    run.messages = c.transcript;
    run.iterations = 3;
    run.stop_reason = StopReason::MaxIterations;
    TurnOutcome o = build_turn_outcome(run, c.prompt);
    EXPECT_EQ(o.final_text, c.final_text) << c.name;
    Messages expected;
    if (c.new_from != none) expected.assign(c.transcript.begin() + static_cast<long>(c.new_from), c.transcript.end());
    EXPECT_EQ(o.new_messages, expected) << c.name;
    EXPECT_EQ(o.transcript, c.transcript) << c.name;
    EXPECT_EQ(o.iterations, 3u);
    EXPECT_EQ(o.stop_reason, StopReason::MaxIterations);
  }
  // turn_prompt takes the last user message's text ("b" here) and gives "" when there is none.
  EXPECT_EQ(turn_prompt({Message::user("a"), Message::user("b"), Message::assistant("c")}), "b");
  EXPECT_EQ(turn_prompt({Message::system("s")}), "");
}

TEST_F(RuntimeTest, SessionConfigurationAndForkShareWhatTheyShould) {
  AgentConfig base = tool_then_text();
  base.user_id = "someone";
  // A gate that allows every call, set so that pointer equality can show the session config reuses
  // it.
  base.gate = std::make_shared<FnGate>([](const std::string&, const types::Json&) { return agent::GateDecision(agent::GateAllow{}); });

  // Passing nullopt as the user id clears the base's "someone" rather than keeping it.
  AgentConfig session = agent_config_for_session(base, "sess_1", std::nullopt);
  EXPECT_EQ(session.session_id, "sess_1");
  EXPECT_EQ(session.user_id, std::nullopt) << "absent even though the base had one";
  EXPECT_EQ(session.gate, base.gate);
  EXPECT_EQ(session.backend, base.backend);
  EXPECT_EQ(session.toolbox, base.toolbox);
  EXPECT_EQ(agent_config_for_session(base, "s", "owner").user_id, "owner");

  // The fork gets a new Toolbox object, but each of its entries points at the same client object
  // as the session's.
  AgentConfig fork = fork_agent_config(session);
  EXPECT_NE(fork.toolbox, session.toolbox) << "a toolbox of its own";
  ASSERT_NE(fork.toolbox->find("lookup"), nullptr);
  EXPECT_EQ(fork.toolbox->find("lookup")->client, session.toolbox->find("lookup")->client);
  EXPECT_EQ(fork.gate, base.gate);
  EXPECT_EQ(fork.backend, base.backend);
  EXPECT_EQ(fork.session_id, "sess_1");
}

TEST_F(RuntimeTest, ModelFailuresKeepTheirAgentErrorThroughEveryEntry) {
  // A backend whose failure is an AgentError of kind Llm with a network "connection refused"
  // cause, per the texts checked below.
  auto config = config_for(std::make_shared<FailingBackend>(true));

  // The spawned turn emits one error event, and then its join fails with a RuntimeError of kind
  // Agent.
  auto streamed = rt.run(stream_turn(rt.executor(), config, {Message::user("hi")}, token));
  EXPECT_EQ(show_all(streamed.events), Shown{"error:network: connection refused"});
  try {
    std::rethrow_exception(streamed.error);
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.kind(), RuntimeError::Kind::Agent);
    EXPECT_EQ(e.display(), "agent: llm backend error: network: connection refused");
  }

  try {
    // run_agent_collect_events lets the AgentError itself through, while run_agent_to_outcome
    // wraps it in a RuntimeError.
    rt.run(run_agent_collect_events(config, {Message::user("hi")}, token));
    ADD_FAILURE() << "no error";
  } catch (const AgentError& e) {
    EXPECT_EQ(e.kind(), AgentError::Kind::Llm);
  }

  try {
    rt.run(run_agent_to_outcome(config, {Message::user("hi")}, token));
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.display(), "agent: llm backend error: network: connection refused");
    EXPECT_EQ(e.debug(), R"(Agent(Llm(Network("connection refused"))))");
  }
}

TEST_F(RuntimeTest, ARunTaskThatFailsOtherwiseBecomesAJoinFailure) {
  auto config = config_for(std::make_shared<FailingBackend>(false));  // throws a plain runtime_error

  // With a plain runtime_error the loop sends no events at all.
  auto streamed = rt.run(stream_turn(rt.executor(), config, {Message::user("hi")}, token));
  EXPECT_TRUE(streamed.events.empty());
  try {
    std::rethrow_exception(streamed.error);
  } catch (const RuntimeError& e) {
    // From the spawned turn this surfaces as a Join failure. run_agent_to_outcome reports the same
    // fault as an Agent error that embeds the join text.
    EXPECT_EQ(e.kind(), RuntimeError::Kind::Join);
    EXPECT_EQ(e.display(), "agent task: task failed: backend bug");
  }

  try {
    rt.run(run_agent_to_outcome(config, {Message::user("hi")}, token));
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.kind(), RuntimeError::Kind::Agent);
    EXPECT_EQ(e.display(), "agent: agent loop failed: agent task join error: task failed: backend bug");
  }
}

TEST_F(RuntimeTest, CollectingGivesTheRunAndEveryEvent) {
  auto collected = rt.run(run_agent_collect_events(tool_then_text(), {Message::user("q")}, token));
  EXPECT_EQ(show_all(collected.events), (Shown{"started:c1:lookup:{}", "finished:c1:ok:-:42", "iteration:0",
                                               "text:The answer", "iteration:1", "done:Completed"}));
  EXPECT_EQ(collected.run.iterations, 2u);

  auto outcome = rt.run(run_agent_to_outcome(tool_then_text(), {Message::user("q")}, token));
  EXPECT_EQ(outcome.final_text, "The answer");
  EXPECT_EQ(outcome.new_messages.size(), 4u);
}

TEST_F(RuntimeTest, ACancelledTurnIsAnOutcomeNotAFailure) {
  // Cancelled before the run starts: no iteration runs, there is no text, and new_messages hold
  // just the prompt.
  token.cancel();
  auto outcome = rt.run(run_agent_to_outcome(tool_then_text(), {Message::user("q")}, token));
  EXPECT_EQ(outcome.stop_reason, StopReason::Cancelled);
  EXPECT_EQ(outcome.iterations, 0u);
  EXPECT_EQ(outcome.final_text, "");
  EXPECT_EQ(outcome.new_messages, Messages{Message::user("q")});
}

TEST_F(RuntimeTest, AbortingTheTurnTaskTakesTheRunDownWithIt) {
  // FeedBackend signals on opened when the request arrives and never replies, so the turn stays
  // waiting on the model call.
  auto backend = std::make_shared<FeedBackend>();  // the reply never opens
  auto config = config_for(backend);

  auto result = rt.run([](async::Executor ex, AgentConfig config, async::CancellationToken token,
                          std::shared_ptr<FeedBackend> backend) -> asio::awaitable<std::pair<bool, std::size_t>> {
    AgentTurn turn = spawn_agent_turn(ex, config, {Message::user("hi")}, token);
    // Waiting for that signal places the abort while the model call is in flight, not before the
    // run has started.
    co_await backend->opened.receiver.recv();
    turn.task.abort();
    bool aborted = false;
    try {
      co_await turn.task.join();
    } catch (...) {
      // Joining an aborted task throws; aborted records whether the exception was a cancellation
      // rather than some other failure.
      aborted = async::is_cancellation(std::current_exception());
    }
    // The channel closes only once the run itself has ended.
    std::size_t events = 0;
    while (co_await turn.events.recv()) ++events;
    co_return std::pair{aborted, events};
  }(rt.executor(), config, token, backend));

  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, 0u) << "an aborted run sends nothing more";
}

TEST(RuntimeErrorForms, DisplayAndDiagnostic) {
  // display gives "source: message" text, while debug gives a nested constructor form with quoted
  // strings.
  EXPECT_EQ(RuntimeError::sink("closed").display(), "sink: closed");
  EXPECT_EQ(RuntimeError::sink("closed").debug(), R"(Sink("closed"))");
  EXPECT_EQ(RuntimeError::join("task was cancelled").display(), "agent task: task was cancelled");
  EXPECT_EQ(RuntimeError::agent(AgentError::other("x")).display(), "agent: agent loop failed: x");
  EXPECT_EQ(RuntimeError::agent(AgentError::other("x")).debug(), R"(Agent(Other("x")))");
}

}  // namespace
}  // namespace kestrune::runtime
