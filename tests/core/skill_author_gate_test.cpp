// The skill-author gate against a fake enforcer (each verdict and a store
// failure) and against the SQLite enforcer with a count policy.
#include "core/skill_author_gate.h"

#include <gtest/gtest.h>

#include <mutex>

#include "hotl/policy_store.h"
#include "scheduler/store_fixture.h"

namespace kestrune::core {
namespace {

using scheduler::testing::MigratedStore;
using scheduler::testing::run;

// Records each scope and amount it is asked about, then throws an EnforcerError built from failure
// when one is set, else returns verdict. Tests must set verdict whenever failure is empty.
class FakeEnforcer final : public hotl::HotlEnforcer {
 public:
  std::optional<hotl::EnforcerVerdict> verdict;
  std::optional<hotl::HotlStoreError> failure;
  std::vector<std::pair<std::string, double>> calls;

  std::string debug() const override { return "FakeEnforcer"; }
  boost::asio::awaitable<hotl::EnforcerVerdict> enforce(std::string scope, double amount) override {
    calls.emplace_back(std::move(scope), amount);
    if (failure) throw hotl::EnforcerError(*failure);
    co_return *verdict;
  }
};

// The refusal text, or nothing when the scope may proceed.
std::optional<std::string> check(api::SkillAuthorGate& gate, std::string scope) {
  try {
    run(gate.check(std::move(scope)));
  } catch (const api::SkillAuthorRefusal& e) {
    return e.what();
  }
  return std::nullopt;
}

// Allow yields no refusal, escalate and deny pass their text through verbatim, and a store failure
// gets the "hotl infra: " prefix.
TEST(SkillAuthorGate, MapsEachVerdictAndPassesTheScopeUnchanged) {
  auto enforcer = std::make_shared<FakeEnforcer>();
  EnforcerSkillAuthorGate gate(enforcer);
  const std::string escalation = "HOTL breach on scope='skill.x': count 2 > max_count 1 \u2192 escalate to ops";
  struct Case {
    std::optional<hotl::EnforcerVerdict> verdict;
    std::optional<hotl::HotlStoreError> failure;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {hotl::EnforcerVerdict::allow(), std::nullopt, std::nullopt},
      {hotl::EnforcerVerdict::escalate(escalation), std::nullopt, escalation},
      {hotl::EnforcerVerdict::deny("too many (fail-closed)"), std::nullopt, "too many (fail-closed)"},
      {std::nullopt, hotl::HotlStoreError::backend("disk I/O error"),
       "hotl infra: policy store: backend: disk I/O error"},
  };
  for (const auto& c : cases) {
    enforcer->verdict = c.verdict;
    enforcer->failure = c.failure;
    // The scope keeps its surrounding spaces: the gate neither trims nor checks it.
    EXPECT_EQ(check(gate, " skill.x "), c.refusal);
  }
  // Failure is still set from the last case, so even an empty scope reaches the enforcer and
  // fails.
  EXPECT_EQ(check(gate, ""), std::optional<std::string>("hotl infra: policy store: backend: disk I/O error"));
  // Five calls in all, and each check asks for an amount of exactly 1.0.
  ASSERT_EQ(enforcer->calls.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(enforcer->calls[i], std::make_pair(std::string(" skill.x "), 1.0));
  EXPECT_EQ(enforcer->calls[4], std::make_pair(std::string(), 1.0));
}

TEST(SkillAuthorGate, EachCheckCountsInTheEnforcersWindow) {
  MigratedStore store;
  auto policies = std::make_shared<hotl::SqliteHotlPolicyStore>(store.pool());
  hotl::CreateHotlPolicyRequest policy;
  policy.scope = "skill_author.approve";
  // At most one use per hour: the first check counts 1 and passes, and the second counts 2 > 1 and
  // is refused.
  policy.window_seconds = 3600;
  policy.max_count = 1;
  run(policies->create_hotl_policy(policy));
  EnforcerSkillAuthorGate gate(std::make_shared<hotl::SqliteHotlEnforcer>(store.pool(), policies));
  EXPECT_EQ(check(gate, "skill_author.approve"), std::nullopt);
  EXPECT_EQ(check(gate, "skill_author.approve"),
            std::optional<std::string>("HOTL breach on scope='skill_author.approve': count 2 > max_count 1"));
  EXPECT_EQ(check(gate, "skill_author.other"), std::nullopt);  // no policy: nothing counted
  // Both checks on the policed scope were logged, the refused one too; the unpoliced scope added
  // no row.
  EXPECT_EQ(store.count("SELECT count(*) FROM hotl_usage_log"), 2);
}

}  // namespace
}  // namespace kestrune::core
