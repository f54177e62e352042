/*
 * Tests the executive orchestration pattern against a scripted runner whose members and synthesis
 * behave as their names say. run_pattern makes the first member the lead and runs the pattern on a
 * two-thread runtime. While the pattern runs as its own task, run_pattern drains its event channel
 * into a flat log of JSON texts and a per-member list of started and ok/failed marks. The runner
 * keeps each turn's cancellation token by name, so a test can later ask whether a clock cancelled
 * that turn. The tests cover the construction checks, a run in which every member fails, the order
 * of synthesis input and its failure texts, and a run whose receiver is already closed.
 */
#include "orchestrator/patterns/executive.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "types/ids.h"

using namespace kestrune;
using namespace kestrune::orchestrator;

namespace executive_test {

// Only the last byte is set, so pid(42) prints as 00000000-0000-0000-0000-00000000002a, the text
// the construction test expects in its error.
PersonaId pid(uint8_t n) {
  PersonaId id{};
  id[15] = n;
  return id;
}

MemberRef member(uint8_t n, std::string name) { return {std::move(name), pid(n)}; }

// Each member behaves as its name says: "ok..." answers usable text, "bad"
// answers an unusable one, "err" fails, "silent" never answers.
// Synthesis: "fail" fails, "hang" never answers, else joins the findings.
class ScriptedRunner final : public MemberRunner {
 public:
  std::string synthesis = "join";

  // The token is stored before any branch, so cancelled() works even for members that throw or
  // never answer. Entries are keyed by name, so two members with the same name share one entry.
  async::Task<MemberOutcome> run_member(MemberRef m, std::string goal, async::CancellationToken cancel) override {
    {
      std::lock_guard lk(mu_);
      tokens_[m.name] = cancel;
    }
    if (m.name == "err") throw OrchestratorError::worker("agent: llm backend error: down");
    if (m.name == "silent") {
      // Nothing in this runner cancels this fresh token, so the turn only ends when the pattern
      // stops waiting for it.
      async::CancellationToken never;
      co_await never.wait();
    }
    // "bad" answers with empty text and ok set to false; any other name answers "<name> on
    // <goal>", e.g. "ok-a on the goal".
    co_return MemberOutcome{m.name == "bad" ? "" : m.name + " on " + goal, m.persona_id, m.name != "bad"};
  }

  // The findings are joined in the order they arrive, after the lead's name: lead "ok-a" with two
  // findings gives "ok-a: [ok-a on the goal] [ok-b on the goal]". The third argument is ignored.
  async::Task<std::string> synthesize(MemberRef lead, std::vector<MemberOutcome> findings, std::string,
                                      async::CancellationToken cancel) override {
    {
      std::lock_guard lk(mu_);
      tokens_["synthesis"] = cancel;
      synthesized_ = true;
    }
    if (synthesis == "fail") throw OrchestratorError::worker("synthesis turn produced no text");
    if (synthesis == "hang") {
      async::CancellationToken never;
      co_await never.wait();
    }
    std::string out = lead.name + ":";
    for (const auto& f : findings) out += " [" + f.text + "]";
    co_return out;
  }

  bool cancelled(const std::string& name) {
    std::lock_guard lk(mu_);
    // at() throws for a name whose turn never began, so tests only ask about turns that actually
    // ran.
    return tokens_.at(name).is_cancelled();
  }
  bool synthesized() {
    std::lock_guard lk(mu_);
    return synthesized_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, async::CancellationToken> tokens_;
  bool synthesized_ = false;
};

std::string show(const OrchestrationEvent& e) { return types::to_json_text(orchestration_event_json(e)); }

struct RunLog {
  std::vector<std::string> events;
  // Members' own events, per member id, in order.
  std::map<std::string, std::vector<std::string>> per_member;
};

// The lead is always members.front() and the member cap is 8. With drop_receiver the receiver is
// closed before the run starts, so every send the pattern makes goes to a closed channel.
RunLog run_pattern(std::shared_ptr<ScriptedRunner> runner, std::vector<MemberRef> members, PatternClocks clocks = {},
                bool drop_receiver = false) {
  async::Runtime rt({2, 2});
  MemberRef lead = members.front();
  ExecutivePattern pattern = ExecutivePattern::create(runner, lead, members, 8, clocks);
  auto [tx, rx] = async::make_channel<OrchestrationEvent>(64);
  if (drop_receiver) rx.close();
  RunLog out;
  // rx and out are taken by reference; this works because rt.run blocks until the coroutine has
  // finished.
  rt.run([](ExecutivePattern p, async::Sender<OrchestrationEvent> tx, async::Receiver<OrchestrationEvent>& rx,
            bool drop, RunLog& out) -> async::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The pattern runs as a separate task so that this coroutine can drain events while it runs.
    // The loop ends when recv yields nothing, and join then waits for the pattern to finish.
    auto task = async::spawn_task(ex, ExecutivePattern::run(std::move(p), "the goal", std::move(tx), {}));
    if (!drop) {
      while (auto e = co_await rx.recv()) {
        out.events.push_back(show(*e));
        // Both maps are keyed by the member id's text, so member order is not kept here; only each
        // member's own sequence is kept.
        if (auto* s = std::get_if<MemberStarted>(&*e)) out.per_member[types::uuid_to_string(s->id)].push_back("started");
        if (auto* c = std::get_if<MemberCompleted>(&*e)) {
          out.per_member[types::uuid_to_string(c->id)].push_back(c->ok ? "ok" : "failed");
        }
      }
    }
    co_await task.join();
  }(std::move(pattern), std::move(tx), rx, drop_receiver, out));
  return out;
}

// The first two cases show that the count is checked before the lead: nine members with a
// non-member lead still report too many. A cap of 1 with one member passes, so the cap is
// inclusive.
TEST(ExecutivePattern, ConstructionChecksCountThenLead) {
  auto runner = std::make_shared<ScriptedRunner>();
  std::vector<MemberRef> nine;
  for (uint8_t i = 1; i <= 9; ++i) nine.push_back(member(i, "ok"));
  std::vector<MemberRef> eight(nine.begin(), nine.begin() + 8);
  struct Case {
    MemberRef lead;
    std::vector<MemberRef> members;
    size_t max;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nine[0], nine, 8, "too many members: 9 > max 8"},
      {member(42, "x"), nine, 8, "too many members: 9 > max 8"},
      {member(42, "x"), eight, 8, "lead 00000000-0000-0000-0000-00000000002a is not a member of the team"},
      {nine[0], eight, 8, ""},
      {nine[0], {nine[0]}, 1, ""},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      ExecutivePattern::create(runner, c.lead, c.members, c.max);
    } catch (const PatternConfigError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error);
  }
}

// With three members the 8 events are run_started, three started, three completed and final. There
// is no synthesis_started, which matches synthesized() staying false. Members get 200 ms;
// synthesis gets 600 s.
TEST(ExecutivePattern, AllMembersFailingEndWithoutSynthesis) {
  auto runner = std::make_shared<ScriptedRunner>();
  RunLog r = run_pattern(runner, {member(1, "err"), member(2, "bad"), member(3, "silent")},
                      PatternClocks{std::chrono::milliseconds(200), std::chrono::seconds(600)});
  ASSERT_EQ(r.events.size(), 8u);
  EXPECT_EQ(r.events.front(), R"({"type":"run_started","members":3})");
  EXPECT_EQ(r.events.back(),
            R"({"type":"final","ok":false,"text":"all members failed; nothing to synthesize","failed_members":[")" +
                types::uuid_to_string(pid(1)) + R"(",")" + types::uuid_to_string(pid(2)) + R"(",")" +
                types::uuid_to_string(pid(3)) + R"("]})");
  for (const auto& [id, seq] : r.per_member) EXPECT_EQ(seq, (std::vector<std::string>{"started", "failed"})) << id;
  EXPECT_EQ(r.per_member.size(), 3u);
  EXPECT_FALSE(runner->synthesized());
  // The silent member's turn was stopped by its clock; the others' were not.
  EXPECT_TRUE(runner->cancelled("silent"));
  // "bad" answers at once, so its token stays uncancelled even though its answer counts as a
  // failure.
  EXPECT_FALSE(runner->cancelled("bad"));
}

// In the second case the lead "err" fails its own turn but still leads the synthesis, so the text
// starts with "err:". failed_members lists pid(1) and pid(3) in member order. Each case checks
// that synthesis_started is the last event before final.
TEST(ExecutivePattern, UsableAnswersAreSynthesisedInMemberOrder) {
  struct Case {
    std::vector<MemberRef> members;
    std::string synthesis;
    std::string want_synthesis_started;
    std::string want_final_tail;
  };
  const std::string silent = types::uuid_to_string(pid(3));
  const std::vector<Case> cases = {
      {{member(1, "ok-a"), member(2, "ok-b")}, "join", R"({"type":"synthesis_started","ok_members":2})",
       R"("ok":true,"text":"ok-a: [ok-a on the goal] [ok-b on the goal]","failed_members":[]})"},
      {{member(1, "err"), member(2, "ok-b"), member(3, "silent")}, "join",
       R"({"type":"synthesis_started","ok_members":1})",
       R"("ok":true,"text":"err: [ok-b on the goal]","failed_members":[")" + types::uuid_to_string(pid(1)) + R"(",")" +
           silent + R"("]})"},
      {{member(1, "ok-a")}, "fail", R"({"type":"synthesis_started","ok_members":1})",
       R"("ok":false,"text":"worker failed: synthesis turn produced no text","failed_members":[]})"},
      {{member(1, "ok-a")}, "hang", R"({"type":"synthesis_started","ok_members":1})",
       R"("ok":false,"text":"synthesis timed out after 600s","failed_members":[]})"},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<ScriptedRunner>();
    runner->synthesis = c.synthesis;
    RunLog r = run_pattern(runner, c.members,
                        PatternClocks{std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    ASSERT_GE(r.events.size(), 3u);
    EXPECT_EQ(r.events[r.events.size() - 2], c.want_synthesis_started);
    EXPECT_EQ(r.events.back(), R"({"type":"final",)" + c.want_final_tail);
    if (c.synthesis == "hang") {
      EXPECT_TRUE(runner->cancelled("synthesis"));
    }
  }
}

// No event is received, but synthesis still happens, so failed sends do not end the run.
TEST(ExecutivePattern, AGoneReceiverDoesNotStopTheRun) {
  auto runner = std::make_shared<ScriptedRunner>();
  RunLog r = run_pattern(runner, {member(1, "ok-a"), member(2, "ok-b")}, {}, /*drop_receiver=*/true);
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(runner->synthesized());
}

}  // namespace executive_test
