/*
 * Tests the layer that turns a coding workspace into agent tools. register_coding_tools returns a
 * Toolbox whose tools all share one CodingMcpClient, and its two switches add git_push and
 * open_pr, then run_command and run_code. Calls go through a governed workspace that asks a HOTL
 * gate first and appends an audit row after; an edit and a push form a chain that the audit bridge
 * verifies. A denial and a suspension both end as a denied call with a denied row, while a failed
 * append is only logged. GovernedToolboxFactory builds one toolbox per working directory, and a
 * mocked agent turn edits through the same tools.
 */
#include "coding/bridge.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/config.h"
#include "async/oneshot.h"
#include "audit/audit_bridge.h"
#include "coding/dispatcher.h"
#include "coding/governed_fixture.h"
#include "llm/mock.h"
#include "log/log_capture.h"
#include "repositories/store_and_lock_probe.h"
#include "runtime/agent_runtime.h"
#include "types/json.h"

namespace kestrune::coding {
namespace {

using namespace testing_coding;
using types::Json;

// The seven tools registered with both switches off.
const std::vector<std::string> kBaseTools = {"read_file", "list_dir",   "grep",    "git_status",
                                             "edit_file", "git_commit", "rollback"};

// Collects names into a set, so comparisons ignore registration order.
std::set<std::string> names_of(const agent::Toolbox& box) {
  std::set<std::string> out;
  box.for_each([&](const agent::ToolboxEntry& e) { out.insert(e.descriptor.name); });
  return out;
}

// The context message and its causes of what `work` throws.
template <typename T>
std::vector<std::string> failure_chain(asio::awaitable<T> work) {
  try {
    run(std::move(work));
  } catch (const std::exception& e) {
    return types::error_chain(e);
  }
  return {};
}

// store is declared before sink, so it is built first and its pool exists when the sink is made;
// dir is the temporary workspace directory handed to the code under test.
struct SinkFixture {
  storage::testing::MigratedStore store;
  std::shared_ptr<const audit::SqliteAuditSink> sink =
      std::make_shared<const audit::SqliteAuditSink>("coding-test-key", store.pool(), true);
  TempDir dir;
};

TEST(CodingBridge, RegisteredToolsFollowTheSwitchesAndShareOneClient) {
  SinkFixture f;
  // Both switches off gives exactly the base tools; with both on, four more appear.
  agent::Toolbox base = run(register_coding_tools(f.dir.path(), f.sink, false, false));
  EXPECT_EQ(names_of(base), std::set<std::string>(kBaseTools.begin(), kBaseTools.end()));

  agent::Toolbox all = run(register_coding_tools(f.dir.path(), f.sink, true, true));
  std::set<std::string> expected(kBaseTools.begin(), kBaseTools.end());
  expected.insert({"git_push", "open_pr", "run_command", "run_code"});
  EXPECT_EQ(names_of(all), expected);
  // Every entry's client pointer is collected; one distinct pointer shows that all tools share a
  // single CodingMcpClient, whose allow flags follow the switches.
  std::set<const agent::McpClient*> clients;
  all.for_each([&](const agent::ToolboxEntry& e) { clients.insert(e.client.get()); });
  ASSERT_EQ(clients.size(), 1u);
  auto* client = dynamic_cast<const CodingMcpClient*>(*clients.begin());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->allow_egress());
  EXPECT_TRUE(client->allow_exec());
}

TEST(CodingBridge, ChangesAreWrittenIntoTheAuditChain) {
  SinkFixture f;
  TempDir bare;
  // A bare repository serves as origin, so git_push has a real target.
  sh(bare.path(), "git init -q --bare");
  agent::Toolbox box = run(register_coding_tools(f.dir.path(), f.sink, true, false));
  // Registration opens the workspace and writes its id into .git; the audit rows name it as
  // workspace:<id>.
  const std::string id = sh_line(f.dir.path(), "cat .git/kestrune-workspace-id");
  // The base commit and the origin remote must exist before the push call.
  sh(f.dir.path(), "git commit -q --allow-empty -m base && git remote add origin '" + bare.path() + "'");
  auto client = box.find("edit_file")->client;

  auto edited = run(client->call_tool("edit_file", types::parse_json(R"({"path":"a.txt","content":"hello"})")));
  // The edit reply ends with the checkpoint after an em dash; it is 40 lowercase hex digits, the
  // length of a git object name.
  const std::string prefix = "edited a.txt (+0 repl, 5 bytes) \u2014 checkpoint ";
  ASSERT_EQ(edited.text.rfind(prefix, 0), 0u) << edited.text;
  const std::string checkpoint = edited.text.substr(prefix.size());
  EXPECT_EQ(checkpoint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(checkpoint.size(), 40u);

  auto pushed = run(client->call_tool("git_push", types::parse_json(R"({"branch":"main"})")));
  EXPECT_EQ(pushed.text, "pushed origin main");

  // Rows in insertion order: the edit, then the push, both by actor agent on the same workspace
  // resource.
  EXPECT_EQ(f.store.text("SELECT group_concat(actor || ' ' || action || ' ' || resource, '|') "
                         "FROM (SELECT * FROM audit_log ORDER BY rowid)"),
            "agent code.edit workspace:" + id + "|agent git.push workspace:" + id);
  // The edit's details carry its checkpoint; the push's carry null.
  EXPECT_EQ(f.store.text("SELECT details FROM audit_log WHERE action = 'code.edit'"),
            R"({"scope":"tool_call.edit_file","checkpoint":")" + checkpoint + R"x(","summary":"a.txt (+0 repl)"})x");
  EXPECT_EQ(f.store.text("SELECT details FROM audit_log WHERE action = 'git.push'"),
            R"({"scope":"tool_call.git_push","checkpoint":null,"summary":"origin main"})");

  audit::SqliteAuditBridge verifier(f.sink);
  // The bridge verifies the chain formed by both rows.
  auto verified = run(verifier.verify_audit_chain());
  EXPECT_TRUE(verified.ok);
  EXPECT_EQ(verified.verified_count, 2u);
}

// Answers every scope with one decision; a suspension keeps the sender of
// its waiter, so the test sees whether the waiter was dropped.
class FixedGate final : public agent::HotlGate {
 public:
  enum class Mode { Deny, Suspend };
  explicit FixedGate(Mode mode) : mode_(mode) {}
  std::string debug() const override { return "FixedGate"; }
  // Records every amount it is asked about. Deny answers at once with "over budget". Suspend makes
  // a oneshot pair, keeps the sender and hands the receiver out as the waiter, so once the caller
  // drops the waiter the sender reports is_closed.
  asio::awaitable<agent::GateDecision> check_scope(std::string scope, double amount) override {
    amounts.push_back(amount);
    if (mode_ == Mode::Deny) co_return agent::GateDeny("over budget");
    auto [sender, receiver] = async::make_oneshot<agent::ResolvedDecision>();
    decision_sender = std::move(sender);
    agent::GateSuspend s;
    s.scope = std::move(scope);
    s.waiter = std::move(receiver);
    // A fixed id lets the test find it in the log line.
    s.escalation_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    co_return s;
  }
  std::vector<double> amounts;
  async::OneShotSender<agent::ResolvedDecision> decision_sender;

 private:
  Mode mode_;
};

TEST(CodingBridge, ASuspensionIsADenialWithoutWaiting) {
  SinkFixture f;
  CodingWorkspace ws = run(open_workspace(f.dir.path()));
  auto gate = std::make_shared<FixedGate>(FixedGate::Mode::Suspend);
  GovernedWorkspace governed(ws, std::make_shared<HotlCodingGate>(gate), std::make_shared<SqliteCodingAudit>(f.sink));
  // Both switches off; edit_file needs neither.
  CodingMcpClient client(governed, false, false);

  testing_log::LogCapture logs;
  auto result = run(client.call_tool("edit_file", types::parse_json(R"({"path":"a.txt","content":"x"})")));
  // The suspension comes back as an error result, not an exception, naming the scope and why no
  // approval was possible.
  EXPECT_EQ(result, (agent::CallToolResult{"denied by policy: tool_call.edit_file (requires interactive approval not "
                                           "available in this context)",
                                           {},
                                           true}));
  // The gate is asked once, with amount 1.0 for the edit.
  EXPECT_EQ(gate->amounts, std::vector<double>{1.0});
  EXPECT_TRUE(gate->decision_sender.is_closed()) << "the waiter is dropped, not awaited";
  auto warnings = logs.matching("coding gate received Suspend outside the loop; denying (no approver in context)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN kestrune_core::coding_bridge"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("scope=tool_call.edit_file"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("escalation_id=0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), std::string::npos) << warnings[0];
  // Nothing is written, and a code.edit_denied row records the denial with a null checkpoint.
  EXPECT_FALSE(std::filesystem::exists(ws.root / "a.txt"));
  EXPECT_EQ(f.store.text("SELECT action || ' ' || details FROM audit_log"),
            "code.edit_denied {\"scope\":\"tool_call.edit_file\",\"checkpoint\":null,\"summary\":\"requires "
            "interactive approval not available in this context\"}");
}

TEST(CodingBridge, ADeniedEditIsRecorded) {
  SinkFixture f;
  CodingWorkspace ws = run(open_workspace(f.dir.path()));
  auto deny = std::make_shared<FixedGate>(FixedGate::Mode::Deny);
  GovernedWorkspace governed(ws, std::make_shared<HotlCodingGate>(deny), std::make_shared<SqliteCodingAudit>(f.sink));
  // Called directly, the governed edit throws a CodingError carrying the gate's reason, and the
  // denial is still audited.
  CodingError e = failure_of(governed.governed_edit_file("a.txt", WholeFile{"x"}));
  EXPECT_EQ(e.what(), std::string("denied by policy: tool_call.edit_file (over budget)"));
  EXPECT_EQ(f.store.text("SELECT action || ' ' || details FROM audit_log"),
            R"(code.edit_denied {"scope":"tool_call.edit_file","checkpoint":null,"summary":"over budget"})");
}

TEST(CodingBridge, AFailedAppendIsOnlyLogged) {
  SinkFixture f;
  agent::Toolbox box = run(register_coding_tools(f.dir.path(), f.sink, false, false));
  const std::string id = sh_line(f.dir.path(), "cat .git/kestrune-workspace-id");
  storage::testing::RawConnection writer(f.store.path());
  writer.exec("BEGIN IMMEDIATE");  // held past the store's busy time-out

  testing_log::LogCapture logs;
  auto edited = run(box.find("edit_file")->client->call_tool("edit_file",
                                                             types::parse_json(R"({"path":"a.txt","content":"x"})")));
  // The lock is released only after the edit call returns, so its audit append ran while the other
  // connection held it.
  writer.exec("ROLLBACK");
  // The edit still succeeds and its file is written; the failed append becomes one WARN line
  // naming action, workspace and error, and no row is stored.
  EXPECT_FALSE(edited.is_error) << edited.text;
  EXPECT_EQ(edited.text.rfind("edited a.txt (+0 repl, 1 bytes)", 0), 0u) << edited.text;
  EXPECT_EQ(read_file(f.dir.path() + "/a.txt"), "x");
  auto warnings = logs.matching("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("kestrune_core::coding_bridge: coding audit append failed; continuing (operation already "
                             "applied)"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("action=code.edit"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("workspace=" + id), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("err="), std::string::npos) << warnings[0];
  EXPECT_EQ(f.store.count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST(CodingBridge, FactoryBuildsAToolBoxPerDirectory) {
  SinkFixture f;
  agent::Toolbox base;
  // A base toolbox that already holds grep makes registering the coding tools fail with a
  // two-level error chain, and the base keeps its single tool.
  base.register_tool({"grep", std::nullopt, Json::object(), false}, nullptr);
  GovernedToolboxFactory clashing(std::nullopt, f.sink, base, false, false, ExecutionLimits{});
  EXPECT_EQ(failure_chain(clashing.toolbox_for_working_dir(f.dir.path() + "/clash")),
            (std::vector<std::string>{"register coding tool grep", "tool grep already registered"}));
  EXPECT_EQ(base.size(), 1u);

  agent::Toolbox other;
  other.register_tool({"note", std::nullopt, Json::object(), false}, nullptr);
  // With a global workspace and egress on, a new directory gets the base's note, the seven tools,
  // git_push and open_pr; the factory creates and git-initializes the directory and leaves other
  // unchanged.
  GovernedToolboxFactory factory(f.dir.path() + "/global", f.sink, other, true, false, ExecutionLimits{});
  EXPECT_EQ(factory.global_workspace(), std::filesystem::path(f.dir.path() + "/global"));
  const std::string fresh = f.dir.path() + "/new/project";
  auto box = run(factory.toolbox_for_working_dir(fresh));
  EXPECT_EQ(box->size(), 10u);  // the base's note, seven base tools, push and pull request
  EXPECT_NE(box->find("note"), nullptr);
  // Compared with the canonical path, since rev-parse reports the resolved top-level directory.
  EXPECT_EQ(sh_line(fresh, "git rev-parse --show-toplevel"), std::filesystem::canonical(fresh).string());
  EXPECT_TRUE(std::filesystem::exists(fresh + "/.git/kestrune-workspace-id"));
  EXPECT_EQ(other.size(), 1u);

  write(f.dir.path() + "/file", "x");
  // A path under a regular file cannot be opened; the chain gives the context with that path, then
  // the I/O cause.
  const std::string under_file = f.dir.path() + "/file/sub";
  auto chain = failure_chain(factory.toolbox_for_working_dir(under_file));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "open coding workspace at " + under_file);
  EXPECT_EQ(chain[1].rfind("workspace I/O failed at ", 0), 0u) << chain[1];
}

TEST(CodingBridge, AnAgentTurnEditsThroughTheCodingTools) {
  SinkFixture f;
  auto box = std::make_shared<agent::Toolbox>(run(register_coding_tools(f.dir.path(), f.sink, false, false)));
  // The mock first answers with an edit_file call and then with the text "written", so the turn
  // runs the tool once before finishing.
  llm::MockTurn call{"", {{"call_1", "edit_file", R"({"path":"notes/a.md","content":"# hi\n"})"}}};
  llm::MockTurn reply{"written", {}};
  std::vector<llm::MockTurn> script{call, reply};
  agent::AgentSettings settings;
  settings.model = "mock";
  agent::AgentConfig config(settings, llm::MockBackend::with_script(script), box);
  std::vector<types::Message> history{types::Message::user("write the notes")};
  runtime::TurnOutcome outcome =
      run(runtime::run_agent_to_outcome(config, std::move(history), async::CancellationToken()));

  EXPECT_EQ(read_file(f.dir.path() + "/notes/a.md"), "# hi\n");
  EXPECT_EQ(outcome.final_text, "written");
  const types::Message* tool_message = nullptr;
  for (const auto& m : outcome.transcript) {
    // Keeps the last tool message of the transcript; its id and content tie it to call_1 and the
    // edit reply.
    if (m.role == types::Role::Tool) tool_message = &m;
  }
  ASSERT_NE(tool_message, nullptr);
  EXPECT_EQ(tool_message->tool_call_id, "call_1");
  EXPECT_EQ(tool_message->content.rfind("edited notes/a.md (+0 repl, 5 bytes) \u2014 checkpoint ", 0), 0u)
      << tool_message->content;
  // The agent's edit writes exactly one code.edit row.
  EXPECT_EQ(f.store.count("SELECT COUNT(*) FROM audit_log WHERE action = 'code.edit'"), 1);
}

}  // namespace
}  // namespace kestrune::coding
