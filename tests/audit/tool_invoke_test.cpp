/*
 * Tests audited_toolbox, which wraps a toolbox's clients so each tool call is recorded as a
 * "tool.invoke" audit entry once the call returns, without changing its result. RecordingSink
 * keeps every entry under a mutex and can fail every append; NotifyingSink forwards to a real sink
 * and signals each completion on a channel, so a test can wait for appends that finish after a
 * turn ends. The fixture registers a read tool "lookup" and a state-changing "write" on one
 * FakeTools, and call() invokes a tool through the runtime as a turn would, turning errors into
 * text. The last test runs real turns against the SQLite chain, including a cancelled one.
 */
#include "audit/tool_invoke.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent_loop/support.h"
#include "audit/chain_fixture.h"

namespace kestrune::audit {
namespace {

using agent::testing::descriptor;
using agent::testing::FakeTools;
using agent::testing::LogCapture;
using types::Json;

// Records what it is given; fails every append with `failure` when set.
class RecordingSink final : public HotlAuditSink {
 public:
  explicit RecordingSink(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}
  std::string describe() const override { return "RecordingSink"; }
  asio::awaitable<AuditAppendResult> append(AuditEntry entry) override {
    // Appends may come from either of the runtime's worker threads, so the list is guarded; the
    // entry is kept even when the append then reports failure.
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(entry));
    co_return failure_ ? AuditAppendResult::failure(*failure_) : AuditAppendResult::success();
  }
  // Returns a copy taken under the lock, so callers can read it while appends continue.
  std::vector<AuditEntry> entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  std::optional<std::string> failure_;
  mutable std::mutex mu_;
  std::vector<AuditEntry> entries_;
};

// Forwards to another sink and reports each finished append.
class NotifyingSink final : public HotlAuditSink {
 public:
  explicit NotifyingSink(std::shared_ptr<HotlAuditSink> inner) : inner_(std::move(inner)) {}
  std::string describe() const override { return "NotifyingSink"; }
  asio::awaitable<AuditAppendResult> append(AuditEntry entry) override {
    auto result = co_await inner_->append(std::move(entry));
    (void)appended.sender.try_send(result.ok());
    co_return result;
  }
  async::Channel<bool> appended = async::make_channel<bool>(16);

 private:
  std::shared_ptr<HotlAuditSink> inner_;
};

class ToolInvokeTest : public ::testing::Test {
 protected:
  // Two worker and two blocking threads run the tool calls and the sinks' appends.
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  agent::Toolbox toolbox;

  ToolInvokeTest() {
    toolbox.register_tool(descriptor("lookup"), tools);
    toolbox.register_tool(descriptor("write", /*changes_state=*/true), tools);
    // lookup answers "42" and write fails with "disk full" unless a test replaces them.
    tools->reply("lookup", "42");
    tools->fail("write", "disk full");
  }

  // Calls tool `name` through `box` as a turn does; the result's text or
  // the error's display text.
  std::string call(const agent::Toolbox& box, const std::string& name, Json arguments) {
    auto client = box.find(name)->client;
    // The coroutine takes its client, name and arguments by value so they live in its frame for
    // the whole call.
    return rt.run([](std::shared_ptr<agent::McpClient> client, std::string name,
                     Json arguments) -> asio::awaitable<std::string> {
      try {
        auto result = co_await client->call_tool(std::move(name), std::move(arguments));
        co_return result.text;
      } catch (const std::exception& e) {
        // Errors become text with an "error: " prefix so a failed call compares like a result.
        co_return std::string("error: ") + e.what();
      }
    }(client, name, std::move(arguments)));
  }
};

TEST_F(ToolInvokeTest, EachCallIsRecordedAfterItReturnsAndItsResultStands) {
  auto sink = std::make_shared<RecordingSink>();
  // The session id is copied into every entry's details.
  auto box = audited_toolbox(toolbox, sink, "sess_1");
  ASSERT_EQ(box->size(), 2u);
  EXPECT_TRUE(box->find("write")->descriptor.changes_state);

  EXPECT_EQ(call(*box, "lookup", Json{{"q", "x"}}), "42");
  // A JSON string argument is recorded as given, not parsed.
  EXPECT_EQ(call(*box, "write", Json("not json")), "error: server returned error: disk full");

  auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].actor, "agent");
  EXPECT_EQ(entries[0].action, "tool.invoke");
  EXPECT_EQ(entries[0].resource, "tool:lookup");
  // Details keep the order session_id, tool_name, arguments.
  EXPECT_EQ(types::to_json_text(entries[0].details), R"({"session_id":"sess_1","tool_name":"lookup","arguments":{"q":"x"}})");
  // A call that failed to run was still executed: recorded, then its error.
  EXPECT_EQ(types::to_json_text(entries[1].details),
            R"({"session_id":"sess_1","tool_name":"write","arguments":"not json"})");
  // Both calls reached the tool, the failing one included.
  EXPECT_EQ(tools->calls().size(), 2u);
}

TEST_F(ToolInvokeTest, AFailedAppendIsLoggedAndTheResultStands) {
  LogCapture logs("warn");
  auto sink = std::make_shared<RecordingSink>("db: database is locked");
  auto box = audited_toolbox(toolbox, sink, "sess_1");
  // The call still returns "42" although the append fails; the failure only goes to the warning
  // log with its cause and the tool name.
  EXPECT_EQ(call(*box, "lookup", Json::object()), "42");
  EXPECT_TRUE(logs.contains("audit append failed (non-blocking)"));
  EXPECT_TRUE(logs.contains("db: database is locked"));
  EXPECT_TRUE(logs.contains("lookup"));
}

TEST_F(ToolInvokeTest, WithoutASinkTheClientsAreTheOriginalOnes) {
  // With no sink the clients are returned unwrapped.
  auto box = audited_toolbox(toolbox, nullptr, "sess_1");
  EXPECT_EQ(box->find("lookup")->client, tools);
  // With one, the entries of one source share one wrapper.
  auto audited = audited_toolbox(toolbox, std::make_shared<RecordingSink>(), "sess_1");
  EXPECT_NE(audited->find("lookup")->client, tools);
  // Both tools come from one FakeTools, so they share a single wrapper.
  EXPECT_EQ(audited->find("lookup")->client, audited->find("write")->client);
}

// Through a real turn and the chain's writer: parsed and unparsable
// arguments, the session lookup other readers make, and a tool the turn
// abandoned on cancellation, recorded once it has returned.
TEST_F(ToolInvokeTest, ATurnsToolCallsLandInTheChain) {
  testing::AuditStore store;
  // Appends go through NotifyingSink to the HOTL wrapper and on to the store's own sink.
  auto sink = std::make_shared<NotifyingSink>(std::make_shared<SqliteHotlAuditSink>(store.sink()));
  tools->reply("write", "written");
  auto box = audited_toolbox(toolbox, sink, "sess_7");
  // One turn calls both tools, write with arguments that are not valid JSON, and a second turn
  // ends with text.
  auto backend = agent::testing::script({agent::testing::tool_turn({{"c1", "lookup", R"({"q":"x"})"},
                                                                    {"c2", "write", "{not json"}}),
                                         agent::testing::text_turn("done")});
  async::CancellationToken token;
  auto result = rt.run(agent::testing::drive(rt.executor(), agent::AgentConfig("m", backend, box),
                                             {types::Message::user("go")}, token));
  ASSERT_TRUE(result.run.has_value());

  EXPECT_EQ(store.store().count("SELECT count(*) FROM audit_log WHERE action = 'tool.invoke' AND "
                                "json_extract(details, '$.session_id') = 'sess_7'"),
            2);
  EXPECT_EQ(store.store().text("SELECT json_extract(details, '$.arguments.q') FROM audit_log "
                               "WHERE resource = 'tool:lookup'"),
            "x");
  // Unparsable arguments are stored as a JSON string, so json_extract returns the raw text.
  EXPECT_EQ(store.store().text("SELECT json_extract(details, '$.arguments') FROM audit_log "
                               "WHERE resource = 'tool:write'"),
            "{not json");

  // A tool that ignores cancellation; the turn gives up on it.
  std::promise<void> unblock;
  // lookup now blocks until the promise is set, whatever cancellation it sees.
  tools->block("lookup", unblock.get_future().share());
  auto slow = agent::testing::script({agent::testing::tool_turn({{"c3", "lookup", "{}"}})});
  // Starts a turn, waits until the tool has been entered, then cancels, so the turn abandons a
  // call that is still running.
  auto cancelled = rt.run([](async::Executor ex, agent::AgentConfig config, async::CancellationToken token,
                             std::shared_ptr<FakeTools> tools) -> asio::awaitable<agent::testing::TurnResult> {
    auto loop = agent::spawn_react_loop(ex, config, {types::Message::user("go")}, token);
    co_await tools->entered.receiver.recv();
    token.cancel();
    std::vector<agent::AgentEvent> none;
    co_return co_await agent::testing::finish(std::move(loop), std::move(none));
  }(rt.executor(), agent::AgentConfig("m", slow, box), async::CancellationToken(), tools));
  EXPECT_EQ(cancelled.shown().back(), "done:Cancelled");
  // Unblocking lets the abandoned call return, and only then is it recorded.
  unblock.set_value();
  // Two appends of the first turn, then the abandoned call's once it returns.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rt.run(sink->appended.receiver.recv()), std::optional<bool>(true));
  EXPECT_EQ(store.rows(), 3);
  // The late append joins the chain like the others and all three rows verify.
  EXPECT_EQ(store.verify(), (ChainVerification{true, 3u, std::nullopt}));
}

}  // namespace
}  // namespace kestrune::audit
