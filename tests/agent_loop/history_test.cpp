/*
 * Tests the history helpers the agent loop uses to keep a transcript within bounds.
 * trim_history_window cuts the transcript to a message window. compaction_due decides when an
 * estimated size passes a share of the context window. compact_history replaces older messages
 * with one model-written summary. The shared messages at the top include a tool call with its
 * results, which the helpers must never split. CompactTest runs compact_history with a fixed
 * config against a recording backend that captures the summary request, and the last test shows
 * compaction happening inside a turn before the model call.
 */
#include "agent/history.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent_loop/support.h"
#include "llm/stream.h"
#include "llm/tokens.h"

namespace kestrune::agent {
namespace {

using namespace testing;
using types::Message;
using types::ToolCall;
using Messages = std::vector<Message>;

const Message S = Message::system("S");
const Message u1 = Message::user("u1");
const Message u2 = Message::user("u2");
const Message a1 = Message::assistant("a1");
// a1_call asks for tool call id "t1"; both t1 and t2 answer that id.
const Message a1_call = Message::assistant("", {ToolCall{"t1", "read", R"({"p":1})"}});
const Message a2 = Message::assistant("a2");
const Message a2_call = Message::assistant("a2", {ToolCall{"t1", "read", "{}"}});
const Message t1 = Message::tool("t1", "r1");
const Message t2 = Message::tool("t1", "r2");

TEST(TrimHistoryWindow, KeepsSystemFirstAndNoLeadingToolResults) {
  struct Case {
    std::string name;
    Messages in;
    std::size_t window;
    Messages out;
  };
  // Worked case: in {S,u1,a1_call,t1,u2,a2} with window 3, the last three non-system messages are
  // t1,u2,a2. The leading t1 is dropped, leaving {S,u2,a2}. With window 2, {t1,t2} are both
  // results and are dropped, so only S remains. Window 0 trims nothing and reorders nothing.
  std::vector<Case> cases{
      {"tool result at the cut is dropped", {S, u1, a1_call, t1, u2, a2}, 3, {S, u2, a2}},
      {"system moves to the front even when all fits", {u1, S, u2}, 10, {S, u1, u2}},
      {"window 0 keeps everything in place", {u1, S, t1}, 0, {u1, S, t1}},
      {"only tool results left", {S, u1, a1_call, t1, t2}, 2, {S}},
      {"a leading tool result is kept when nothing is dropped", {t1, u1}, 2, {t1, u1}},
      {"exact fit", {S, u1, a1}, 2, {S, u1, a1}},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_history_window(c.in, c.window), c.out) << c.name;
}

TEST(CompactionDue, StrictlyAboveTheShareWithASaturatingProduct) {
  CompactionConfig c;
  c.context_window = 1000;
  c.threshold_percent = 80;
  // 800 of 1000 at 80% sits exactly at the share and is not due; one token more is.
  EXPECT_FALSE(compaction_due(800, c));
  EXPECT_TRUE(compaction_due(801, c));
  // Window times 200 percent saturates at the uint64 maximum instead of wrapping, so the cut-off
  // lands at max/100. That value is not due, and max/100 + 1 is.
  c.context_window = std::numeric_limits<uint64_t>::max();
  c.threshold_percent = 200;
  EXPECT_FALSE(compaction_due(std::numeric_limits<uint64_t>::max() / 100, c));
  EXPECT_TRUE(compaction_due(std::numeric_limits<uint64_t>::max() / 100 + 1, c));
}

class CompactTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};

  // Only keep_last changes between tests. summary_model is fixed so the captured request's model
  // can be checked.
  CompactionResult compact(Messages in, std::shared_ptr<llm::LlmBackend> backend, uint64_t keep_last) {
    CompactionConfig config;
    config.summary_model = "summary-model";
    config.context_window = 10;
    config.threshold_percent = 50;
    config.keep_last = keep_last;
    async::CancellationToken token;
    return rt.run(compact_history(std::move(in), std::move(backend), config, token));
  }
};

TEST_F(CompactTest, TheOlderPartBecomesOneSummaryMessage) {
  auto backend = std::make_shared<RecordingBackend>(script({text_turn("  the gist  ")}));
  // keep_last 2 keeps a2_call and t1, S stays first, and the three messages between them, u1, a1
  // and u2, become the summary.
  auto result = compact({S, u1, a1, u2, a2_call, t1}, backend, 2);

  EXPECT_EQ(result.outcome, CompactionOutcome::Summarised);
  // The header counts the summarised messages, and the reply is appended with its surrounding
  // spaces untouched.
  Messages expected{S, Message::system("[Compacted summary of 3 earlier messages]\n\n  the gist  "), a2_call, t1};
  EXPECT_EQ(result.messages, expected);

  ASSERT_EQ(backend->requests().size(), 1u);
  const auto requests = backend->requests();
  const auto& request = requests[0];
  EXPECT_EQ(request.model, "summary-model");
  ASSERT_EQ(request.messages.size(), 2u);
  // The request is the fixed prompt as a system message plus the rendered transcript as one user
  // message. The size check makes any edit to the prompt show up here.
  EXPECT_EQ(request.messages[0], Message::system(std::string(kSummariserPrompt)));
  EXPECT_EQ(kSummariserPrompt.size(), 305u);
  EXPECT_EQ(request.messages[1], Message::user("Summarise:\n\n== user ==\nu1\n\n== assistant ==\na1\n\n== user ==\nu2\n\n"));
  // The summary call offers no tools, forbids tool choice, uses temperature 0 and caps the reply
  // at 800 tokens.
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.tool_choice.kind, llm::ToolChoice::Kind::None);
  EXPECT_EQ(request.temperature, std::optional<float>(0.0f));
  EXPECT_EQ(request.max_tokens, std::optional<uint32_t>(800));
  EXPECT_EQ(request.session_id, std::nullopt);
}

TEST_F(CompactTest, TheKeptPartStartsAtTheCallThatItsToolResultsAnswer) {
  auto backend = std::make_shared<RecordingBackend>(script({text_turn("gist")}));
  // keep_last 2 would start the kept part at t1, a bare result. The split moves back to a1_call so
  // the call keeps both results, and only u1 is summarised.
  auto result = compact({u1, a1_call, t1, t2}, backend, 2);

  EXPECT_EQ(result.outcome, CompactionOutcome::Summarised);
  EXPECT_EQ(result.messages,
            (Messages{Message::system("[Compacted summary of 1 earlier messages]\n\ngist"), a1_call, t1, t2}));
  EXPECT_EQ(backend->requests()[0].messages[1].content, "Summarise:\n\n== user ==\nu1\n\n");
}

TEST_F(CompactTest, TranscriptNamesToolResultsAndCalls) {
  auto backend = std::make_shared<RecordingBackend>(script({text_turn("gist")}));
  // keep_last 0 summarises everything but the system message. A call renders as [tool_call
  // name=... args=...], and a result renders under "tool_result".
  auto result = compact({S, u1, a1_call, t1, u2}, backend, 0);

  EXPECT_EQ(result.messages, (Messages{S, Message::system("[Compacted summary of 4 earlier messages]\n\ngist")}));
  EXPECT_EQ(backend->requests()[0].messages[1].content,
            "Summarise:\n\n== user ==\nu1\n\n== assistant ==\n[tool_call name=read args={\"p\":1}]\n\n"
            "== tool_result ==\nr1\n\n== user ==\nu2\n\n");
}

TEST_F(CompactTest, NothingOlderThanTheKeptPartLeavesTheListAsItIs) {
  auto backend = std::make_shared<RecordingBackend>(script({text_turn("gist")}));
  // When the kept part covers every non-system message there is nothing to summarise. The outcome
  // is Unchanged, but the system message is still moved to the front.
  EXPECT_EQ(compact({u1, S, a1}, backend, 2).messages, (Messages{S, u1, a1}));
  EXPECT_EQ(compact({u1, S, a1}, backend, 2).outcome, CompactionOutcome::Unchanged);
  // keep_last 1 over [a1_call, t1, t2]: the split walks back over the results to position 0.
  auto walked = compact({a1_call, t1, S, t2}, backend, 1);
  EXPECT_EQ(walked.outcome, CompactionOutcome::Unchanged);
  EXPECT_EQ(walked.messages, (Messages{S, a1_call, t1, t2}));
  // Neither check sent a summary request.
  EXPECT_TRUE(backend->requests().empty());
}

TEST_F(CompactTest, ABlankOrFailedSummaryFallsBackToAWindowOfKeepLastPlusOne) {
  struct Case {
    std::string name;
    std::shared_ptr<llm::LlmBackend> backend;
    std::string warning;
  };
  // The blank case mixes a no-break space and an ideographic space with ASCII white space, and is
  // still treated as empty. FailingBackend(true) fails when the stream is opened.
  std::vector<Case> cases{
      {"blank", script({text_turn(" \n\t\u00a0\u3000 ")}), "compaction summary empty; falling back to slide"},
      {"opening fails", std::make_shared<FailingBackend>(true),
       "compaction summariser failed; falling back to slide error=\"network: connection refused\""},
  };
  for (auto& c : cases) {
    LogCapture logs("info");
    auto result = compact({S, u1, a1, u2, a2}, c.backend, 1);
    EXPECT_EQ(result.outcome, CompactionOutcome::Slid) << c.name;
    // The fallback keeps the system message plus keep_last + 1 = 2 newest messages, u2 and a2.
    EXPECT_EQ(result.messages, (Messages{S, u2, a2})) << c.name;
    // On a mismatch, the first captured log line is shown to help diagnose it.
    EXPECT_TRUE(logs.contains(c.warning)) << c.name << ": " << (logs.lines().empty() ? "" : logs.lines()[0]);
  }
}

// Replies with five chunks of 100000 bytes and counts how many were read.
class FloodBackend final : public llm::LlmBackend {
 public:
  asio::awaitable<llm::ChatStreamPtr> stream_chat(llm::ChatRequest request) override {
    (void)request;
    // The feed holds one chunk, so each push waits for the reader to take the previous one. pushed
    // therefore tracks how far the reader got.
    auto feed = llm::make_chat_stream_feed(1);
    auto ex = co_await asio::this_coro::executor;
    // The producer runs detached and ends as soon as push reports that the reader has gone.
    asio::co_spawn(ex, produce(std::move(feed.writer), this), asio::detached);
    co_return std::move(feed.stream);
  }
  std::string_view backend_name() const override { return "flood"; }
  std::atomic<int> pushed{0};

 private:
  static asio::awaitable<void> produce(llm::ChatStreamWriter writer, FloodBackend* self) {
    for (int i = 0; i < 5; ++i) {
      llm::ChatChunk c;
      c.delta = std::string(100000, 'x');
      if (!co_await writer.push(std::move(c))) co_return;
      ++self->pushed;
    }
  }
};

TEST_F(CompactTest, ReadingTheSummaryStopsPastTheByteLimit) {
  auto backend = std::make_shared<FloodBackend>();
  auto result = compact({u1, a1}, backend, 0);
  ASSERT_EQ(result.outcome, CompactionOutcome::Summarised);
  const std::string& summary = result.messages[0].content;
  const std::string head = "[Compacted summary of 2 earlier messages]\n\n";
  // Three 100000-byte chunks reach the 300000 limit. All three are kept whole, so the limit stops
  // further reading rather than trimming the text.
  EXPECT_EQ(summary.size(), head.size() + 300000) << "three chunks reach the limit; the text is not cut back";
  // Fewer than five pushes shows that the stream was abandoned early.
  EXPECT_LT(backend->pushed.load(), 5);
}

TEST(LoopCompaction, ALargeTranscriptIsSummarisedBeforeTheModelCall) {
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  auto backend = std::make_shared<RecordingBackend>(script({text_turn("the gist"), text_turn("answer")}));
  AgentConfig config("main-model", backend, std::make_shared<Toolbox>());
  CompactionConfig compaction;
  compaction.summary_model = "cheap-model";
  compaction.context_window = 20;
  compaction.threshold_percent = 50;  // more than 10 estimated tokens triggers it
  compaction.keep_last = 1;
  config.compaction = compaction;
  config.history_window = 1;  // not applied on an iteration that compacted
  // keep_last 1 keeps u2, S stays, and u1 and a1 become the summary, hence "2 earlier messages".
  Messages history{S, u1, a1, u2};
  ASSERT_GT(llm::estimate_tokens(history), 10u);
  LogCapture logs("info");
  async::CancellationToken token;

  auto result = rt.run(drive(rt.executor(), config, history, token));

  ASSERT_EQ(backend->requests().size(), 2u);
  // The summary request goes to the summary model first; the main model then sees the compacted
  // history.
  EXPECT_EQ(backend->requests()[0].model, "cheap-model");
  EXPECT_EQ(backend->requests()[1].model, "main-model");
  Messages compacted{S, Message::system("[Compacted summary of 2 earlier messages]\n\nthe gist"), u2};
  EXPECT_EQ(backend->requests()[1].messages, compacted);
  compacted.push_back(Message::assistant("answer"));
  // The run's transcript is the compacted one followed by the answer.
  EXPECT_EQ(result.run->messages, compacted);
  EXPECT_EQ(result.shown(), (std::vector<std::string>{"text:answer", "iteration:0", "done:Completed"}))
      << "the summary sends no events";
  // kept=3 counts S, the summary and u2.
  EXPECT_TRUE(logs.contains("INFO kestrune_agent::react: history compacted (LLM summary) kept=3"));
}

}  // namespace
}  // namespace kestrune::agent
