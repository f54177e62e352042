/*
 * Tests ProactiveGate, which decides whether a proactive job fires by asking a checker for a
 * reason and then spending one unit of a daily budget ledger. It also tests deliver_to_sinks,
 * which sends a run notification to the push sinks chosen by name. decide() runs the gate at
 * 23:59:59 on 2024-05-01 and captures debug logs filtered to the runner's log target. It returns
 * either the fire reason or the ProactiveGateError text. Fakes from runner_fakes.h script the
 * checker, ledger, audit appender and sinks.
 */
#include "scheduler/proactive.h"

#include <gtest/gtest.h>

#include "agent_loop/support.h"
#include "runner_fakes.h"
#include "store_fixture.h"

namespace kestrune::scheduler {
namespace {

using agent::testing::LogCapture;
using namespace testing;
using types::Json;

// Every gate test uses this job, so the checker records its prompt and id as "is the disk
// full?|disk-watch".
ScheduledJob proactive_job() { return make_job("disk-watch", Trigger::Proactive{"is the disk full?", 300}); }

struct GateRun {
  std::optional<std::string> reason;
  std::string failure;
  std::vector<std::string> lines;
};

// A caught ProactiveGateError leaves reason empty and fills failure, while a plain skip leaves
// both empty. Only lines naming the runner log target are kept, so line counts ignore other
// components' logs.
GateRun decide(const ProactiveGate& gate, std::optional<Json> payload = std::nullopt) {
  LogCapture logs("debug");
  GateRun out;
  try {
    out.reason = run(gate.decide(proactive_job(), payload, at(2024, 5, 1, 23, 59, 59))).fire_reason;
  } catch (const ProactiveGateError& e) {
    out.failure = e.display();
  }
  for (const auto& l : logs.lines()) {
    if (l.find("kestrune_scheduler::runner") != std::string::npos) out.lines.push_back(l);
  }
  return out;
}

// Every skip path here returns no reason and writes no audit entry. A missing checker logs at
// DEBUG with the job id, and a checker error logs at WARN with the error text. A reason with no
// ledger logs that no budget ledger is installed, and a checker with no reason skips without
// logging.
TEST(ProactiveGate, SkipsWithoutACheckerOrAReasonOrALedger) {
  auto audit = std::make_shared<RecordingAppender>();
  auto no_checker = decide(ProactiveGate{nullptr, nullptr, audit});
  EXPECT_EQ(no_checker.reason, std::nullopt);
  ASSERT_EQ(no_checker.lines.size(), 1u);
  EXPECT_NE(no_checker.lines[0].find("DEBUG"), std::string::npos) << no_checker.lines[0];
  EXPECT_NE(no_checker.lines[0].find("proactive job has no checker installed; skipping"), std::string::npos);
  EXPECT_NE(no_checker.lines[0].find("disk-watch"), std::string::npos);

  auto quiet = std::make_shared<FakeChecker>(FakeChecker::Mode::NoReason);
  auto no_reason = decide(ProactiveGate{quiet, std::make_shared<FakeLedger>(FakeLedger::Mode::Admit), audit});
  EXPECT_EQ(no_reason.reason, std::nullopt);
  EXPECT_TRUE(no_reason.lines.empty());
  EXPECT_EQ(quiet->prompts, std::vector<std::string>{"is the disk full?|disk-watch"});

  auto failing = decide(ProactiveGate{std::make_shared<FakeChecker>(FakeChecker::Mode::Fail), nullptr, audit});
  EXPECT_EQ(failing.reason, std::nullopt);
  ASSERT_EQ(failing.lines.size(), 1u);
  EXPECT_NE(failing.lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(failing.lines[0].find("proactive checker errored; skipping tick"), std::string::npos);
  EXPECT_NE(failing.lines[0].find("checker backend: model offline"), std::string::npos);

  auto no_ledger = decide(ProactiveGate{std::make_shared<FakeChecker>(FakeChecker::Mode::Reason), nullptr, audit});
  EXPECT_EQ(no_ledger.reason, std::nullopt);
  ASSERT_EQ(no_ledger.lines.size(), 1u);
  EXPECT_NE(no_ledger.lines[0].find("proactive checker said fire but no budget ledger installed; skipping"),
            std::string::npos);
  EXPECT_TRUE(audit->entries().empty());
}

// An admitting ledger is charged once, for principal "owner" on the decision's date, and the
// checker's reason is returned. A refusal gives neither a reason nor a failure, but appends a
// scheduler.proactive_denied entry. That entry carries the reason and, for a non-null payload, the
// payload under "trigger"; a JSON null payload is left out.
TEST(ProactiveGate, TheLedgerAdmitsRefusesOrFails) {
  auto checker = std::make_shared<FakeChecker>(FakeChecker::Mode::Reason);
  auto audit = std::make_shared<RecordingAppender>();

  auto admit = std::make_shared<FakeLedger>(FakeLedger::Mode::Admit);
  EXPECT_EQ(decide(ProactiveGate{checker, admit, audit}).reason, "disk 95% full");
  ASSERT_EQ(admit->calls.size(), 1u);
  EXPECT_EQ(admit->calls[0].first, "owner");
  EXPECT_EQ(admit->calls[0].second, std::chrono::year_month_day(std::chrono::year(2024), std::chrono::May,
                                                                std::chrono::day(1)));
  EXPECT_TRUE(audit->entries().empty());

  auto refuse = std::make_shared<FakeLedger>(FakeLedger::Mode::Refuse);
  auto refused = decide(ProactiveGate{checker, refuse, audit}, Json::object({{"source", "file_watch"}}));
  EXPECT_EQ(refused.reason, std::nullopt);
  EXPECT_EQ(refused.failure, "");
  auto null_payload = decide(ProactiveGate{checker, refuse, audit}, Json(nullptr));
  EXPECT_EQ(null_payload.reason, std::nullopt);
  auto entries = audit->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tenant_id, "ten_local_owner");
  EXPECT_EQ(entries[0].actor, "scheduler:disk-watch");
  EXPECT_EQ(entries[0].action, "scheduler.proactive_denied");
  EXPECT_EQ(entries[0].resource, "job:disk-watch");
  EXPECT_EQ(types::to_json_text(entries[0].details),
            R"({"outcome":"budget_exhausted","proactive_reason":"disk 95% full","trigger":{"source":"file_watch"}})");
  EXPECT_EQ(types::to_json_text(entries[1].details),
            R"({"outcome":"budget_exhausted","proactive_reason":"disk 95% full"})");

  // From here every append throws, so a refusal cannot be recorded and the gate fails with the
  // appender's message instead of skipping.
  audit->fail_with("db: disk full");
  EXPECT_EQ(decide(ProactiveGate{checker, refuse, audit}).failure, "db: disk full");

  auto broken = std::make_shared<FakeLedger>(FakeLedger::Mode::Fail);
  // A throwing ledger surfaces as a gate failure with its text prefixed "ledger backend: ".
  EXPECT_EQ(decide(ProactiveGate{checker, broken, audit}).failure, "ledger backend: budget table locked");
}

// Names are matched exactly, so "Inbox:owner" gets nothing. A sink listed twice receives one
// delivery, and listed names with no installed sink are ignored. A failing sink is logged once
// with its name and error, and the other listed sinks still receive the notice.
TEST(PushSinks, DeliverOnceToEachListedSinkAndLogFailures) {
  auto inbox = std::make_shared<FakeSink>("inbox:owner");
  auto unlisted = std::make_shared<FakeSink>("slack:team");
  auto upper = std::make_shared<FakeSink>("Inbox:owner");
  auto broken = std::make_shared<FakeSink>("feishu:chat-x", true);
  auto after = std::make_shared<FakeSink>("email:me");
  std::vector<std::shared_ptr<PushSink>> sinks{broken, inbox, unlisted, upper, after};
  RunNotification note{"job", 7, "succeeded", at(2024, 5, 1), std::string("ok"), std::nullopt, std::nullopt, false};
  LogCapture logs("debug");
  run(deliver_to_sinks(sinks, {"feishu:chat-x", "inbox:owner", "inbox:owner", "email:me", "nobody"}, note));
  EXPECT_EQ(broken->received.size(), 1u);
  EXPECT_EQ(inbox->received, std::vector<RunNotification>{note});
  EXPECT_TRUE(unlisted->received.empty());
  EXPECT_TRUE(upper->received.empty());
  EXPECT_EQ(after->received.size(), 1u);
  std::vector<std::string> warnings;
  for (const auto& l : logs.lines()) {
    if (l.find("push sink delivery failed") != std::string::npos) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("feishu:chat-x"), std::string::npos);
  EXPECT_NE(warnings[0].find("delivery failed: connection reset"), std::string::npos);

  // No sinks listed, or none installed: nothing happens.
  run(deliver_to_sinks(sinks, {}, note));
  run(deliver_to_sinks({}, {"inbox:owner"}, note));
  // inbox still holds only the notice from the first call, so neither empty case delivered
  // anything.
  EXPECT_EQ(inbox->received.size(), 1u);
}

}  // namespace
}  // namespace kestrune::scheduler
