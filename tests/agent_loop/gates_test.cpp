/*
 * Tests the gates that decide whether an agent may make a model call or run a tool, chiefly
 * ConsultGate. ConsultGate refuses any "tool_call." scope whose tool name is outside a read-only
 * set, reports the refused name to an optional denial observer, and forwards every other scope to
 * an optional inner gate. Each gate coroutine runs on a small runtime, and kind_of flattens the
 * GateDecision variant to a string so cases compare as text. RecordingObserver can hold a report
 * until released, or throw, which lets the tests pin the order of auditing and answering. The last
 * test drives a whole turn with the gate installed.
 */
#include "agent/gates.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent_loop/support.h"
#include "async/task.h"

namespace kestrune::agent {
namespace {

using namespace testing;
using types::Message;

// Records the tools it is told about; optionally holds each report until
// released, or fails it.
class RecordingObserver final : public ConsultDenialObserver {
 public:
  // hold parks each report after it is recorded until the test sends on release. fail throws after
  // recording, so the name appears in told() in both cases.
  explicit RecordingObserver(bool hold = false, bool fail = false) : hold_(hold), fail_(fail) {}
  std::string debug() const override { return "RecordingObserver"; }
  // The name is recorded before any hold or throw, so told() shows it even for a held or failing
  // report.
  asio::awaitable<void> tool_denied(std::string tool) override {
    {
      // told_ is written on runtime worker threads and read from the test thread through told(),
      // so both sides take mu_.
      std::lock_guard lk(mu_);
      told_.push_back(tool);
    }
    if (hold_) {
      (void)entered.sender.try_send(1);
      co_await release.receiver.recv();
    }
    if (fail_) throw std::runtime_error("audit store down");
  }
  // Returns a copy taken under the lock, so the caller compares a stable list.
  std::vector<std::string> told() const {
    std::lock_guard lk(mu_);
    return told_;
  }
  // Each channel holds 4 items: entered says a held report has begun, and release lets it go on.
  async::Channel<int> entered = async::make_channel<int>(4);
  async::Channel<int> release = async::make_channel<int>(4);

 private:
  bool hold_;
  bool fail_;
  mutable std::mutex mu_;
  std::vector<std::string> told_;
};

// Yields "allow", "deny:" plus the reason, or "suspend:" plus the escalation id. Any alternative
// that is neither allow nor deny is read as GateSuspend.
std::string kind_of(const GateDecision& d) {
  if (std::holds_alternative<GateAllow>(d)) return "allow";
  if (auto* deny = std::get_if<GateDeny>(&d)) return "deny:" + deny->reason;
  return "suspend:" + std::get<GateSuspend>(d).escalation_id;
}

TEST(ConsultGate, RefusesToolsOutsideTheReadOnlySetAndForwardsTheRest) {
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  struct Case {
    std::string scope;
    std::string decision;
    std::vector<std::string> told;   // what the observer heard
    std::vector<std::string> inner;  // what the inner gate was asked
  };
  // The reason ConsultGate gives for every tool outside its read-only set.
  const std::string refused = "deny:consult mode: write tools are disabled";
  // The prefix must be exactly "tool_call.", case included, so "Tool_call.write_file" and
  // "tool_callwrite_file" go to the inner gate as non-tool scopes. The name after the dot is
  // compared exactly, so the empty name and "READ_FILE" are refused and reported as "" and
  // "READ_FILE".
  std::vector<Case> cases{
      {"tool_call.read_file", "deny:inner says no", {}, {"tool_call.read_file"}},
      {"tool_call.write_file", refused, {"write_file"}, {}},
      {"llm_call", "deny:inner says no", {}, {"llm_call"}},
      {"Tool_call.write_file", "deny:inner says no", {}, {"Tool_call.write_file"}},
      {"tool_callwrite_file", "deny:inner says no", {}, {"tool_callwrite_file"}},
      {"tool_call.", refused, {""}, {}},
      {"tool_call.READ_FILE", refused, {"READ_FILE"}, {}},
  };
  // Each case runs through both check_scope and check_tool_call, showing that the two entry points
  // refuse and forward the same scopes.
  for (bool tool_call_form : {false, true}) {
    for (const auto& c : cases) {
      // The inner gate denies with its own reason, so a forwarded scope is told apart from a
      // refused one by the reason text.
      auto inner = std::make_shared<FnGate>([](const std::string&, const types::Json&) {
        return GateDecision(GateDeny("inner says no"));
      });
      auto observer = std::make_shared<RecordingObserver>();
      ConsultGate gate(inner, {"read_file", "list_dir"}, observer);
      const types::Json args = types::Json::object({{"path", "/etc"}});
      GateDecision d = tool_call_form ? rt.run(gate.check_tool_call(c.scope, args, 2.5))
                                      : rt.run(gate.check_scope(c.scope, 2.5));
      EXPECT_EQ(kind_of(d), c.decision) << c.scope;
      EXPECT_EQ(observer->told(), c.told) << c.scope;
      EXPECT_EQ(inner->scopes(), c.inner) << c.scope;
      // A forwarded check must hand the amount, here 2.5, to the inner gate unchanged.
      if (!c.inner.empty()) {
        EXPECT_EQ(inner->amounts(), std::vector<double>{2.5}) << c.scope;
      }
    }
  }
}

TEST(ConsultGate, WithoutAnInnerGateAllowsWhatItDoesNotRefuse) {
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  // With no inner gate and no observer, any scope that is not refused is allowed.
  ConsultGate gate(nullptr, {"read_file"}, nullptr);
  EXPECT_EQ(kind_of(rt.run(gate.check_scope("tool_call.read_file", 1.0))), "allow");
  EXPECT_EQ(kind_of(rt.run(gate.check_scope("llm_call", 1.0))), "allow");
  EXPECT_EQ(kind_of(rt.run(gate.check_scope("tool_call.write_file", 1.0))),
            "deny:consult mode: write tools are disabled");
  // Here "" is in the read-only set, so the empty name after "tool_call." matches it and is
  // allowed, unlike the refused "tool_call." case above.
  ConsultGate with_empty_name(nullptr, {""}, nullptr);
  EXPECT_EQ(kind_of(rt.run(with_empty_name.check_scope("tool_call.", 1.0))), "allow");
}

TEST(ConsultGate, PassesTheInnerGatesSuspensionOnUnchanged) {
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  // The inner gate builds its suspension from the scope and arguments it received, so the checks
  // below show that both reach it and that its decision comes back as it was.
  auto inner = std::make_shared<FnGate>([](const std::string& scope, const types::Json& args) {
    GateSuspend s;
    s.scope = scope;
    s.redacted_args = args;
    s.escalation_id = "esc-1";
    return GateDecision(std::move(s));
  });
  ConsultGate gate(inner, {"read_file"}, nullptr);
  const types::Json args = types::Json::object({{"path", "/etc"}});
  GateDecision d = rt.run(gate.check_tool_call("tool_call.read_file", args, 1.0));
  auto* s = std::get_if<GateSuspend>(&d);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->escalation_id, "esc-1");
  EXPECT_EQ(s->scope, "tool_call.read_file");
  EXPECT_EQ(s->redacted_args, args);
}

TEST(ConsultGate, DeniesOnlyAfterTheObserverHasFinished) {
  // Two workers let the spawned check progress while the test coroutine waits on the observer.
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  auto observer = std::make_shared<RecordingObserver>(/*hold=*/true);
  auto gate = std::make_shared<ConsultGate>(nullptr, std::set<std::string, std::less<>>{"read_file"}, observer);

  auto order = rt.run([](async::Executor ex, std::shared_ptr<ConsultGate> gate,
                         std::shared_ptr<RecordingObserver> observer) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> order;
    // The check runs as its own task, and the held observer stops it inside tool_denied.
    auto check = async::spawn_task(ex, gate->check_scope("tool_call.write_file", 1.0));
    co_await observer->entered.receiver.recv();
    // This is read while the report is still held, so an unfinished check shows that the denial
    // waits for the observer.
    order.push_back(check.is_finished() ? "answered before the audit" : "waiting for the audit");
    co_await observer->release.sender.send(1);
    GateDecision d = co_await check.join();
    order.push_back(kind_of(d));
    co_return order;
  }(rt.executor(), gate, observer));

  EXPECT_EQ(order, (std::vector<std::string>{"waiting for the audit", "deny:consult mode: write tools are disabled"}));
  EXPECT_EQ(observer->told(), std::vector<std::string>{"write_file"});
}

TEST(ConsultGate, AFailingObserverDoesNotChangeTheRefusal) {
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  auto observer = std::make_shared<RecordingObserver>(false, /*fail=*/true);
  // An empty read-only set refuses every tool. The observer throws, yet the refusal stands and the
  // name was still reported.
  ConsultGate gate(nullptr, {}, observer);
  EXPECT_EQ(kind_of(rt.run(gate.check_scope("tool_call.rm", 1.0))), "deny:consult mode: write tools are disabled");
  EXPECT_EQ(observer->told(), std::vector<std::string>{"rm"});
}

TEST(ConsultGate, DebugFormNamesItsFields) {
  ConsultGate bare(nullptr, {"b", "a"}, nullptr);
  // The names print sorted, "a" before "b", because they are held in an ordered set. Absent parts
  // print as None, and present ones as Some around their own debug().
  EXPECT_EQ(bare.debug(), R"(ConsultGate { inner: None, read_only_tools: {"a", "b"}, denial_observer: None })");
  ConsultGate full(std::make_shared<AllowAllGate>(), {}, std::make_shared<RecordingObserver>());
  EXPECT_EQ(full.debug(),
            "ConsultGate { inner: Some(AllowAllGate), read_only_tools: {}, denial_observer: Some(RecordingObserver) }");
}

TEST(AllowAllGate, AllowsEveryScope) {
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  AllowAllGate gate;
  EXPECT_EQ(gate.debug(), "AllowAllGate");
  // Even a huge amount on a destructive-looking scope is allowed.
  EXPECT_EQ(kind_of(rt.run(gate.check_scope("tool_call.rm_rf", 1e9))), "allow");
  const types::Json args = types::Json::object({{"path", "/"}});
  EXPECT_EQ(kind_of(rt.run(gate.check_tool_call("tool_call.rm_rf", args, 1.0))), "allow");
}

TEST(ConsultGate, InATurnAWriteToolIsRefusedAndAReadToolRuns) {
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  auto tools = std::make_shared<FakeTools>();
  tools->reply("read_file", "contents");
  tools->reply("write_file", "written");
  auto toolbox = std::make_shared<Toolbox>();
  toolbox->register_tool(descriptor("read_file"), tools);
  // write_file is registered as changing state, and the test expects read_only_tool_names to leave
  // it out of the gate's set, so it is refused.
  toolbox->register_tool(descriptor("write_file", /*changes_state=*/true), tools);
  auto observer = std::make_shared<RecordingObserver>();
  AgentConfig config("m", script({tool_turn({{"r", "read_file", "{}"}, {"w", "write_file", "{}"}}), text_turn("ok")}),
                     toolbox);
  config.gate = std::make_shared<ConsultGate>(nullptr, read_only_tool_names(*toolbox), observer);
  async::CancellationToken token;

  auto result = rt.run(drive(rt.executor(), config, {Message::user("edit")}, token));

  // Both calls are announced. The read returns its content, while the write finishes as an error
  // carrying the gate's reason, and the model still gets its second turn.
  EXPECT_EQ(result.shown(),
            (std::vector<std::string>{"started:r:read_file:{}", "started:w:write_file:{}", "finished:r:ok:-:contents",
                                      "finished:w:err:HOTL gate denied tool 'write_file': consult mode: write tools "
                                      "are disabled:-",
                                      "iteration:0", "text:ok", "iteration:1", "done:Completed"}));
  EXPECT_EQ(observer->told(), std::vector<std::string>{"write_file"});
  // Only the read reached the tool implementation.
  ASSERT_EQ(tools->calls().size(), 1u);
  EXPECT_EQ(tools->calls()[0].name, "read_file");
}

}  // namespace
}  // namespace kestrune::agent
