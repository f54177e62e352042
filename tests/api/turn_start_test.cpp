/*
 * Tests start_turn, which validates a chat turn, claims the session's slot, builds the history and
 * tool box, runs the agent against a scripted backend and reports a TurnFinalize. It also tests
 * run_turn_task, which stores a run's output and writes the agent.run audit entry. TurnTest wires
 * a RecordingBackend, a recording audit sink and fake tools into the store's state, and script
 * must run before a turn so its backend is the one installed. TurnTaskTest skips start_turn and
 * hands run_turn_task a ready outcome or exception, so persistence and reporting can be probed
 * directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "api/services/turn.h"
#include "session_store_fixture.h"
#include "storage/support.h"
#include "turn_fixture.h"
#include "types/ids.h"

using namespace kestrune;
using agent::testing::RecordingBackend;
using agent::testing::text_turn;
using agent::testing::tool_turn;
using testing_web::run;
using testing_api::SessionStore;
using types::Message;

namespace {

// Everything a finished turn left behind: the streamed events, the finalize report (empty if none
// arrived) and the loop control state, which the loop test inspects.
struct Finished {
  std::vector<agent::AgentEvent> events;
  std::optional<api::TurnFinalize> report;
  std::shared_ptr<api::LoopToolState> loop_control;
};

async::Task<Finished> run_to_end(api::AppState state, std::string session_id, std::string content,
                                 std::optional<std::string> model, api::TurnMode mode,
                                 std::optional<api::LoopTickContext> loop) {
  api::TurnStarted started = co_await api::start_turn(std::move(state), std::move(session_id), std::move(content),
                                                      std::move(model), mode, std::move(loop));
  Finished f;
  while (auto e = co_await started.events.recv()) f.events.push_back(std::move(*e));
  f.report = co_await started.finalize.recv();
  f.loop_control = started.loop_control;
  co_return f;
}

// Client factory for the MCP supervisor, listing list_dir and read_file; read_file deliberately
// clashes with a boot tool in ToolBoxAssembly.
asio::awaitable<std::shared_ptr<agent::McpClient>> make_client() {
  co_return std::make_shared<testing_api::ListedTools>(std::vector<agent::ToolDescriptor>{
      agent::testing::descriptor("list_dir"), agent::testing::descriptor("read_file")});
}

class TurnTest : public ::testing::Test {
 protected:
  SessionStore db;
  std::shared_ptr<RecordingBackend> backend;
  std::shared_ptr<testing_api::RecordingSink> sink = std::make_shared<testing_api::RecordingSink>();
  std::shared_ptr<agent::testing::FakeTools> tools = std::make_shared<agent::testing::FakeTools>();

  // Every test starts with a one-reply script, and tests that need tool calls call script again to
  // replace it.
  TurnTest() { script({text_turn("the reply")}); }

  void script(std::vector<llm::MockTurn> turns) {
    // The backend and the state's llm are swapped together, so requests() always belongs to the
    // backend the next turn uses.
    backend = std::make_shared<RecordingBackend>(agent::testing::script(std::move(turns)));
    db.state().llm = backend;
    db.state().hotl_audit = sink;
  }
  void boot_tools(std::initializer_list<std::pair<const char*, bool>> names) {
    auto toolbox = std::make_shared<agent::Toolbox>();
    // The bool marks a writing tool, and every boot tool shares the one FakeTools handler, so its
    // calls() log covers them all.
    for (auto [name, writes] : names) toolbox->register_tool(agent::testing::descriptor(name, writes), tools);
    db.state().toolbox = toolbox;
  }
  Finished turn(std::string content = "hi", std::optional<std::string> model = std::nullopt,
                api::TurnMode mode = api::TurnMode::Execute, std::optional<api::LoopTickContext> loop = std::nullopt) {
    return run(run_to_end(db.state(), "s1", std::move(content), std::move(model), mode, std::move(loop)));
  }
  // Runs a turn for the given session and returns the TurnStartError it threw, or nullopt if the
  // turn started; refusals are thrown by start_turn, not sent through finalize.
  std::optional<api::TurnStartError> refusal(std::string session, std::string content) {
    try {
      run(run_to_end(db.state(), std::move(session), std::move(content), std::nullopt, api::TurnMode::Execute,
                     std::nullopt));
    } catch (const api::TurnStartError& e) {
      return e;
    }
    return std::nullopt;
  }
  // Counts message rows across all sessions.
  int64_t stored() const { return db.store().count("SELECT count(*) FROM messages"); }
  std::vector<std::string> tool_names(const llm::ChatRequest& request) const {
    std::vector<std::string> names;
    for (const auto& t : request.tools) names.push_back(t.name);
    // Sorted so comparisons don't depend on the order in which tools were offered.
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

TEST_F(TurnTest, RefusalsBeforeAnythingIsStored) {
  db.add_session("s1");
  db.add_session("old", "owner", "NULL", "archived");
  using K = api::TurnStartError::Kind;
  // Content made only of these characters is refused as empty.
  EXPECT_EQ(refusal("s1", " \n\t\xE3\x80\x80")->kind(), K::EmptyContent);
  EXPECT_EQ(refusal("nope", "hi")->kind(), K::SessionNotFound);
  EXPECT_EQ(refusal("old", "hi")->kind(), K::SessionNotActive);
  // Holding the slot here makes the next start collide with a turn that is already running.
  auto held = api::try_begin_turn(db.state().in_flight_turns, "s1");
  EXPECT_EQ(refusal("s1", "hi")->kind(), K::TurnInFlight);
  EXPECT_TRUE(db.state().in_flight_turns->is_in_flight("s1"));  // the running turn is untouched
  held.reset();
  // None of the refusals stored the user's message, left a slot claimed or reached the model.
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(db.state().in_flight_turns->size(), 0u);
  EXPECT_TRUE(backend->requests().empty());
}

TEST_F(TurnTest, TheLlmCallGateFailsClosed) {
  db.add_session("s1");
  auto enforcer = std::make_shared<testing_api::FakeEnforcer>();
  db.state().hotl_enforcer = enforcer;
  testing_web::LogCapture logs("warn");

  // A deny verdict refuses the turn and carries the enforcer's reason through to the error.
  enforcer->verdict = hotl::EnforcerVerdict::deny("budget spent");
  auto denied = refusal("s1", "first");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->kind(), api::TurnStartError::Kind::HotlDenied);
  EXPECT_EQ(denied->reason(), "budget spent");
  EXPECT_EQ(logs.count("WARN kestrune_api::turn: HOTL denied LLM call"), 1u);

  // With the verdict cleared, the gate refuses with HotlUnavailable and logs a fail-closed error,
  // so no answer from the enforcer means no LLM call.
  enforcer->verdict.reset();
  EXPECT_EQ(refusal("s1", "second")->kind(), api::TurnStartError::Kind::HotlUnavailable);
  EXPECT_EQ(logs.count("ERROR kestrune_api::turn: HOTL enforcer error — denying LLM call (fail-closed)"), 1u);

  // Both user messages stay, no agent ran, the slot is free again.
  EXPECT_EQ(stored(), 2);
  EXPECT_TRUE(backend->requests().empty());
  EXPECT_FALSE(db.state().in_flight_turns->is_in_flight("s1"));

  // An escalation is only logged and lets the call through; each of the three turns asked the
  // enforcer once, with scope llm_call.
  enforcer->verdict = hotl::EnforcerVerdict::escalate("unusual hour");
  auto done = turn("third");
  EXPECT_EQ(done.report, api::TurnFinalize::RunFinished);
  EXPECT_EQ(logs.count("HOTL escalation triggered"), 1u);
  EXPECT_EQ(enforcer->scopes, (std::vector<std::string>{"llm_call", "llm_call", "llm_call"}));
}

TEST_F(TurnTest, HistoryBeginsWithIdentityGlossaryAndPersona) {
  db.add_session("s1");
  db.add_message("msg_1", "s1", "user", R"([{"type":"text","text":"earlier"}])", "2026-01-01T00:00:01Z");
  db.add_message("msg_2", "s1", "assistant", R"([{"type":"text","text":"answer"}])", "2026-01-01T00:00:02Z");
  storage::testing::TempDir dir;
  { std::ofstream(dir.file("USER.md")) << "\n  I am the owner.  \n"; }
  storage::testing::ScopedEnv identity("KESTRUNE_IDENTITY_PATH", dir.file("USER.md"));
  auto personas = std::make_shared<testing_api::FakePersonas>();
  personas->persona = testing_api::fake_persona("Analyst", "  Be terse. ", std::nullopt, false);
  auto teams = std::make_shared<testing_api::FakeTeams>();
  teams->team = testing_api::fake_team("Core", "\n- SLO: service level objective\n");
  db.state().personas = personas;
  db.state().teams = teams;

  // The prompt keeps its surrounding spaces on the way to the model, and the model argument
  // overrides the session's model for this request.
  auto done = turn(" hi ", "override-model");
  ASSERT_EQ(done.report, api::TurnFinalize::RunFinished);
  const auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.model, "override-model");
  EXPECT_EQ(request.session_id, "s1");
  EXPECT_EQ(request.user_id, "owner");
  // Expected order: identity, team glossary (trimmed, under a header naming the team), persona
  // prompt (untrimmed), stored history, then this turn's prompt.
  EXPECT_EQ(request.messages,
            (std::vector<Message>{Message::system("I am the owner."),
                                  Message::system("Team glossary (Core):\n- SLO: service level objective"),
                                  Message::system("  Be terse. "), Message::user("earlier"),
                                  Message::assistant("answer"), Message::user(" hi ")}));
  // The turn's own messages are stored in order: the untrimmed prompt, then the reply.
  EXPECT_EQ(db.store().text("SELECT group_concat(json_extract(content, '$[0].text'), '|') FROM "
                            "(SELECT content FROM messages ORDER BY created_at, id)"),
            "earlier|answer| hi |the reply");
  EXPECT_EQ(db.store().text("SELECT model FROM sessions WHERE id = 's1'"), "m");  // the override is per turn
}

TEST_F(TurnTest, FailedLookupsAreSkipped) {
  db.add_session("s1");
  auto personas = std::make_shared<testing_api::FakePersonas>();
  personas->fail = true;
  auto teams = std::make_shared<testing_api::FakeTeams>();
  teams->fail = true;
  db.state().personas = personas;
  db.state().teams = teams;
  storage::testing::TempDir dir;
  // The identity path points into a directory that doesn't exist, and the request below shows the
  // identity message is simply left out.
  storage::testing::ScopedEnv identity("KESTRUNE_IDENTITY_PATH", dir.file("missing/USER.md"));
  testing_web::LogCapture logs("warn");
  auto done = turn();
  EXPECT_EQ(done.report, api::TurnFinalize::RunFinished);
  EXPECT_EQ(logs.count("persona: session-persona lookup failed (skipping)"), 1u);
  EXPECT_EQ(logs.count("glossary: session-team lookup failed (skipping)"), 1u);
  EXPECT_EQ(backend->requests()[0].messages, (std::vector<Message>{Message::user("hi")}));
}

TEST_F(TurnTest, ToolBoxAssembly) {
  // Inserted by hand so that working_dir can carry surrounding spaces and a trailing slash.
  db.store().exec(
      "INSERT INTO sessions (id, user_id, model, status, created_at, updated_at, working_dir) VALUES "
      "('s1', 'owner', 'm', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', ' /work/repo/ ')");
  boot_tools({{"read_file", false}, {"write_file", true}});
  auto factory = std::make_shared<testing_api::FakeCodingFactory>();
  db.state().coding_toolbox_factory = factory;
  testing_web::LogCapture logs("debug");

  // The default directory, written with a trailing separator and a "." part: the boot tools.
  factory->default_dir = "/work/./repo";
  turn();
  // The session's ' /work/repo/ ' is treated as the same directory as '/work/./repo', so the
  // factory is never asked to build.
  EXPECT_TRUE(factory->asked.empty());
  EXPECT_EQ(tool_names(backend->requests().back()), (std::vector<std::string>{"read_file", "write_file"}));

  // Another directory: the factory's tools; a failed build falls back to the boot tools.
  factory->default_dir = "/elsewhere";
  auto coding = std::make_shared<agent::Toolbox>();
  coding->register_tool(agent::testing::descriptor("run_shell", true), tools);
  factory->built = coding;
  turn();
  // The factory receives the trimmed working_dir, with its trailing slash kept.
  EXPECT_EQ(factory->asked, (std::vector<std::string>{"/work/repo/"}));
  EXPECT_EQ(tool_names(backend->requests().back()), (std::vector<std::string>{"run_shell"}));
  // With built cleared the factory's build fails, yet the turn still runs, on the boot tools.
  factory->built.reset();
  turn();
  EXPECT_EQ(logs.count("feature ⑤: failed to rebuild coding toolbox for session working_dir; falling back to the "
                       "boot toolbox"),
            1u);
  EXPECT_EQ(tool_names(backend->requests().back()), (std::vector<std::string>{"read_file", "write_file"}));
  db.state().coding_toolbox_factory.reset();

  // Running MCP servers add their tools; a name already taken keeps its tool.
  auto supervisor = std::make_shared<mcp::McpSupervisor>([](storage::McpServerRecord) { return make_client(); });
  storage::McpServerRecord row;
  row.name = "fs";
  row.version = "1";
  run(supervisor->register_server(row));
  db.state().mcp_clients = supervisor;
  turn();
  // list_dir is added while read_file keeps its boot handler, and the collision is logged once.
  EXPECT_EQ(tool_names(backend->requests().back()), (std::vector<std::string>{"list_dir", "read_file", "write_file"}));
  EXPECT_EQ(logs.count("mcp tool name collides with an existing toolbox tool; skipping (existing tool kept)"), 1u);
  EXPECT_EQ(db.state().toolbox->size(), 2u);  // the boot tool box itself is never changed

  // A persona's allowlist narrows the tool box; an empty list leaves none; an archived persona counts for nothing.
  auto personas = std::make_shared<testing_api::FakePersonas>();
  db.state().personas = personas;
  // Allowlist names that match no tool, such as absent, are ignored.
  personas->persona = testing_api::fake_persona("Reader", "", std::vector<std::string>{"list_dir", "absent"}, false);
  turn();
  EXPECT_EQ(tool_names(backend->requests().back()), (std::vector<std::string>{"list_dir"}));
  EXPECT_EQ(logs.count("persona tool_allowlist narrowed the turn toolbox"), 1u);
  // An empty allowlist differs from having none: it removes every tool.
  personas->persona->tool_allowlist = std::vector<std::string>{};
  turn();
  EXPECT_TRUE(backend->requests().back().tools.empty());
  personas->persona->archived = true;
  turn();
  // With the persona archived, all three tools (two boot, one MCP) are offered again.
  EXPECT_EQ(backend->requests().back().tools.size(), 3u);
}

TEST_F(TurnTest, ConsultTurnsOfferOnlyReadOnlyToolsAndAuditRefusals) {
  db.add_session("s1");
  boot_tools({{"read_file", false}, {"write_file", true}});
  tools->reply("read_file", "contents");
  // The model first asks for a write and a read in one step, then answers done once it has seen
  // both results.
  script({tool_turn({{"c1", "write_file", R"({"path":"/etc/x"})"}, {"c2", "read_file", "{}"}}), text_turn("done")});
  auto done = turn("look only", std::nullopt, api::TurnMode::Consult);
  ASSERT_EQ(done.report, api::TurnFinalize::RunFinished);
  // Consult mode leaves write_file out of the offered tools, yet the scripted model still calls
  // it, which exercises the run-time gate that refuses it.
  EXPECT_EQ(tool_names(backend->requests()[0]), (std::vector<std::string>{"read_file"}));
  // The refused call never ran; its result tells the model why.
  ASSERT_EQ(tools->calls().size(), 1u);
  EXPECT_EQ(tools->calls()[0].name, "read_file");
  // The second request carries the first step's tool results, including the refusal for c1.
  const auto second = backend->requests()[1].messages;
  bool refused_seen = false;
  for (const auto& m : second) {
    if (m.role == types::Role::Tool && m.tool_call_id == "c1") {
      refused_seen = m.content.find("HOTL gate denied tool 'write_file': consult mode: write tools are disabled") !=
                     std::string::npos;
    }
  }
  EXPECT_TRUE(refused_seen);
  auto denials = sink->entries("consult.denied");
  ASSERT_EQ(denials.size(), 1u);
  EXPECT_EQ(denials[0].actor, "agent");
  EXPECT_EQ(denials[0].resource, "tool:write_file");
  EXPECT_EQ(types::to_json_text(denials[0].details),
            R"({"session_id":"s1","reason":"consult mode: write tools are disabled"})");
  auto runs = sink->entries("agent.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].details["mode"], "consult");
  // The call that ran is recorded; the refused one is not.
  auto invoked = sink->entries("tool.invoke");
  ASSERT_EQ(invoked.size(), 1u);
  EXPECT_EQ(invoked[0].actor, "agent");
  EXPECT_EQ(invoked[0].resource, "tool:read_file");
  EXPECT_EQ(types::to_json_text(invoked[0].details), R"({"session_id":"s1","tool_name":"read_file","arguments":{}})");
}

TEST_F(TurnTest, ALoopTickGetsItsToolsAndPreambleAndAlwaysExecutes) {
  db.add_session("s1");
  boot_tools({{"read_file", false}, {"loop_done", false}});
  auto personas = std::make_shared<testing_api::FakePersonas>();
  // The empty allowlist strips every boot tool before the loop tools are added.
  personas->persona = testing_api::fake_persona("P", "persona prompt", std::vector<std::string>{}, false);
  db.state().personas = personas;
  api::LoopTickContext tick;
  // parse_uuid fills tick.loop_id and returns whether it parsed.
  ASSERT_TRUE(types::parse_uuid("0b6c5d5e-1f2a-4b3c-8d9e-0a1b2c3d4e5f", tick.loop_id));
  // The reason is sent padded with spaces, and the recorded intent holds it trimmed.
  script({tool_turn({{"c1", "loop_done", R"({"reason":" met "})"}}), text_turn("summary")});
  // The turn is asked for in Consult mode, but the audit below records execute, because a loop
  // tick runs in execute mode.
  auto done = turn("the loop's prompt", std::nullopt, api::TurnMode::Consult, tick);
  ASSERT_EQ(done.report, api::TurnFinalize::RunFinished);
  const auto request = backend->requests()[0];
  // The empty allowlist removed the boot tools; the loop tools come after it
  // and replace the boot tool of the same name.
  EXPECT_EQ(tool_names(request), (std::vector<std::string>{"loop_done", "loop_pause"}));
  ASSERT_TRUE(done.loop_control);
  auto seen = done.loop_control->snapshot();
  ASSERT_TRUE(seen.intent);
  EXPECT_EQ(seen.intent->reason, "met");
  // The loop_done call went to the loop tools rather than the shared boot handler, so nothing is
  // logged there.
  EXPECT_TRUE(tools->calls().empty());
  // No history or identity here, just the persona prompt, the loop preamble, then the loop's
  // prompt.
  ASSERT_EQ(request.messages.size(), 3u);
  EXPECT_EQ(request.messages[0], Message::system("persona prompt"));
  EXPECT_EQ(request.messages[1].content, api::kLoopTickPreamble);
  // Pins the preamble's length so that any edit to its text shows up here.
  EXPECT_EQ(request.messages[1].content.size(), 457u);
  auto runs = sink->entries("agent.run");
  ASSERT_EQ(runs.size(), 1u);
  // iterations 2 is the tool step plus the final reply; messages_produced 3 counts the assistant
  // call, the tool result and the summary, but not the user prompt.
  EXPECT_EQ(types::to_json_text(runs[0].details),
            R"({"model":"m","stop_reason":"Completed","iterations":2,"messages_produced":3,"persist_failed":false,)"
            R"("initiator":"loop","loop_id":"0b6c5d5e-1f2a-4b3c-8d9e-0a1b2c3d4e5f","mode":"execute"})");
  EXPECT_EQ(runs[0].actor, "owner");
  EXPECT_EQ(runs[0].resource, "session:s1");
  EXPECT_EQ(runs[0].tenant_id, "ten_local_owner");
}

TEST_F(TurnTest, TheTurnsMessagesAreStampedInOrder) {
  db.add_session("s1");
  boot_tools({{"ping", false}});
  tools->reply("ping", "pong");
  script({tool_turn({{"a", "ping", "{}"}, {"b", "ping", "{}"}}), tool_turn({{"c", "ping", "{}"}}), text_turn("end")});
  auto done = turn("go");
  ASSERT_EQ(done.report, api::TurnFinalize::RunFinished);
  // user, assistant(a,b), tool a, tool b, assistant(c), tool c, assistant end
  EXPECT_EQ(stored(), 7);
  // Each message gets a distinct created_at, so sorting by time alone reproduces the run's order.
  EXPECT_EQ(db.store().count("SELECT count(DISTINCT created_at) FROM messages"), 7);
  EXPECT_EQ(db.store().text("SELECT group_concat(role, ',') FROM (SELECT role FROM messages ORDER BY created_at)"),
            "user,assistant,tool,tool,assistant,tool,assistant");
  // The slot is released once the turn has finished.
  EXPECT_FALSE(db.state().in_flight_turns->is_in_flight("s1"));
}

namespace {

// Completes at once with the given outcome, so run_turn_task sees a run that has already finished.
async::Task<runtime::TurnOutcome> outcome_of(runtime::TurnOutcome outcome) { co_return outcome; }
// Rethrows the given exception when first resumed; the co_return only makes this a coroutine and
// is never reached.
async::Task<runtime::TurnOutcome> failing_with(std::exception_ptr e) {
  std::rethrow_exception(e);
  co_return runtime::TurnOutcome{};
}

}  // namespace

class TurnTaskTest : public TurnTest {
 protected:
  struct Result {
    std::optional<api::TurnFinalize> report;
    // Whether the session's slot was already free by the time the report was read.
    bool slot_free_at_report = false;
  };
  // Claims s1's slot, spawns run_body on the runtime's executor and drives run_turn_task to
  // completion. The report is read with try_recv afterwards, so it must already have been sent by
  // the time run_turn_task returns.
  Result finish(async::Task<runtime::TurnOutcome> run_body, std::optional<std::array<uint8_t, 16>> loop = {}) {
    auto slot = api::try_begin_turn(db.state().in_flight_turns, "s1");
    auto [tx, rx] = async::make_oneshot<api::TurnFinalize>();
    auto ex = testing_web::runtime().executor();
    api::TurnTaskInput input{std::move(*slot),
                             db.state(),
                             "s1",
                             "owner",
                             "m1",
                             async::spawn_task(ex, std::move(run_body)),
                             std::move(tx),
                             loop,
                             api::TurnMode::Execute,
                             types::Timestamp::now()};
    run(api::run_turn_task(std::move(input)));
    Result r;
    r.slot_free_at_report = !db.state().in_flight_turns->is_in_flight("s1");
    r.report = rx.try_recv();
    return r;
  }
  static runtime::TurnOutcome outcome(std::vector<Message> produced, std::string final_text = "") {
    runtime::TurnOutcome o;
    o.new_messages = std::move(produced);
    o.final_text = std::move(final_text);
    o.iterations = 2;
    // The audit copies this stop_reason as Cancelled even though the run body returns normally.
    o.stop_reason = agent::StopReason::Cancelled;
    return o;
  }
};

TEST_F(TurnTaskTest, StoresWhatTheRunProduced) {
  db.add_session("s1");
  db.store().exec("UPDATE sessions SET updated_at = '2000-01-01T00:00:00Z'");
  struct Case {
    const char* name;
    std::vector<Message> produced;
    std::string final_text;
    int64_t stored;
    int produced_count;
  };
  // The leading user prompt is neither stored again nor counted. A final text is stored only when
  // the run produced nothing, so 'a reply' stores r just once.
  const Case cases[] = {
      {"only the prompt", {Message::user("p")}, "", 0, 0},
      {"nothing at all but a final text", {}, "late text", 1, 0},
      {"nothing at all", {}, "", 0, 0},
      {"a reply", {Message::user("p"), Message::assistant("r")}, "r", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so the single row left after the loop is the last
    // case's reply.
    db.store().exec("DELETE FROM messages");
    size_t before = sink->entries("agent.run").size();
    auto r = finish(outcome_of(outcome(c.produced, c.final_text)));
    EXPECT_EQ(r.report, api::TurnFinalize::RunFinished);
    EXPECT_TRUE(r.slot_free_at_report);
    EXPECT_EQ(stored(), c.stored);
    auto runs = sink->entries("agent.run");
    ASSERT_EQ(runs.size(), before + 1);
    EXPECT_EQ(runs.back().details["messages_produced"], c.produced_count);
    EXPECT_EQ(runs.back().details["stop_reason"], "Cancelled");
  }
  EXPECT_EQ(db.store().text("SELECT json_extract(content, '$[0].text') FROM messages"), "r");
  EXPECT_NE(db.store().text("SELECT updated_at FROM sessions"), "2000-01-01T00:00:00Z");  // touched
}

TEST_F(TurnTaskTest, AFailedInsertStopsTheRestButNotTheBookkeeping) {
  db.add_session("s1");
  // Wraps the real message store so that the second insert fails and the first one succeeds.
  auto failing = std::make_shared<testing_api::FailingInserts>(db.state().messages, 2);
  db.state().messages = failing;
  testing_web::LogCapture logs("info");
  auto r = finish(outcome_of(outcome(
      {Message::user("p"), Message::assistant("one"), Message::assistant("two"), Message::assistant("three")})));
  // A persistence failure still reports RunFinished, while the audit sets persist_failed and still
  // counts all three produced messages.
  EXPECT_EQ(r.report, api::TurnFinalize::RunFinished);
  EXPECT_EQ(failing->inserts(), 2);  // the third was never attempted
  EXPECT_EQ(db.store().text("SELECT group_concat(json_extract(content, '$[0].text')) FROM messages"), "one");
  EXPECT_EQ(logs.count("ERROR kestrune_api::turn: failed to persist agent output"), 1u);
  EXPECT_EQ(logs.count("INFO kestrune_api::turn: agent run finished"), 1u);
  auto runs = sink->entries("agent.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(types::to_json_text(runs[0].details),
            R"({"model":"m1","stop_reason":"Cancelled","iterations":2,"messages_produced":3,"persist_failed":true,)"
            R"("mode":"execute"})");
}

TEST_F(TurnTaskTest, FailedRunsAreReportedAndAudited) {
  db.add_session("s1");
  testing_web::LogCapture logs("warn");
  // An agent error is reported as RunErrored, while any other exception is reported as
  // TaskPanicked.
  auto errored = finish(failing_with(std::make_exception_ptr(
      runtime::RuntimeError::agent(agent::AgentError::llm(llm::LlmError::network("connection refused"))))));
  EXPECT_EQ(errored.report, api::TurnFinalize::RunErrored);
  std::array<uint8_t, 16> loop{};
  // A loop id whose last byte is 1 appears in the audit as the UUID ending in 1.
  loop[15] = 1;
  auto panicked = finish(failing_with(std::make_exception_ptr(std::runtime_error("boom"))), loop);
  EXPECT_EQ(panicked.report, api::TurnFinalize::TaskPanicked);
  EXPECT_TRUE(panicked.slot_free_at_report);
  EXPECT_EQ(logs.count("ERROR kestrune_api::turn: agent run errored"), 1u);
  EXPECT_EQ(logs.count("ERROR kestrune_api::turn: agent task panicked"), 1u);
  auto runs = sink->entries("agent.run");
  ASSERT_EQ(runs.size(), 2u);
  // Failed runs audit only the model, outcome and mode, plus initiator and loop_id for loop ticks,
  // and store nothing.
  EXPECT_EQ(types::to_json_text(runs[0].details), R"({"model":"m1","outcome":"error","mode":"execute"})");
  EXPECT_EQ(types::to_json_text(runs[1].details),
            R"({"model":"m1","outcome":"panic","initiator":"loop","loop_id":"00000000-0000-0000-0000-000000000001",)"
            R"("mode":"execute"})");
  EXPECT_EQ(stored(), 0);
}

TEST_F(TurnTaskTest, WithoutASinkOrWithAFailingOne) {
  db.add_session("s1");
  testing_web::LogCapture logs("warn");
  // Without a sink the run still stores its reply and logs nothing at warning level or above.
  db.state().hotl_audit.reset();
  EXPECT_EQ(finish(outcome_of(outcome({Message::user("p"), Message::assistant("r")}))).report,
            api::TurnFinalize::RunFinished);
  EXPECT_EQ(stored(), 1);
  EXPECT_TRUE(logs.lines().empty());
  // A sink built with true fails its appends; the failure is logged as a warning and changes
  // neither the report nor what is stored.
  db.state().hotl_audit = std::make_shared<testing_api::RecordingSink>(true);
  EXPECT_EQ(finish(outcome_of(outcome({Message::user("p"), Message::assistant("r")}))).report,
            api::TurnFinalize::RunFinished);
  EXPECT_EQ(logs.count("WARN kestrune_api::turn: agent.run audit append failed"), 1u);
  // Two rows, one per run, since the table is not cleared between them.
  EXPECT_EQ(stored(), 2);
}
