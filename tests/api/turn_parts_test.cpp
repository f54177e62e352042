#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

#include <boost/asio/io_context.hpp>

#include "agent_loop/support.h"
#include "api/services/consult.h"
#include "api/services/turn.h"
#include "api/services/turn_stream.h"
#include "api_fixture.h"

using namespace kestrune;
using testing_web::run;
using types::Message;

// The table pins these rules. Text is kept as is, even when blank. An empty assistant text with no
// calls yields an empty array. Call arguments and tool output are parsed as JSON when they parse
// and kept as strings otherwise. is_error is set only for an object that has an "error" member,
// even a null one. A missing call id becomes "unknown".
TEST(MessageRecordFromChat, BlocksByRole) {
  struct Case {
    const char* name;
    Message message;
    const char* content;  // the stored JSON array
  };
  const Case cases[] = {
      {"user text", Message::user(" hi "), R"([{"type":"text","text":" hi "}])"},
      {"blank text is text", Message::user("  "), R"([{"type":"text","text":"  "}])"},
      {"empty text, no calls", Message::assistant(""), "[]"},
      {"calls without text", Message::assistant("", {{"c1", "a", R"({"x": 1})"}, {"c2", "b", ""}}),
       R"([{"type":"tool_call","tool_call_id":"c1","name":"a","arguments":{"x":1}},)"
       R"({"type":"tool_call","tool_call_id":"c2","name":"b","arguments":""}])"},
      {"text then call, arguments not JSON", Message::assistant("t", {{"c", "n", "{oops"}}),
       R"([{"type":"text","text":"t"},{"type":"tool_call","tool_call_id":"c","name":"n","arguments":"{oops"}])"},
      {"tool result object", Message::tool("c", R"({"ok":true})"),
       R"([{"type":"tool_result","tool_call_id":"c","output":{"ok":true},"is_error":false}])"},
      {"error member set to null", Message::tool("c", R"({"error":null})"),
       R"([{"type":"tool_result","tool_call_id":"c","output":{"error":null},"is_error":true}])"},
      {"array output", Message::tool("c", R"(["error"])"),
       R"([{"type":"tool_result","tool_call_id":"c","output":["error"],"is_error":false}])"},
      {"string output", Message::tool("c", R"("error")"),
       R"([{"type":"tool_result","tool_call_id":"c","output":"error","is_error":false}])"},
      {"not JSON", Message::tool("c", "plain error"),
       R"([{"type":"tool_result","tool_call_id":"c","output":"plain error","is_error":false}])"},
      {"no call id", Message{types::Role::Tool, "x", {}, std::nullopt},
       R"([{"type":"tool_result","tool_call_id":"unknown","output":"x","is_error":false}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, so the record's created_at must be at or after it.
    auto before = types::Timestamp::now();
    auto record = api::message_record_from_chat("s1", c.message);
    EXPECT_TRUE(record.id.starts_with("msg_"));
    EXPECT_EQ(record.session_id, "s1");
    EXPECT_EQ(record.role, c.message.role);
    EXPECT_EQ(types::encode_content_blocks(record.content), c.content);
    EXPECT_GE(record.created_at, before);
  }
}

// Texts and result outputs are joined in order: a string output keeps its JSON quotes ("out"
// becomes `"out"`), an object is dumped compactly, and the citation adds nothing. The call's
// arguments become compact JSON text. Of the two results, the later one's id, c3, is kept.
TEST(ChatMessageFromRecord, JoinsTextsAndOutputs) {
  storage::MessageRecord record;
  record.role = types::Role::Tool;
  record.content = {types::TextBlock{"a"},
                    types::ToolResultBlock{"c1", types::Json("out"), false},
                    types::CitationBlock{"u", {0, 1}, 0.5f, "p", "k"},
                    types::ToolCallBlock{"c2", "n", types::Json{{"x", 1}}},
                    types::ToolResultBlock{"c3", types::Json{{"k", 2}}, true},
                    types::TextBlock{"b"}};
  Message m = api::chat_message_from_record(record);
  EXPECT_EQ(m.role, types::Role::Tool);
  EXPECT_EQ(m.content, R"(a"out"{"k":2}b)");
  ASSERT_EQ(m.tool_calls.size(), 1u);
  EXPECT_EQ(m.tool_calls[0], (types::ToolCall{"c2", "n", R"({"x":1})"}));
  EXPECT_EQ(m.tool_call_id, "c3");
  // A default record has no tool result, so there is no call id.
  EXPECT_FALSE(api::chat_message_from_record(storage::MessageRecord{}).tool_call_id);
}

// For a stamp in the future the next one is exactly one microsecond after it. For a past stamp it
// is only checked to be later.
TEST(NextMessageStamp, StrictlyIncreasing) {
  auto future = *types::Timestamp::now().plus(std::chrono::hours(1));
  auto next = api::next_message_stamp(future);
  EXPECT_EQ(next.since(future), std::chrono::microseconds(1));
  auto past = *types::Timestamp::from_unix(1000);
  EXPECT_GT(api::next_message_stamp(past), past);
}

// The cases set the order. A non-blank KESTRUNE_IDENTITY_PATH is used as given, leading space and
// all. Otherwise KESTRUNE_HOME/kestrune/USER.md is used, then HOME/.kestrune/USER.md. A
// KESTRUNE_HOME made of the single byte 0xFF is passed over for HOME. With nothing set there is no
// path.
TEST(IdentityFile, PathFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  // Builds the lookup from the map; absent names yield nullopt.
  auto path_for = [](Env env) {
    auto p = api::identity_file_path([env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    return p ? p->string() : std::string("<none>");
  };
  EXPECT_EQ(path_for({{"KESTRUNE_IDENTITY_PATH", " /id.md"}, {"HOME", "/h"}}), " /id.md");
  EXPECT_EQ(path_for({{"KESTRUNE_IDENTITY_PATH", "  "}, {"KESTRUNE_HOME", "/k"}, {"HOME", "/h"}}),
            "/k/kestrune/USER.md");
  EXPECT_EQ(path_for({{"KESTRUNE_IDENTITY_PATH", " "}, {"HOME", "/h"}}), "/h/.kestrune/USER.md");
  EXPECT_EQ(path_for({{"KESTRUNE_HOME", "\xff"}, {"HOME", "/h"}}), "/h/.kestrune/USER.md");
  EXPECT_EQ(path_for({}), "<none>");
}

TEST(IdentityFile, TextIsTrimmedAndCutOnACharacterBoundary) {
  // Whitespace-only text counts as no identity; other text is trimmed at both ends.
  EXPECT_EQ(api::identity_text(" \n\t "), std::nullopt);
  EXPECT_EQ(api::identity_text("\n  I am the owner.\n"), "I am the owner.");
  // 8191 ASCII bytes, then "é" (2 bytes) across the 8192 mark, then more.
  std::string text = std::string(8191, 'a') + "\xC3\xA9" + std::string(1807, 'b');
  ASSERT_EQ(text.size(), 10000u);
  // The é occupies bytes 8191 and 8192 (0-based), so keeping 8192 bytes would split it. The cut
  // backs off to the 8191 'a's.
  auto cut = api::identity_text(text);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 8191u);
  EXPECT_EQ(*cut, std::string(8191, 'a'));
  // Exactly 8192 one-byte characters are kept whole.
  EXPECT_EQ(api::identity_text(std::string(8192, 'x'))->size(), 8192u);
}

namespace {

// Records each entry before returning success, or failure when built with `fail`.
class PartsRecordingSink final : public audit::HotlAuditSink {
 public:
  explicit PartsRecordingSink(bool fail = false) : fail_(fail) {}
  std::string describe() const override { return "RecordingSink"; }
  asio::awaitable<audit::AuditAppendResult> append(audit::AuditEntry entry) override {
    {
      std::lock_guard lk(mu_);
      entries_.push_back(std::move(entry));
    }
    if (fail_) co_return audit::AuditAppendResult::failure("disk full");
    co_return audit::AuditAppendResult::success();
  }
  std::vector<audit::AuditEntry> entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  bool fail_;
  mutable std::mutex mu_;
  std::vector<audit::AuditEntry> entries_;
};

}  // namespace

// Matching is exact: case and surrounding spaces both make a word unknown.
TEST(ConsultMode, ModesAreExactWords) {
  EXPECT_EQ(api::parse_turn_mode("consult"), api::TurnMode::Consult);
  EXPECT_EQ(api::parse_turn_mode("execute"), api::TurnMode::Execute);
  EXPECT_EQ(api::parse_turn_mode("CONSULT"), std::nullopt);
  EXPECT_EQ(api::parse_turn_mode(" consult"), std::nullopt);
}

// The descriptor built with `true` is dropped. The read-only box keeps read_file alone, bound to
// the same client object.
TEST(ConsultMode, ReadOnlyToolboxAndGate) {
  auto tools = std::make_shared<agent::testing::FakeTools>();
  agent::Toolbox toolbox;
  toolbox.register_tool(agent::testing::descriptor("read_file"), tools);
  toolbox.register_tool(agent::testing::descriptor("write_file", true), tools);
  auto ro = api::read_only_toolbox(toolbox);
  EXPECT_EQ(ro->size(), 1u);
  ASSERT_TRUE(ro->find("read_file"));
  EXPECT_EQ(ro->find("read_file")->client, tools);  // the same client, shared

  // The inner gate denies only read_file, which shows which gate decided each scope.
  auto inner = std::make_shared<agent::testing::FnGate>([](const std::string& scope, const types::Json&) {
    return scope == "tool_call.read_file" ? agent::GateDecision(agent::GateDeny("inner says no"))
                                          : agent::GateDecision(agent::GateAllow{});
  });
  // The copy keeps the base's model and history window of 7.
  agent::AgentConfig base("m", std::make_shared<llm::MockBackend>("x"), std::make_shared<agent::Toolbox>());
  base.gate = inner;
  base.history_window = 7;
  auto sink = std::make_shared<PartsRecordingSink>();
  agent::AgentConfig consult = api::consult_agent_config(base, toolbox, sink, "s1");
  EXPECT_EQ(consult.history_window, 7u);
  EXPECT_EQ(consult.model, "m");
  EXPECT_EQ(base.gate, inner);  // the base is untouched
  // Runs one gate check to completion and renders it as "allow" or "deny: reason".
  auto ask = [&](std::string scope) {
    auto decision = run(consult.gate->check_scope(std::move(scope), 1.0));
    if (auto* deny = std::get_if<agent::GateDeny>(&decision)) return "deny: " + deny->reason;
    return std::string("allow");
  };
  // A tool scope naming anything outside the read-only box is denied by consult mode itself: a
  // write tool, an unknown tool or an empty name. read_file reaches the inner gate's denial, and
  // llm_call ends in an allow.
  EXPECT_EQ(ask("tool_call.write_file"), "deny: consult mode: write tools are disabled");
  EXPECT_EQ(ask("tool_call.nowhere"), "deny: consult mode: write tools are disabled");
  EXPECT_EQ(ask("tool_call."), "deny: consult mode: write tools are disabled");
  EXPECT_EQ(ask("tool_call.read_file"), "deny: inner says no");  // read-only: the inner gate decides
  EXPECT_EQ(ask("llm_call"), "allow");
  // One entry per consult denial. The inner gate's denial is not recorded here, and the resource
  // is "tool:" plus the name, which is empty for the third.
  auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].actor, "agent");
  EXPECT_EQ(entries[0].action, "consult.denied");
  EXPECT_EQ(entries[0].resource, "tool:write_file");
  EXPECT_EQ(types::to_json_text(entries[0].details),
            R"({"session_id":"s1","reason":"consult mode: write tools are disabled"})");
  EXPECT_EQ(entries[2].resource, "tool:");

  // Without a sink denials hold and nothing is recorded.
  agent::AgentConfig unaudited = api::consult_agent_config(base, toolbox, nullptr, "s1");
  // The decision is placed on the heap only to get an lvalue for get_if.
  EXPECT_EQ(std::get_if<agent::GateDeny>(
                &*std::make_unique<agent::GateDecision>(run(unaudited.gate->check_scope("tool_call.write_file", 1.0))))
                ->reason,
            "consult mode: write tools are disabled");
}

// With a failing sink, tool_denied still returns normally. It writes one warning naming the tool,
// the session and the failure text.
TEST(ConsultMode, AFailedAppendStillDenies) {
  testing_web::LogCapture logs("warn");
  api::ConsultDenialAudit observer(std::make_shared<PartsRecordingSink>(true), "s9");
  EXPECT_EQ(observer.debug(), "ConsultDenialAudit { sink: RecordingSink, session_id: \"s9\" }");
  run(observer.tool_denied("rm"));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN kestrune_api::consult: consult.denied audit append failed — denial still enforced"),
            std::string::npos);
  EXPECT_NE(lines[0].find("rm"), std::string::npos);
  EXPECT_NE(lines[0].find("s9"), std::string::npos);
  EXPECT_NE(lines[0].find("disk full"), std::string::npos);
}

// Optional fields (error, output_text, decided_by) are left out when absent. Timestamps have
// millisecond precision and end in Z. sse_frame writes event, data and id lines and closes the
// frame with a blank line.
TEST(TurnEvents, EveryKindHasItsJsonForm) {
  using E = agent::AgentEvent;
  // 250000000 nanoseconds is what shows as `.250`.
  auto at = *types::Timestamp::from_civil(2026, 3, 1, 8, 15, 30, 250000000);
  struct Case {
    E event;
    const char* json;
  };
  const Case cases[] = {
      {E::TextDelta("Hello\n\"x\""), R"({"type":"text_delta","delta":"Hello\n\"x\""})"},
      {E::ToolCallStarted("c1", "search", types::Json{{"q", "x"}}),
       R"({"type":"tool_call_started","id":"c1","name":"search","arguments":{"q":"x"}})"},
      {E::ToolCallFinished("c1", "search", true, std::nullopt, std::nullopt),
       R"({"type":"tool_call_finished","id":"c1","name":"search","ok":true})"},
      {E::ToolCallFinished("c1", "search", false, std::string("boom"), std::string("partial")),
       R"({"type":"tool_call_finished","id":"c1","name":"search","ok":false,"error":"boom","output_text":"partial"})"},
      {E::IterationCompleted(3), R"({"type":"iteration_completed","iteration":3})"},
      {E::Done(agent::StopReason::Completed), R"({"type":"done","stop_reason":"completed"})"},
      {E::Done(agent::StopReason::MaxIterations), R"({"type":"done","stop_reason":"max_iterations"})"},
      {E::Done(agent::StopReason::Cancelled), R"({"type":"done","stop_reason":"cancelled"})"},
      {E::Error("llm backend error: network: down"),
       R"({"type":"error","message":"llm backend error: network: down"})"},
      {E::HotlPending("0b6c5d5e-1f2a-4b3c-8d9e-0a1b2c3d4e5f", "write_file", types::Json{{"path", "***"}},
                      "tool_call.write_file", at),
       R"({"type":"hotl_pending","escalation_id":"0b6c5d5e-1f2a-4b3c-8d9e-0a1b2c3d4e5f","tool":"write_file",)"
       R"("args_redacted":{"path":"***"},"scope":"tool_call.write_file","expires_at":"2026-03-01T08:15:30.250Z"})"},
      {E::HotlResolved("e", agent::HotlVerdict::Kind::Timeout, std::nullopt, at),
       R"({"type":"hotl_resolved","escalation_id":"e","verdict":"timeout","recorded_at":"2026-03-01T08:15:30.250Z"})"},
      {E::HotlResolved("e", agent::HotlVerdict::Kind::Allow, std::string("owner"), at),
       R"({"type":"hotl_resolved","escalation_id":"e","verdict":"allow","decided_by":"owner",)"
       R"("recorded_at":"2026-03-01T08:15:30.250Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::agent_event_json(c.event), c.json);
  EXPECT_EQ(api::sse_frame("done", R"({"type":"done"})", 7), "event: done\ndata: {\"type\":\"done\"}\nid: 7\n\n");
}

namespace {

using namespace std::chrono_literals;

// Feeds two events after the first frame, then closes the channel; returns
// every frame read.
async::Task<std::vector<std::string>> drive_stream(async::Executor ex, std::chrono::milliseconds keep_alive) {
  // Room for eight events, so both sends finish without waiting for a reader.
  auto [tx, rx] = async::make_channel<agent::AgentEvent>(8);
  web::BodyStream stream = api::turn_event_stream(ex, std::move(rx), keep_alive);
  std::vector<std::string> frames;
  // Nothing has been sent yet, so with a short keep-alive the first frame must be a keep-alive.
  // With one hour this read is skipped.
  if (keep_alive < 1s) {
    auto first = co_await stream.chunks().recv();  // nothing sent yet: a keep-alive
    frames.push_back(first.value_or("<end>"));
  }
  co_await tx.send(agent::AgentEvent::TextDelta("Hello"));
  co_await tx.send(agent::AgentEvent::Done(agent::StopReason::Completed));
  // Dropping the sender closes the channel, so the stream ends once both events are relayed.
  tx.reset();
  while (auto frame = co_await stream.chunks().recv()) frames.push_back(std::move(*frame));
  co_return frames;
}

}  // namespace

// Event ids count from 1, and keep-alives carry no id. With the one-hour keep-alive exactly the
// two event frames arrive.
TEST(TurnEvents, FramesCountFromOneAndSilenceGetsAKeepAlive) {
  auto ex = testing_web::runtime().executor();
  auto quiet = run(drive_stream(ex, 20ms));
  // More keep-alives may come between the events, hence at least three.
  ASSERT_GE(quiet.size(), 3u);
  EXPECT_EQ(quiet[0], ":\n\n");
  std::vector<std::string> events;
  for (const auto& f : quiet) {
    if (f != ":\n\n") events.push_back(f);
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "event: text_delta\ndata: {\"type\":\"text_delta\",\"delta\":\"Hello\"}\nid: 1\n\n",
                        "event: done\ndata: {\"type\":\"done\",\"stop_reason\":\"completed\"}\nid: 2\n\n"}));
  // Events that keep coming leave no room for a keep-alive.
  auto busy = run(drive_stream(ex, 1h));
  EXPECT_EQ(busy.size(), 2u);
}

namespace {

using namespace std::chrono_literals;

// The closing frame has id 2 because it follows the single "Hello" frame, id 1.
const std::string kKeepAlive = ":\n\n";
const std::string kDeltaFrame = "event: text_delta\ndata: {\"type\":\"text_delta\",\"delta\":\"Hello\"}\nid: 1\n\n";
const std::string kClosingFrame =
    "event: error\ndata: {\"type\":\"error\",\"message\":\"server is shutting down\"}\nid: 2\n\n";

// Reads frames up to the first keep-alive after an event frame: the relay
// has then been silent with everything sent before the first read in hand.
// Returns the event frames read ("<end>" when the body ended first).
async::Task<std::vector<std::string>> read_until_silent(web::BodyStream& stream) {
  // Keep-alives before any event are skipped because the relay may be silent before the first
  // event reaches it. The first keep-alive after an event ends the read.
  std::vector<std::string> frames;
  for (;;) {
    auto frame = co_await stream.chunks().recv();
    if (!frame) {
      frames.push_back("<end>");
      co_return frames;
    }
    if (*frame == kKeepAlive) {
      if (!frames.empty()) co_return frames;
      continue;
    }
    frames.push_back(std::move(*frame));
  }
}

// Reads until the body ends, dropping keep-alives, and then marks the end.
async::Task<void> read_rest(web::BodyStream& stream, std::vector<std::string>& frames) {
  while (auto frame = co_await stream.chunks().recv()) {
    if (*frame != kKeepAlive) frames.push_back(std::move(*frame));
  }
  frames.push_back("<end>");
}

// A turn stream fed "Hello" and `terminal` (the channel then closes); the
// turn task's report is given (or its sender dropped) once the relay has
// been silent. "<report>" marks that moment among the frames.
async::Task<std::vector<std::string>> drive_reported_turn(async::Executor ex, agent::AgentEvent terminal,
                                                          bool report) {
  // The relay holds the terminal event back until this oneshot delivers or its sender is dropped.
  auto [tx, rx] = async::make_channel<agent::AgentEvent>(8);
  auto [report_tx, report_rx] = async::make_oneshot<api::TurnFinalize>();
  web::BodyStream stream = api::turn_event_stream(ex, std::move(rx), std::move(report_rx), 20ms);
  co_await tx.send(agent::AgentEvent::TextDelta("Hello"));
  co_await tx.send(std::move(terminal));
  tx.reset();
  // At this point the relay has gone silent, so the terminal event is being held.
  std::vector<std::string> frames = co_await read_until_silent(stream);
  frames.push_back("<report>");
  if (report) {
    report_tx.send(api::TurnFinalize::RunFinished);
  } else {
    // Drops the sender without a value; this must release the terminal event as well.
    report_tx.reset();
  }
  co_await read_rest(stream, frames);
  co_return frames;
}

// A turn stream fed "Hello" (and `done` when `ended`) whose server stops
// once the relay has been silent.
async::Task<std::vector<std::string>> drive_stopped_turn(async::Executor ex, bool ended) {
  // When not `ended`, the sender stays open, so the run is still going when the stop comes.
  auto [tx, rx] = async::make_channel<agent::AgentEvent>(8);
  auto [report_tx, report_rx] = async::make_oneshot<api::TurnFinalize>();
  web::BodyStream stream = api::turn_event_stream(ex, std::move(rx), std::move(report_rx), 20ms);
  co_await tx.send(agent::AgentEvent::TextDelta("Hello"));
  if (ended) {
    co_await tx.send(agent::AgentEvent::Done(agent::StopReason::Completed));
    tx.reset();
  }
  std::vector<std::string> frames = co_await read_until_silent(stream);
  // Stops the stream the way a shutting-down server does.
  stream.close_early()->cancel();
  co_await read_rest(stream, frames);
  co_return frames;
}

// The sender lives until this coroutine ends, so only the stop can end the stream.
async::Task<std::vector<std::string>> drive_stopped_sse(async::Executor ex) {
  auto [tx, rx] = async::make_channel<api::SseEvent>(8);
  web::BodyStream stream = api::sse_event_stream(ex, std::move(rx), 20ms);
  api::SseEvent started{"run_started", R"({"type":"run_started"})"};
  co_await tx.send(std::move(started));
  std::vector<std::string> frames = co_await read_until_silent(stream);
  stream.close_early()->cancel();
  co_await read_rest(stream, frames);
  co_return frames;
}

}  // namespace

// The terminal event (done or error) of a turn waits for the turn task's
// report, with keep-alives meanwhile; a task that ends without a report
// lets it go too.
TEST(TurnEvents, TheTerminalEventWaitsForTheTurnTasksReport) {
  // In every case the terminal frame comes after "<report>" and keeps id 2, with nothing but
  // keep-alives before it.
  struct Case {
    const char* name;
    agent::AgentEvent terminal;
    bool report;
    std::string frame;
  };
  const Case cases[] = {
      {"done, reported", agent::AgentEvent::Done(agent::StopReason::Completed), true,
       "event: done\ndata: {\"type\":\"done\",\"stop_reason\":\"completed\"}\nid: 2\n\n"},
      {"error, reported", agent::AgentEvent::Error("llm backend error: down"), true,
       "event: error\ndata: {\"type\":\"error\",\"message\":\"llm backend error: down\"}\nid: 2\n\n"},
      {"done, no report", agent::AgentEvent::Done(agent::StopReason::Cancelled), false,
       "event: done\ndata: {\"type\":\"done\",\"stop_reason\":\"cancelled\"}\nid: 2\n\n"},
  };
  auto ex = testing_web::runtime().executor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = run(drive_reported_turn(ex, c.terminal, c.report));
    EXPECT_EQ(frames, (std::vector<std::string>{kDeltaFrame, "<report>", c.frame, "<end>"}));
  }
}

// A stream the server stops ends with the closing event, numbered on,
// whether the run was still going or its end was awaiting the report; the
// turn's own terminal event is not sent then.
TEST(TurnEvents, AStoppingServerEndsStreamsWithTheClosingEvent) {
  // Whether or not done was sent, the output is "Hello", then the closing event as id 2, then the
  // end; done itself never appears.
  auto ex = testing_web::runtime().executor();
  EXPECT_EQ(run(drive_stopped_turn(ex, false)), (std::vector<std::string>{kDeltaFrame, kClosingFrame, "<end>"}));
  EXPECT_EQ(run(drive_stopped_turn(ex, true)), (std::vector<std::string>{kDeltaFrame, kClosingFrame, "<end>"}));
}

// The same for an event stream whose producer stays open.
TEST(TurnEvents, AStoppingServerEndsAnOpenEventStreamWithTheClosingEvent) {
  auto ex = testing_web::runtime().executor();
  EXPECT_EQ(run(drive_stopped_sse(ex)),
            (std::vector<std::string>{"event: run_started\ndata: {\"type\":\"run_started\"}\nid: 1\n\n",
                                      kClosingFrame, "<end>"}));
}

namespace {

// An executor over an io_context that never runs a function at once, not
// even from inside its own strand: every step of the code on it is queued,
// so a test that runs the context one step at a time decides the order.
template <typename Inner>
class QueuedExecutor {
 public:
  // Wraps an inner executor; every query and require below keeps the wrapper.
  explicit QueuedExecutor(Inner inner) : inner_(std::move(inner)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  // Reports never-blocking always, so asio will not run a function inline on this executor.
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  QueuedExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  // Tracking outstanding work wraps the inner result again, so the queuing survives the require.
  template <typename Work>
    requires std::is_same_v<Work, asio::execution::outstanding_work_t::tracked_t> ||
             std::is_same_v<Work, asio::execution::outstanding_work_t::untracked_t>
  auto require(Work work) const {
    auto inner = asio::require(inner_, work);
    return QueuedExecutor<decltype(inner)>(std::move(inner));
  }
  template <typename F>
  void execute(F&& f) const {
    // Every function is posted with blocking.never on the inner executor, never run at once.
    asio::require(inner_, asio::execution::blocking.never).execute(std::forward<F>(f));
  }
  bool operator==(const QueuedExecutor&) const noexcept = default;

 private:
  Inner inner_;
};

}  // namespace

// An event that comes in the instant a silence ends is relayed, not lost to
// the keep-alive: the keep-alive timer's end is queued on the relay's strand
// first, the receive woken by the event right behind it.
TEST(TurnEvents, AnEventThatComesAsTheSilenceEndsIsStillRelayed) {
  asio::io_context context;
  const async::Executor ex = QueuedExecutor(context.get_executor());
  auto [tx, rx] = async::make_channel<api::SseEvent>(8);
  std::optional<web::BodyStream> stream(api::sse_event_stream(ex, std::move(rx), 20ms));
  // Runs every ready handler; afterwards the relay is parked on its three-way wait.
  context.poll();  // the relay waits for an event, the end of the silence or the stop
  // Blocks until the 20ms timer fires and runs only its completion; the relay's resumption is
  // queued behind it.
  ASSERT_EQ(context.run_one(), 1u);  // the timer ends; what it resumes is queued
  // The event lands while the timer's resumption is still queued.
  ASSERT_EQ(tx.try_send(api::SseEvent{"run_started", R"({"type":"run_started"})"}), async::TrySend::Sent);
  // Runs the queued resumption and then the receive the event woke; the event must still be
  // relayed.
  context.poll();
  tx.reset();
  // run_for returns early once no work is left, which leaves the context stopped.
  context.run_for(30s);  // the channel is closed: the relay ends (the limit only stops a hung test)
  EXPECT_TRUE(context.stopped());
  std::vector<std::string> frames;
  // Drains what was produced, ignoring the keep-alive from the silence; exactly one event frame
  // must be there.
  while (auto frame = stream->chunks().try_recv()) {
    if (*frame != kKeepAlive) frames.push_back(std::move(*frame));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"event: run_started\ndata: {\"type\":\"run_started\"}\nid: 1\n\n"}));
  stream.reset();
}

// A stop that comes at any step of the relay's start, before it waits or
// while its wait is being set up, ends the stream with the closing event
// (the producer stays open).
TEST(TurnEvents, AStopAtAnyStepOfTheRelaysStartEndsTheStream) {
  // The id is 1 here because no event precedes it.
  const std::string closing =
      "event: error\ndata: {\"type\":\"error\",\"message\":\"server is shutting down\"}\nid: 1\n\n";
  bool waiting = false;
  // Each round uses a fresh context, runs `steps` handlers and then stops, with steps rising by
  // one per round. The loop ends after the first round in which the relay ran out of work before
  // the count, that is, it was waiting. The one-hour keep-alive never fires.
  for (size_t steps = 0; !waiting; ++steps) {
    SCOPED_TRACE("stop after " + std::to_string(steps) + " steps");
    asio::io_context context;
    const async::Executor ex = QueuedExecutor(context.get_executor());
    auto [tx, rx] = async::make_channel<api::SseEvent>(8);
    std::optional<web::BodyStream> stream(api::sse_event_stream(ex, std::move(rx), 1h));
    size_t ran = 0;
    while (ran < steps && context.poll_one() == 1) ++ran;
    waiting = ran < steps;  // nothing was left to do: the relay waits
    stream->close_early()->cancel();
    context.run_for(30s);  // the limit only stops a hung test
    EXPECT_TRUE(context.stopped());  // the relay has ended
    std::vector<std::string> frames;
    while (auto frame = stream->chunks().try_recv()) frames.push_back(std::move(*frame));
    EXPECT_EQ(frames, std::vector<std::string>{closing});
    stream.reset();
  }
}
