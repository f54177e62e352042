/*
 * Tests SqliteHotlPolicyStore against a test SQLite store: validation of create requests, the
 * create, list, get, update and delete cycle, rows that fail to decode, and the JSON form of a
 * policy. request builds a CreateHotlPolicyRequest from positional arguments. Its parameter order
 * puts max_usd before escalate_to, while the struct puts escalate_to first. Results come back
 * through run_async or failure_of, and the raw table is checked with Store queries.
 */
#include "hotl/policy_store.h"

#include <gtest/gtest.h>

#include "hotl/support.h"
#include "types/ids.h"

namespace kestrune::hotl {
namespace policy_store_test {

using testing::failure_of;
using testing::run_async;
using testing::Store;

CreateHotlPolicyRequest request(std::string scope, int32_t window, std::optional<int32_t> max_count,
                                std::optional<double> max_usd = std::nullopt,
                                std::optional<std::string> escalate_to = std::nullopt) {
  // The fields are passed in the struct's order, which differs from the parameter order.
  return CreateHotlPolicyRequest{std::move(scope), window, max_count, std::move(escalate_to), max_usd};
}

TEST(HotlPolicyValidation, FirstFailingCheckNamesItsRuleAndNothingIsStored) {
  struct Case {
    const char* name;
    CreateHotlPolicyRequest req;
    const char* message;  // nullptr: accepted
  };
  // The checks run in a fixed order: window, then presence of a limit, then max_count, then
  // max_usd. The first case shows a zero window reported ahead of the missing limits.
  const Case cases[] = {
      {"window 0 and no limits: the window wins", request("s", 0, std::nullopt), "window_seconds must be > 0"},
      {"negative window", request("s", -5, 1), "window_seconds must be > 0"},
      {"no limits", request("s", 60, std::nullopt), "at least one of max_count or max_usd must be set"},
      {"max_count 0", request("s", 60, 0), "max_count must be > 0"},
      {"negative max_count beside a valid max_usd", request("s", 60, -1, 2.0), "max_count must be > 0"},
      {"negative max_usd", request("s", 60, std::nullopt, -0.5), "max_usd must be >= 0"},
      {"max_usd 0 alone", request("s", 60, std::nullopt, 0.0), nullptr},
      {"both limits", request("s", 1, 3, 1.5, "owner"), nullptr},
      {"empty scope and target", request("", 60, 1, std::nullopt, ""), nullptr},
  };
  Store store;
  SqliteHotlPolicyStore policies(store.pool());
  for (const auto& c : cases) {
    auto err = failure_of<HotlStoreError>(policies.create_hotl_policy(c.req));
    if (!c.message) {
      EXPECT_FALSE(err) << c.name << ": " << err->what();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->kind(), HotlStoreError::Kind::InvalidArgument) << c.name;
    EXPECT_EQ(err->message(), c.message) << c.name;
    EXPECT_EQ(std::string(err->what()), std::string("invalid argument: ") + c.message) << c.name;
  }
  // Only the three accepted cases stored a row; each rejected create left the table unchanged.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM hotl_policies"), 3);
}

TEST(HotlPolicyStore, CreatesListsReplacesAndDeletesByBlobId) {
  Store store;
  SqliteHotlPolicyStore policies(store.pool());
  auto a = run_async(policies.create_hotl_policy(request("tool_call.write_file", 60, 3, std::nullopt, "owner")));
  auto b = run_async(policies.create_hotl_policy(request("tool_call.write_file", 3600, std::nullopt, 1.25)));
  auto c = run_async(policies.create_hotl_policy(request("llm_call", 60, 10)));
  EXPECT_EQ(a.scope, "tool_call.write_file");
  EXPECT_EQ(a.max_count, 3);
  EXPECT_EQ(a.escalate_to, "owner");
  EXPECT_EQ(b.max_usd, 1.25);
  EXPECT_FALSE(b.max_count);
  // The high nibble of byte 6 holds the UUID version.
  EXPECT_EQ(a.id[6] >> 4, 4) << "version-4 UUID";

  // Stored as 16 raw bytes; the text form of the id finds nothing.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM hotl_policies WHERE typeof(id) = 'blob' AND length(id) = 16"), 3);
  // A blob never equals text in SQLite, so querying by the id's string form finds no row.
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM hotl_policies WHERE id = '" + types::uuid_to_string(a.id) + "'"), 0);

  // Oldest first by created_at, whatever the insertion order.
  store.exec("UPDATE hotl_policies SET created_at = '2025-01-01T00:00:02Z' WHERE id = " + testing::blob_literal(a.id));
  store.exec("UPDATE hotl_policies SET created_at = '2025-01-01T00:00:01Z' WHERE id = " + testing::blob_literal(b.id));
  store.exec("UPDATE hotl_policies SET created_at = '2025-01-01T00:00:03Z' WHERE id = " + testing::blob_literal(c.id));
  EXPECT_EQ(run_async(policies.list_hotl_policies(std::nullopt)), (std::vector<HotlPolicy>{b, a, c}));
  EXPECT_EQ(run_async(policies.policies_for_scope("tool_call.write_file")), (std::vector<HotlPolicy>{b, a}));
  // Exact match only: no prefix, no case folding; the empty scope is a scope.
  EXPECT_TRUE(run_async(policies.list_hotl_policies("tool_call")).empty());
  EXPECT_TRUE(run_async(policies.list_hotl_policies("LLM_CALL")).empty());
  EXPECT_TRUE(run_async(policies.list_hotl_policies("")).empty());

  // Replacement sets all five fields (a dropped target becomes NULL) and
  // keeps created_at, hence the place in the list.
  auto replaced = run_async(policies.update_hotl_policy(a.id, request("tool_call.write_file", 120, 7)));
  EXPECT_EQ(replaced, (HotlPolicy{a.id, "tool_call.write_file", 120, 7, std::nullopt, std::nullopt}));
  // Store::text renders SQL NULL as the text "NULL".
  EXPECT_EQ(store.text("SELECT escalate_to FROM hotl_policies WHERE id = " + testing::blob_literal(a.id)), "NULL");
  EXPECT_EQ(store.text("SELECT created_at FROM hotl_policies WHERE id = " + testing::blob_literal(a.id)),
            "2025-01-01T00:00:02Z");
  EXPECT_EQ(run_async(policies.list_hotl_policies("tool_call.write_file")), (std::vector<HotlPolicy>{b, replaced}));

  EXPECT_EQ(run_async(policies.get_hotl_policy(a.id)), replaced);
  // An unknown id yields an empty result, not an error.
  EXPECT_FALSE(run_async(policies.get_hotl_policy(types::random_uuid_bytes())));

  run_async(policies.delete_hotl_policy(b.id));
  // Deleting the same id a second time fails with NotFound, and the message names the id.
  auto again = failure_of<HotlStoreError>(policies.delete_hotl_policy(b.id));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), HotlStoreError::Kind::NotFound);
  EXPECT_EQ(std::string(again->what()), "policy not found: " + types::uuid_to_string(b.id));
  EXPECT_EQ(run_async(policies.list_hotl_policies(std::nullopt)), (std::vector<HotlPolicy>{replaced, c}));
}

TEST(HotlPolicyStore, UpdateValidatesBeforeLookingTheIdUp) {
  Store store;
  SqliteHotlPolicyStore policies(store.pool());
  Uuid unknown = types::random_uuid_bytes();
  // The id is unknown, yet the invalid window is reported first.
  auto invalid = failure_of<HotlStoreError>(policies.update_hotl_policy(unknown, request("s", 0, 1)));
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->kind(), HotlStoreError::Kind::InvalidArgument);
  auto missing = failure_of<HotlStoreError>(policies.update_hotl_policy(unknown, request("s", 60, 1)));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), HotlStoreError::Kind::NotFound);
  EXPECT_EQ(missing->id(), unknown);
  // The NotFound error's debug form carries the id's text form.
  EXPECT_EQ(missing->debug(), "NotFound(" + types::uuid_to_string(unknown) + ")");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM hotl_policies"), 0);
}

TEST(HotlPolicyStore, RowsThatDoNotDecodeFailTheWholeListAsBackend) {
  // Each row breaks decoding in its own way: an id stored as text instead of 16 bytes, or a window
  // that does not fit in an int32_t.
  const char* rows[] = {
      // A UUID written as its 36-character text.
      "INSERT INTO hotl_policies (id, scope, window_seconds, max_count) "
      "VALUES ('6f1c2d3e-0000-4000-8000-000000000001', 's', 60, 1)",
      // A window beyond the 32-bit range.
      "INSERT INTO hotl_policies (id, scope, window_seconds, max_count) "
      "VALUES (randomblob(16), 's', 4294967296, 1)",
  };
  for (const char* row : rows) {
    Store store;
    SqliteHotlPolicyStore policies(store.pool());
    run_async(policies.create_hotl_policy(request("s", 60, 1)));
    store.exec(row);
    // Both the unfiltered listing and the "s" filter reach the bad row, and the whole call fails
    // even though the other row is valid.
    for (auto scope : {std::optional<std::string>(), std::optional<std::string>("s")}) {
      auto err = failure_of<HotlStoreError>(policies.list_hotl_policies(scope));
      ASSERT_TRUE(err) << row;
      EXPECT_EQ(err->kind(), HotlStoreError::Kind::Backend) << row;
      EXPECT_TRUE(std::string(err->what()).starts_with("backend: ")) << err->what();
    }
    // Another scope does not reach the row.
    EXPECT_TRUE(run_async(policies.list_hotl_policies("other")).empty());
  }
}

TEST(HotlPolicyStore, JsonFormHasSixKeysInOrderWithNulls) {
  HotlPolicy p{types::random_uuid_bytes(), "llm_call", 60, std::nullopt, 0.0, std::nullopt};
  auto text = types::to_json_text(hotl_policy_to_json(p));
  // Keys come in a fixed order, absent values are written as null, and a zero max_usd is written
  // as 0.0, not 0.
  EXPECT_EQ(text, "{\"id\":\"" + types::uuid_to_string(p.id) +
                      "\",\"scope\":\"llm_call\",\"window_seconds\":60,\"max_count\":null,\"max_usd\":0.0,"
                      "\"escalate_to\":null}");
  p.max_count = 5;
  p.max_usd = 1.5;
  p.escalate_to = "owner";
  auto json = hotl_policy_to_json(p);
  EXPECT_EQ(json["max_count"], 5);
  EXPECT_EQ(json["max_usd"], 1.5);
  EXPECT_EQ(json["escalate_to"], "owner");
}

}  // namespace policy_store_test
}  // namespace kestrune::hotl
