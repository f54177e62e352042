/*
 * Tests SqliteHotlDecisionStore. It writes at most one decision row per escalation, stores ids as
 * 16-byte blobs, reports a second decision as AlreadyDecided and any other database failure as
 * Backend. Also checks that DecisionVerdict's text forms round-trip exactly.
 */
#include "hotl/decision_store.h"

#include <gtest/gtest.h>

#include "hotl/support.h"
#include "types/ids.h"

namespace kestrune::hotl {
namespace decision_store_test {

using testing::blob_literal;
using testing::failure_of;
using testing::run_async;
using testing::Store;

TEST(HotlDecisionStore, RecordsOneDecisionPerEscalation) {
  Store store;
  SqliteHotlDecisionStore decisions(store.pool());
  Uuid escalation = types::random_uuid_bytes();
  Uuid policy = types::random_uuid_bytes();
  auto before = types::Timestamp::now().unix_seconds();
  auto d = run_async(decisions.record_hotl_decision(escalation, DecisionVerdict::Deny, "", policy));
  EXPECT_EQ(d.request_id, escalation);
  EXPECT_EQ(d.verdict, DecisionVerdict::Deny);
  EXPECT_EQ(d.decided_by, "");
  EXPECT_EQ(d.raised_policy_id, policy);
  // The high nibble of byte 6 holds the UUID version, so a value of 4 marks a random id generated
  // for the decision itself.
  EXPECT_EQ(d.id[6] >> 4, 4) << "version-4 UUID";
  EXPECT_NE(d.id, escalation);
  // recorded_at is truncated to whole seconds, hence the comparison in unix seconds.
  EXPECT_EQ(d.recorded_at.subsec_nanos(), 0u);
  EXPECT_GE(d.recorded_at.unix_seconds(), before);

  EXPECT_EQ(store.text("SELECT verdict FROM hotl_decisions"), "deny");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM hotl_decisions WHERE typeof(id) = 'blob' AND length(id) = 16 AND "
                        "typeof(request_id) = 'blob' AND length(request_id) = 16 AND length(raised_policy_id) = 16"),
            1);
  // Matching request_id against the hyphenated text finds nothing, because the column holds the
  // blob form.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM hotl_decisions WHERE request_id = '" + types::uuid_to_string(escalation) +
                        "'"),
            0);

  // A second decision, whatever its verdict, is refused and changes nothing.
  auto again = failure_of<HotlDecisionError>(
      decisions.record_hotl_decision(escalation, DecisionVerdict::Allow, "bob", std::nullopt));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), HotlDecisionError::Kind::AlreadyDecided);
  EXPECT_EQ(again->request_id(), escalation);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM hotl_decisions"), 1);
  // "deny/" shows that the first verdict and its empty decided_by were kept.
  EXPECT_EQ(store.text("SELECT verdict || '/' || decided_by FROM hotl_decisions"), "deny/");

  // Allow without a raised policy.
  Uuid other = types::random_uuid_bytes();
  auto allowed = run_async(decisions.record_hotl_decision(other, DecisionVerdict::Allow, "alice", std::nullopt));
  EXPECT_EQ(allowed.verdict, DecisionVerdict::Allow);
  EXPECT_FALSE(allowed.raised_policy_id);
  // Concatenates the verdict with the NULL test, so "allow1" means allow with no raised policy.
  EXPECT_EQ(store.text("SELECT verdict || (raised_policy_id IS NULL) FROM hotl_decisions WHERE request_id = " +
                       blob_literal(other)),
            "allow1");
}

TEST(HotlDecisionStore, TwoRacingDecisionsLeaveOneRow) {
  Store store;
  auto decisions = std::make_shared<SqliteHotlDecisionStore>(store.pool());
  for (int round = 0; round < 20; ++round) {
    Uuid escalation = types::random_uuid_bytes();
    // Each racer captures escalation and who by value, so the two can run concurrently under
    // testing::race.
    auto decide = [&](DecisionVerdict v, std::string who) {
      return [=] {
        return failure_of<HotlDecisionError>(decisions->record_hotl_decision(escalation, v, who, std::nullopt));
      };
    };
    auto [a, b] = testing::race(decide(DecisionVerdict::Allow, "a"), decide(DecisionVerdict::Deny, "b"));
    // Whichever insert wins, exactly one of the two must fail.
    ASSERT_NE(a.has_value(), b.has_value()) << "round " << round;
    const auto& loser = a ? *a : *b;
    EXPECT_EQ(loser.kind(), HotlDecisionError::Kind::AlreadyDecided);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM hotl_decisions WHERE request_id = " + blob_literal(escalation)), 1);
  }
}

TEST(HotlDecisionStore, OtherFailuresAreBackend) {
  Store store;
  SqliteHotlDecisionStore decisions(store.pool());
  // Dropping the table after the store is constructed turns the insert into a failure other than a
  // duplicate, which must surface as Backend with SQLite's message.
  store.exec("DROP TABLE hotl_decisions");
  auto err = failure_of<HotlDecisionError>(
      decisions.record_hotl_decision(types::random_uuid_bytes(), DecisionVerdict::Allow, "a", std::nullopt));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), HotlDecisionError::Kind::Backend);
  EXPECT_NE(err->message().find("no such table: hotl_decisions"), std::string::npos) << err->message();
}

TEST(DecisionVerdict, TextFormsAreExact) {
  EXPECT_EQ(to_string(DecisionVerdict::Allow), "allow");
  EXPECT_EQ(to_string(DecisionVerdict::Deny), "deny");
  EXPECT_EQ(parse_decision_verdict("allow"), DecisionVerdict::Allow);
  EXPECT_EQ(parse_decision_verdict("deny"), DecisionVerdict::Deny);
  // Parsing is case- and whitespace-sensitive, and timeout is not a decision verdict.
  for (auto bad : {"Allow", "DENY", "", "allow ", "timeout"}) EXPECT_FALSE(parse_decision_verdict(bad)) << bad;
}

}  // namespace decision_store_test
}  // namespace kestrune::hotl
