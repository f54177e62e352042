/*
 * Tests the two HotL gates that build_hotl_gate returns. The enforcer-only gate follows the
 * enforcer's verdict and lets escalations through. The suspending gate persists an escalation,
 * audits it and suspends the call. GateFixture wires one gate per check from a scripted enforcer,
 * SQLite escalation and redaction repositories sharing one test store, and a recording audit sink.
 * Tests change the fixture's fields before calling check or tool_call, because every call builds a
 * new gate from the current values. Outcomes are read from the returned GateDecision, rows in
 * hotl_escalations and hotl_pending, audit entries and captured log lines.
 */
#include "hotl/gates.h"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "hotl/support.h"
#include "storage/repositories/timestamps.h"
#include "types/ids.h"

namespace kestrune::hotl {
namespace gates_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::GateAllow;
using agent::GateDecision;
using agent::GateDeny;
using agent::GateSuspend;
using testing::LogCapture;
using testing::run_async;
using testing::Store;

// Answers every check with one verdict, or throws.
class ScriptedEnforcer final : public HotlEnforcer {
 public:
  // Defaults to escalate, so an untouched fixture takes the escalation path. Resetting it to
  // nullopt makes enforce throw instead, which the gates turn into a fail-closed deny.
  std::optional<EnforcerVerdict> verdict = EnforcerVerdict::escalate("budget exceeded");
  std::string debug() const override { return "ScriptedEnforcer"; }
  // Both arguments are ignored; the answer depends only on the verdict field.
  asio::awaitable<EnforcerVerdict> enforce(std::string, double) override {
    // The thrown error wraps a backend store error, which is why the expected deny reasons end in
    // "policy store: backend: ledger gone".
    if (!verdict) throw EnforcerError(HotlStoreError::backend("ledger gone"));
    co_return *verdict;
  }
};

// Keeps every entry it is given so tests can inspect what was audited; setting fail makes append
// still store the entry but report failure.
class RecordingAuditSink final : public audit::HotlAuditSink {
 public:
  bool fail = false;
  std::string describe() const override { return "RecordingAuditSink"; }
  asio::awaitable<audit::AuditAppendResult> append(audit::AuditEntry entry) override {
    // Appends are serialized by mu; tests read entries without the lock, only after run_async has
    // returned.
    std::lock_guard lk(mu);
    entries.push_back(std::move(entry));
    // The entry is recorded before the outcome is chosen, so a failing sink still shows what the
    // gate tried to append.
    co_return fail ? audit::AuditAppendResult::failure("invalid hmac length") : audit::AuditAppendResult::success();
  }
  std::mutex mu;
  std::vector<audit::AuditEntry> entries;
};

struct GateFixture {
  Store store;
  std::shared_ptr<ScriptedEnforcer> enforcer = std::make_shared<ScriptedEnforcer>();
  std::shared_ptr<storage::SqliteHotlEscalationRepository> escalations =
      std::make_shared<storage::SqliteHotlEscalationRepository>(store.pool());
  std::shared_ptr<storage::SqliteHotlRedactionRepo> redaction =
      std::make_shared<storage::SqliteHotlRedactionRepo>(store.pool());
  std::shared_ptr<RecordingAuditSink> audit = std::make_shared<RecordingAuditSink>();
  // Expiry durations keyed by scope family; a scope whose key has no entry falls back to
  // kDefaultEscalationExpiry.
  ExpiryOverrides overrides;
  // When true, an escalation with no applicable sse redaction policy is denied instead of
  // suspended.
  bool redaction_required = false;
  // Chooses the gate: true builds the suspending gate, false the enforcer-only gate.
  bool suspend_on_escalate = true;

  // Runs one check on a fresh gate and registry; a suspension's waiter is
  // timed out (the registry shut down) so the check's effects can be read.
  template <typename F>
  auto check(F ask) {
    auto body = [&]() -> asio::awaitable<std::pair<GateDecision, std::shared_ptr<DecisionRegistry>>> {
      // A fresh registry per check keeps a waiter parked by one check out of the next.
      auto registry = DecisionRegistry::create(co_await asio::this_coro::executor, escalations);
      auto gate = build_hotl_gate(suspend_on_escalate, enforcer, registry, overrides, redaction, redaction_required,
                                  audit);
      // For a suspension this returns once the escalation is persisted and audited, with its
      // waiter still parked in the registry.
      GateDecision d = co_await ask(*gate);
      // Shutting down before returning hands the registry back still holding any parked waiter;
      // the first suspension test then times that waiter out by id.
      registry->shutdown();
      co_return std::make_pair(std::move(d), registry);
    };
    return run_async(body());
  }
  // Parses the argument text, checks it with a fixed cost of 1.0, and drops the registry.
  GateDecision tool_call(const std::string& scope, const std::string& args) {
    auto json = types::parse_json(args);
    return check([&](agent::HotlGate& g) { return g.check_tool_call(scope, json, 1.0); }).first;
  }
  // A count of zero after a deny shows that nothing was persisted on that path.
  int64_t escalation_rows() { return store.count("SELECT COUNT(*) FROM hotl_escalations"); }
  // applies_to is stored as text and parsed when policies load, so passing text that is not JSON
  // makes loading fail, as the failure cases use.
  void add_redaction(const std::string& scope, const std::string& path, const std::string& applies_to = "[\"sse\"]") {
    store.exec("INSERT INTO hotl_redaction_policies (id, scope, jsonpath, applies_to) VALUES (randomblob(16), '" +
               scope + "', '" + path + "', '" + applies_to + "')");
  }
};

// Returns a marker that matches no expected reason when the decision is not a deny, so assertions
// fail and print something readable.
std::string deny_reason(const GateDecision& d) {
  auto* deny = std::get_if<GateDeny>(&d);
  return deny ? deny->reason : "<not a deny>";
}

TEST(EnforcerGate, FollowsTheEnforcerAndLetsEscalationsThrough) {
  struct Case {
    std::optional<EnforcerVerdict> verdict;
    const char* expected;  // "allow" or the deny reason
    const char* log;
  };
  // Each verdict is paired with its expected outcome and the single log line it must produce; an
  // allow verdict logs nothing that is checked.
  const Case cases[] = {
      {EnforcerVerdict::allow(), "allow", nullptr},
      {EnforcerVerdict::deny("HOTL breach"), "HOTL breach", "WARN kestrune_core::hotl_bridge: HOTL gate denied tool dispatch"},
      {EnforcerVerdict::escalate("look"), "allow",
       "WARN kestrune_core::hotl_bridge: HOTL gate escalation — proceeding with tool dispatch"},
      {std::nullopt, "HOTL enforcer infrastructure error (fail-closed): policy store: backend: ledger gone",
       "ERROR kestrune_core::hotl_bridge: HOTL gate enforcer error — fail-closed deny"},
  };
  for (const auto& c : cases) {
    GateFixture f;
    // Forces the enforcer-only gate, where an escalate verdict must allow the call.
    f.suspend_on_escalate = false;
    f.enforcer->verdict = c.verdict;
    LogCapture logs;
    auto d = f.tool_call("tool_call.write_file", R"({"path":"a"})");
    if (std::string(c.expected) == "allow") {
      EXPECT_TRUE(std::holds_alternative<GateAllow>(d)) << c.expected;
    } else {
      EXPECT_EQ(deny_reason(d), c.expected);
    }
    if (c.log) {
      EXPECT_EQ(logs.matching(c.log).size(), 1u) << c.log;
    }
    // Even for escalate, the enforcer-only gate writes no escalation row and no audit entry.
    EXPECT_EQ(f.escalation_rows(), 0);
    EXPECT_TRUE(f.audit->entries.empty());
  }
}

TEST(SuspendingHotlGate, AnEscalationIsPersistedAuditedAndSuspended) {
  GateFixture f;
  // Both the family key and the exact scope have overrides, so the resulting 2h expiry shows which
  // one wins.
  f.overrides = {{"tool_call", 2h}, {"tool_call.write_file", 1min}, {"llm_call", 5min}};
  LogCapture logs;
  auto [d, registry] = f.check([](agent::HotlGate& g) {
    static const types::Json args = types::parse_json(R"({"path":"a.txt","auth":"Bearer abc.def","to":"a@b.io"})");
    return g.check_tool_call("tool_call.write_file", args, 1.0);
  });
  auto* s = std::get_if<GateSuspend>(&d);
  ASSERT_TRUE(s) << deny_reason(d);
  EXPECT_EQ(s->scope, "tool_call.write_file");
  // No redaction policy: the secret patterns mask the shown copy.
  EXPECT_EQ(types::to_json_text(s->redacted_args),
            R"({"path":"a.txt","auth":"Bearer [redacted-token]","to":"[redacted-email]"})");
  // escalation_id is text; it is parsed back to 16 bytes to build the blob literal, because the
  // tables store ids as blobs.
  Uuid id{};
  ASSERT_TRUE(types::parse_uuid(s->escalation_id, id));
  auto lit = testing::blob_literal(id);

  // The escalation's session is its own id; the request's tool is the scope.
  EXPECT_EQ(f.store.count("SELECT session_id = id AND top_level_scope = 'tool_call.write_file' AND status = 'pending' "
                          "AND parent_id IS NULL FROM hotl_escalations WHERE id = " + lit),
            1);
  // The pending row records the full scope as both its tool and its scope.
  EXPECT_EQ(f.store.text("SELECT tool || ' ' || scope || ' ' || status FROM hotl_pending WHERE escalation_id = " + lit),
            "tool_call.write_file tool_call.write_file pending");
  // The stored arguments equal the redacted copy returned to the caller, so the unredacted
  // arguments are not written to this column.
  EXPECT_EQ(f.store.text("SELECT args_redacted FROM hotl_pending WHERE escalation_id = " + lit),
            types::to_json_text(s->redacted_args));
  // The family override ("tool_call"), not the full scope's.
  auto created = *storage::parse_stored_timestamp(
      f.store.text("SELECT created_at FROM hotl_pending WHERE escalation_id = " + lit));
  auto expires = *storage::parse_stored_timestamp(
      f.store.text("SELECT expires_at FROM hotl_pending WHERE escalation_id = " + lit));
  EXPECT_EQ(expires.since(created), 2h);
  // deadline is a steady_clock point. Subtracting now gives the time left, which must lie within
  // one minute below 2h to allow for the test's own run time.
  auto left = s->deadline - std::chrono::steady_clock::now();
  EXPECT_GT(left, 2h - 1min);
  EXPECT_LE(left, 2h);

  ASSERT_EQ(f.audit->entries.size(), 1u);
  const auto& e = f.audit->entries[0];
  EXPECT_EQ(e.actor, "system");
  EXPECT_EQ(e.action, "hotl.escalation");
  EXPECT_EQ(e.resource, "escalation:" + s->escalation_id);
  EXPECT_EQ(types::to_json_text(e.details), R"({"scope":"tool_call.write_file","redaction_policy_id":null})");
  EXPECT_EQ(e.ts, created) << "the escalation's created_at, not the append time";

  auto lines = logs.matching("HOTL escalate → suspend; awaiting operator decision");
  ASSERT_EQ(lines.size(), 1u);
  // The enforcer's escalate reason is carried into the log line.
  EXPECT_NE(lines[0].find("reason=\"budget exceeded\""), std::string::npos) << lines[0];

  // The waiter is the registry's: shutting it down left it parked.
  EXPECT_EQ(registry->parked(), 1u);
  // Returns true for the parked waiter, confirming it was registered under the escalation's id.
  EXPECT_TRUE(registry->time_out_decision_waiter(id));
}

TEST(SuspendingHotlGate, ExpiryComesFromTheScopeFamilyOrTheDefault) {
  struct Case {
    const char* scope;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      {"tool_call.run_command", 2h},
      {"llm_call", 5min},
      {"llm_call.x", 5min},
      {"other", kDefaultEscalationExpiry},
      {"tool_call", 2h},
  };
  // expiry_key keeps the text before the first dot, so "tool_call.a.b" becomes "tool_call"; a
  // scope without a dot is its own key.
  EXPECT_EQ(expiry_key("tool_call.a.b"), "tool_call");
  EXPECT_EQ(expiry_key("llm_call"), "llm_call");
  for (const auto& c : cases) {
    GateFixture f;
    // The 1min override for "tool_call.run_command" never applies. That scope maps to the key
    // "tool_call" and gets 2h, as the first case expects.
    f.overrides = {{"tool_call", 2h}, {"tool_call.run_command", 1min}, {"llm_call", 5min}};
    auto [d, registry] = f.check([&](agent::HotlGate& g) { return g.check_scope(c.scope, 1.0); });
    auto* s = std::get_if<GateSuspend>(&d);
    ASSERT_TRUE(s) << c.scope;
    // check_scope has no arguments, so the pending row stores JSON null, not SQL NULL.
    EXPECT_EQ(f.store.text("SELECT args_redacted FROM hotl_pending"), "null") << "check_scope has no arguments";
    auto created = *storage::parse_stored_timestamp(f.store.text("SELECT created_at FROM hotl_pending"));
    auto expires = *storage::parse_stored_timestamp(f.store.text("SELECT expires_at FROM hotl_pending"));
    EXPECT_EQ(expires.since(created), c.expected) << c.scope;
  }
}

TEST(SuspendingHotlGate, TheApplicableRedactionPolicyMasksAndIsAudited) {
  GateFixture f;
  f.redaction_required = true;
  // The policy for another scope is skipped. Only the write_file policy applies; it masks
  // $.content and leaves path visible.
  f.add_redaction("tool_call.other", "$.path");
  f.add_redaction("tool_call.write_file", "$.content");
  auto d = f.tool_call("tool_call.write_file", R"({"path":"a.txt","content":"secret"})");
  auto* s = std::get_if<GateSuspend>(&d);
  ASSERT_TRUE(s) << deny_reason(d);
  EXPECT_EQ(types::to_json_text(s->redacted_args), R"({"path":"a.txt","content":"***"})");
  // Renders the blob id as lowercase 8-4-4-4-12 hex text so it compares equal to the id string
  // written into the audit details.
  auto policy_id = f.store.text(
      "SELECT lower(substr(hex(id),1,8) || '-' || substr(hex(id),9,4) || '-' || substr(hex(id),13,4) || '-' || "
      "substr(hex(id),17,4) || '-' || substr(hex(id),21)) FROM hotl_redaction_policies WHERE scope = "
      "'tool_call.write_file'");
  ASSERT_EQ(f.audit->entries.size(), 1u);
  EXPECT_EQ(f.audit->entries[0].details["redaction_policy_id"], policy_id);
}

TEST(SuspendingHotlGate, FailuresOnTheWayDenyAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(GateFixture&)> arrange;
    const char* reason_prefix;
    const char* log;
  };
  const Case cases[] = {
      {"enforcer fails", [](GateFixture& f) { f.enforcer->verdict.reset(); },
       "HOTL enforcer infrastructure error (fail-closed): policy store: backend: ledger gone",
       "HOTL gate enforcer error — fail-closed deny"},
      {"enforcer denies", [](GateFixture& f) { f.enforcer->verdict = EnforcerVerdict::deny("over budget"); },
       "over budget", "HOTL gate denied tool dispatch"},
      {"redaction policies unreadable", [](GateFixture& f) { f.add_redaction("*", "$.a", "not json"); },
       "HOTL redaction policy store error (fail-closed): failed to load redaction policies: database error: ",
       "HOTL redaction policy load failed — fail-closed deny"},
      {"no policy for this scope while one is required",
       [](GateFixture& f) {
         // The other-scope policy does not match. The "*" policy matches every scope but applies
         // only to audit, not sse, so no policy applies.
         f.redaction_required = true;
         f.add_redaction("tool_call.other", "$.a");
         f.add_redaction("*", "$.a", "[\"audit\"]");
       },
       "redaction policy missing",
       "HOTL escalate but redaction_required=true and no matching policy — fail-closed deny"},
      {"rows cannot be written", [](GateFixture& f) { f.store.exec("DROP TABLE hotl_pending"); },
       "HOTL escalation persistence error (fail-closed): database error: ",
       "HOTL escalate persistence failed — fail-closed deny"},
  };
  for (const auto& c : cases) {
    GateFixture f;
    // Arranging happens before tool_call because the gate reads the fixture's fields when it is
    // built.
    c.arrange(f);
    LogCapture logs;
    auto d = f.tool_call("tool_call.write_file", R"({"path":"a"})");
    EXPECT_TRUE(deny_reason(d).starts_with(c.reason_prefix)) << c.name << ": " << deny_reason(d);
    EXPECT_EQ(logs.matching(c.log).size(), 1u) << c.name;
    // Each failure leaves no hotl_escalations row, even when only the hotl_pending table is
    // missing.
    EXPECT_EQ(f.escalation_rows(), 0) << c.name;
    EXPECT_TRUE(f.audit->entries.empty()) << c.name;
  }
}

TEST(SuspendingHotlGate, AFailedAuditAppendStillSuspends) {
  GateFixture f;
  f.audit->fail = true;
  LogCapture logs;
  auto d = f.tool_call("tool_call.write_file", R"({"path":"a"})");
  ASSERT_TRUE(std::holds_alternative<GateSuspend>(d));
  // The escalation row is written even though the audit append reported failure; the append's
  // failure does not undo the suspension.
  EXPECT_EQ(f.escalation_rows(), 1);
  auto lines = logs.matching("HOTL escalation audit append failed — continuing");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("invalid hmac length"), std::string::npos) << lines[0];

  // Without a sink nothing is audited and the call still suspends.
  f.audit = nullptr;
  EXPECT_TRUE(std::holds_alternative<GateSuspend>(f.tool_call("tool_call.write_file", "{}")));
}

TEST(BuildHotlGate, PicksTheGateFromTheSetting) {
  GateFixture f;
  auto registry = DecisionRegistry::create(asio::system_executor(), f.escalations);
  // The debug text prints durations in seconds: the 1min override shows as 60s, and the default
  // expiry as 86400s.
  auto suspending = build_hotl_gate(true, f.enforcer, registry, {{"tool_call", 1min}}, f.redaction, true, nullptr);
  EXPECT_TRUE(suspending->debug().starts_with(
      "SuspendingHotlGate { inner: Arc<dyn HotlEnforcer>, registry: Arc<DecisionRegistry>, default_expiry: 86400s, "
      "expiry_overrides: {\"tool_call\": 60s}, redaction_repo: Arc<dyn HotlRedactionRepo>, redaction_required: true"))
      << suspending->debug();
  auto plain = build_hotl_gate(false, f.enforcer, registry, {}, f.redaction, true, f.audit);
  // The enforcer-only gate's debug text names only the enforcer. None of the registry, redaction
  // or audit arguments passed to the builder appear.
  EXPECT_EQ(plain->debug(), "EnforcerGate { inner: Arc<dyn HotlEnforcer> }");
}

}  // namespace gates_test
}  // namespace kestrune::hotl
