/*
 * Tests SqliteHotlEnforcer. For each call on a scope with a policy, it appends a row to
 * hotl_usage_log and sums count and amount over each policy's window. It then returns allow, deny
 * or escalate. Scopes without a policy leave no ledger row: high-risk ones are escalated and the
 * rest allowed. Failures of the ledger insert, the window query or the policy store deny with a
 * reason ending in " (fail-closed)" and log one line. EnforcerFixture puts the policy store and
 * enforcer on one pool and can rewrite a policy's created_at, which orders the policies of a
 * scope.
 */
#include "hotl/enforcer.h"

#include <gtest/gtest.h>

#include "hotl/support.h"
#include "types/time.h"

namespace kestrune::hotl {
namespace enforcer_test {

using testing::LogCapture;
using testing::run_async;
using testing::Store;
using Kind = EnforcerVerdict::Kind;

struct EnforcerFixture {
  Store store;
  std::shared_ptr<SqliteHotlPolicyStore> policies = std::make_shared<SqliteHotlPolicyStore>(store.pool());
  SqliteHotlEnforcer enforcer{store.pool(), policies};

  // Creates the policy through the store. When created_at is given, it is overwritten in SQL
  // afterwards to fix the order among policies on one scope.
  HotlPolicy add(std::string scope, int32_t window, std::optional<int32_t> max_count, std::optional<double> max_usd,
                 std::optional<std::string> escalate_to = std::nullopt, const char* created_at = nullptr) {
    auto p = run_async(policies->create_hotl_policy(
        CreateHotlPolicyRequest{std::move(scope), window, max_count, std::move(escalate_to), max_usd}));
    if (created_at) {
      store.exec(std::string("UPDATE hotl_policies SET created_at = '") + created_at +
                 "' WHERE id = " + testing::blob_literal(p.id));
    }
    return p;
  }
  EnforcerVerdict enforce(const std::string& scope, double amount = 1.0) {
    return run_async(enforcer.enforce(scope, amount));
  }
  int64_t ledger_rows(const std::string& scope) {
    return store.count("SELECT COUNT(*) FROM hotl_usage_log WHERE scope = '" + scope + "'");
  }
};

TEST(HotlEnforcer, ScopesWithoutPolicyAreAllowedOrEscalatedAndLeaveNoLedgerRow) {
  const std::string escalated_text =
      " — escalating for owner approval (fail-closed default; declare a policy to change this)";
  struct Case {
    const char* scope;
    bool high_risk;
  };
  // Risk is case-sensitive: bash is high risk but Bash is not. The bare execute and git are
  // allowed, while names continuing past them with an underscore are high risk.
  const Case cases[] = {
      {"llm_call", false},
      {"tool_call.read_file", false},
      {"tool_call.execute", false},
      {"tool_call.git", false},
      {"tool_call.Bash", false},
      {"tool_call.bash", true},
      {"tool_call.write_file", true},
      {"tool_call.run_command", true},
      {"tool_call.open_pr", true},
      {"tool_call.execute_python", true},
      {"tool_call.execute_", true},
      {"tool_call.git_fetch", true},
      {"tool_call.git_push", true},
  };
  EnforcerFixture f;
  for (const auto& c : cases) {
    EXPECT_EQ(is_high_risk_scope(c.scope), c.high_risk) << c.scope;
    auto v = f.enforce(c.scope);
    if (c.high_risk) {
      EXPECT_EQ(v, EnforcerVerdict::escalate(std::string("no HotL policy for high-risk scope `") + c.scope + "`" +
                                             escalated_text))
          << c.scope;
    } else {
      EXPECT_EQ(v, EnforcerVerdict::allow()) << c.scope;
    }
  }
  EXPECT_EQ(f.store.count("SELECT COUNT(*) FROM hotl_usage_log"), 0);
}

TEST(HotlEnforcer, CountAndSpendLimitsBreachOnlyWhenExceeded) {
  EnforcerFixture f;
  // A one-hour window with max_count 3: the fourth call counts 4, which is more than 3.
  f.add("tool_call.write_file", 3600, 3, std::nullopt);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(f.enforce("tool_call.write_file"), EnforcerVerdict::allow()) << i;
  EXPECT_EQ(f.enforce("tool_call.write_file"),
            EnforcerVerdict::deny("HOTL breach on scope='tool_call.write_file': count 4 > max_count 3"));
  // A refused occurrence still counts.
  EXPECT_EQ(f.enforce("tool_call.write_file").reason,
            "HOTL breach on scope='tool_call.write_file': count 5 > max_count 3");
  // Each of the five calls, allowed or refused, wrote one ledger row.
  EXPECT_EQ(f.ledger_rows("tool_call.write_file"), 5);

  f.add("llm_call", 3600, std::nullopt, 1.0);
  // 0.5 + 0.5 = 1.0 equals max_usd and holds; the third call reaches 1.5 and breaches.
  EXPECT_EQ(f.enforce("llm_call", 0.5), EnforcerVerdict::allow());
  EXPECT_EQ(f.enforce("llm_call", 0.5), EnforcerVerdict::allow()) << "a sum equal to the limit holds";
  EXPECT_EQ(f.enforce("llm_call", 0.5),
            EnforcerVerdict::deny("HOTL breach on scope='llm_call': cost $1.5000 > max_usd $1.0000"));

  // Both limits on one policy: only the exceeded one is named; both when
  // both are.
  f.add("tool_call.fetch", 3600, 1, 100.0, "owner");
  // Second call: count 2 > 1, but cost 4.0 ≤ 100, so only the count is named. Third call: count 3
  // and cost 2 + 2 + 200 = 204 > 100, so both are named, followed by the escalation target.
  EXPECT_EQ(f.enforce("tool_call.fetch", 2.0), EnforcerVerdict::allow());
  EXPECT_EQ(f.enforce("tool_call.fetch", 2.0),
            EnforcerVerdict::escalate("HOTL breach on scope='tool_call.fetch': count 2 > max_count 1 → escalate to owner"));
  EXPECT_EQ(f.enforce("tool_call.fetch", 200.0).reason,
            "HOTL breach on scope='tool_call.fetch': count 3 > max_count 1; cost $204.0000 > max_usd $100.0000 → "
            "escalate to owner");
}

TEST(HotlEnforcer, FirstDenyWinsElseFirstEscalate) {
  struct Case {
    const char* name;
    std::optional<std::string> older_target;
    std::optional<std::string> newer_target;
    Kind kind;
    const char* winner;  // "older" or "newer"
  };
  // On the second call, the older policy breaches on cost (2.0 > 0.5) and the newer one on count
  // (2 > 1). A deny from either wins over an escalate, and between two of one kind the older
  // policy's reason is reported.
  const Case cases[] = {
      {"escalate then deny", "owner", std::nullopt, Kind::Deny, "newer"},
      {"deny then escalate", std::nullopt, "owner", Kind::Deny, "older"},
      {"escalate then escalate", "alice", "bob", Kind::Escalate, "older"},
      {"deny then deny", std::nullopt, std::nullopt, Kind::Deny, "older"},
  };
  for (const auto& c : cases) {
    EnforcerFixture f;
    // The newer policy is created first: the order is created_at's.
    f.add("tool_call.x", 3600, 1, std::nullopt, c.newer_target, "2025-01-01T00:00:02Z");
    f.add("tool_call.x", 60, std::nullopt, 0.5, c.older_target, "2025-01-01T00:00:01Z");
    // The first call already exceeds max_usd, so only the second call, where both policies breach,
    // is checked.
    f.enforce("tool_call.x");
    auto v = f.enforce("tool_call.x");
    EXPECT_EQ(v.kind, c.kind) << c.name;
    std::string older = "HOTL breach on scope='tool_call.x': cost $2.0000 > max_usd $0.5000";
    std::string newer = "HOTL breach on scope='tool_call.x': count 2 > max_count 1";
    std::string expected = std::string(c.winner) == "older" ? older : newer;
    auto target = std::string(c.winner) == "older" ? c.older_target : c.newer_target;
    if (target) expected += " → escalate to " + *target;
    EXPECT_EQ(v.reason, expected) << c.name;
  }
}

TEST(HotlEnforcer, RowsOutsideAPolicysWindowDoNotCountForIt) {
  EnforcerFixture f;
  auto old = types::format_rfc3339(*types::Timestamp::now().plus(-std::chrono::hours(2)));
  for (int i = 0; i < 5; ++i) {
    f.store.exec("INSERT INTO hotl_usage_log (scope, amount, occurred_at) VALUES ('tool_call.x', 1.0, '" + old + "')");
  }
  // Another scope's rows never count.
  f.store.exec("INSERT INTO hotl_usage_log (scope, amount) VALUES ('tool_call.y', 1.0), ('tool_call.y', 1.0)");
  f.add("tool_call.x", 3600, 2, std::nullopt, std::nullopt, "2025-01-01T00:00:01Z");
  // The hour window holds only this call's row: 1 ≤ 2.
  EXPECT_EQ(f.enforce("tool_call.x"), EnforcerVerdict::allow()) << "the hour holds one row, not six";
  // A day-long window on the same scope counts the old rows as well: 5 + 2.
  f.add("tool_call.x", 86400, 6, std::nullopt, std::nullopt, "2025-01-01T00:00:02Z");
  // The hour policy now counts 2, at its limit, so only the day policy's breach is reported.
  EXPECT_EQ(f.enforce("tool_call.x"),
            EnforcerVerdict::deny("HOTL breach on scope='tool_call.x': count 7 > max_count 6"));
}

TEST(HotlEnforcer, InfrastructureFailuresAreFailClosedDenials) {
  struct Case {
    const char* name;
    const char* sabotage;
    const char* scope;
    const char* reason_prefix;
    const char* log_message;
  };
  // Each sabotage breaks one stage. Dropping the ledger fails the insert. Recreating it without
  // occurred_at lets the insert pass but fails the window sum. A policy row whose id is text, not
  // a blob, fails to decode.
  const Case cases[] = {
      {"ledger table gone", "DROP TABLE hotl_usage_log", "tool_call.read_file", "usage log insert error: ",
       "HOTL usage log insert failed — fail-closed"},
      {"window query fails after the insert",
       "DROP TABLE hotl_usage_log; CREATE TABLE hotl_usage_log (id INTEGER PRIMARY KEY, scope TEXT, amount REAL)",
       "tool_call.read_file", "window sum error: ", "HOTL window SUM failed — fail-closed"},
      {"policy row does not decode",
       "INSERT INTO hotl_policies (id, scope, window_seconds, max_count) VALUES ('not-a-blob', 'tool_call.read_file', "
       "60, 1)",
       "tool_call.read_file", "policy store error: backend: ", "HOTL policy store error — fail-closed"},
  };
  for (const auto& c : cases) {
    EnforcerFixture f;
    f.add("tool_call.read_file", 60, 100, std::nullopt);
    f.store.exec(c.sabotage);
    LogCapture logs;
    auto v = f.enforce(c.scope);
    EXPECT_EQ(v.kind, Kind::Deny) << c.name;
    EXPECT_TRUE(v.reason.starts_with(c.reason_prefix)) << c.name << ": " << v.reason;
    EXPECT_TRUE(v.reason.ends_with(" (fail-closed)")) << v.reason;
    auto lines = logs.matching(c.log_message);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("kestrune_core::hotl_bridge"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("e="), std::string::npos) << lines[0];
    // Scopes without policies are still answered from the policy lookup.
    EXPECT_EQ(f.enforce("llm_call"), EnforcerVerdict::allow()) << c.name;
    EXPECT_EQ(f.enforce("tool_call.git_fetch").kind, Kind::Escalate) << c.name;
  }
}

}  // namespace enforcer_test
}  // namespace kestrune::hotl
