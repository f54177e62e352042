/*
 * Tests how the SQLite repository lists redaction rules. Rows are written straight into
 * hotl_redaction_policies and read back with list_redaction_policies through run_async. Specific
 * scopes come before the "*" wildcard, and rules of one scope sort by the instant their creation
 * time denotes. A row that fails to decode fails the whole call with a Database error naming the
 * column.
 */
#include <gtest/gtest.h>

#include "store_and_races.h"
#include "storage/repositories/hotl_redaction_policies.h"

namespace hotl_redaction_policies_test {

using namespace kestrune;
using namespace kestrune::storage;
using namespace kestrune::storage::testing::races;
using storage::testing::run_async;

namespace {

class HotlRedactionPoliciesTest : public ::testing::Test {
 protected:
  // Adds a rule as the owner would; `extra` names more columns and values.
  Uuid add(const std::string& scope, const std::string& extra_columns = "", const std::string& extra_values = "") {
    // The scope is quoted here, but the extra values are pasted into the SQL as given. Callers
    // therefore quote them themselves and start each with a comma, as in ", created_at".
    auto id = new_uuid();
    store.exec("INSERT INTO hotl_redaction_policies (id, scope, jsonpath" + extra_columns + ") VALUES (" +
               blob_literal(id) + ", '" + scope + "', '$.secret'" + extra_values + ")");
    return id;
  }
  std::vector<RedactionPolicyRecord> list() { return run_async(repo.list_redaction_policies()); }

  Store store;
  SqliteHotlRedactionRepo repo{store.pool()};
};

}  // namespace

TEST_F(HotlRedactionPoliciesTest, AnEmptyTableGivesAnEmptyList) { EXPECT_TRUE(list().empty()); }

// Only the exact scope "*" counts as the wildcard and comes last. Every other scope, whatever its
// bytes, sorts byte-wise ahead of it.
TEST_F(HotlRedactionPoliciesTest, SpecificScopesComeFirstInByteOrderThenTheWildcard) {
  add("tool_call.write_file");
  add("*");
  add("tool_call.apply_patch");
  // Both sort below "*" byte-wise; they are still specific scopes.
  add("!urgent");
  add(")");
  // A scope that merely contains "*" is specific too.
  add("tool_call.*");
  std::vector<std::string> scopes;
  for (const auto& r : list()) scopes.push_back(r.scope);
  EXPECT_EQ(scopes, (std::vector<std::string>{"!urgent", ")", "tool_call.*", "tool_call.apply_patch",
                                              "tool_call.write_file", "*"}));
}

TEST_F(HotlRedactionPoliciesTest, RulesOfOneScopeComeOldestFirstWhateverTheirTimeForm) {
  // Text order would put the blank form first and "Z" after the fraction.
  auto newest = add("*", ", created_at", ", '2025-03-01 09:00:00'");
  auto oldest = add("*", ", created_at", ", '2025-03-01T08:00:00.500+00:00'");
  auto middle = add("*", ", created_at", ", '2025-03-01T08:00:00.750Z'");
  auto specific = add("tool_call.x", ", created_at", ", '2025-03-01T10:00:00Z'");
  std::vector<Uuid> ids;
  for (const auto& r : list()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<Uuid>{specific, oldest, middle, newest}));
}

TEST_F(HotlRedactionPoliciesTest, RowsReadBackWithTheirTargetsAndTimes) {
  auto before = types::Timestamp::now();
  auto defaulted = add("a");
  auto none = add("b", ", applies_to", ", '[]'");
  // The stored applies_to has spaces and a newline around the array, and it still decodes to two
  // strings.
  auto two = add("c", ", applies_to, created_at", ", ' [\"sse\", \"audit\"]\n', '2025-03-01T08:00:00Z'");
  auto after = types::Timestamp::now();

  auto rules = list();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].id, defaulted);
  EXPECT_EQ(rules[0].jsonpath, "$.secret");
  // When no applies_to is given, the column default yields the single target "sse". An explicit
  // empty array yields no targets.
  EXPECT_EQ(rules[0].applies_to, std::vector<std::string>{"sse"});
  // The column default writes whole seconds.
  EXPECT_EQ(rules[0].created_at.subsec_nanos(), 0u);
  EXPECT_GE(rules[0].created_at.unix_seconds(), before.unix_seconds());
  EXPECT_LE(rules[0].created_at.unix_seconds(), after.unix_seconds());
  EXPECT_EQ(rules[1].id, none);
  EXPECT_TRUE(rules[1].applies_to.empty());
  // The "Z" form of the creation time reads back as the same instant as 8:00 with an offset.
  EXPECT_EQ(rules[2], (RedactionPolicyRecord{two, "c", "$.secret", {"sse", "audit"}, at(8, 0, 0)}));
}

TEST_F(HotlRedactionPoliciesTest, ARowThatDoesNotDecodeFailsTheWholeList) {
  add("tool_call.fine");
  struct Case {
    const char* name;
    std::string id;
    std::string applies_to;
    std::string created_at;
    std::string message;
  };
  // Each case inserts one bad row beside the good one. Its message must name the column, or use
  // the decoder's own wording when the value has the wrong shape.
  const Case cases[] = {
      {"bare text target", blob_literal(new_uuid()), "'sse'", "'2025-03-01T08:00:00Z'", "applies_to"},
      {"text after the array", blob_literal(new_uuid()), "'[\"sse\"] x'", "'2025-03-01T08:00:00Z'", "applies_to"},
      {"not a list", blob_literal(new_uuid()), "'{\"sse\":true}'", "'2025-03-01T08:00:00Z'",
       "expected a JSON array of strings"},
      {"a target that is no text", blob_literal(new_uuid()), "'[\"sse\", 1]'", "'2025-03-01T08:00:00Z'",
       "expected a JSON array of strings"},
      {"targets as a blob", blob_literal(new_uuid()), "X'5B5D'", "'2025-03-01T08:00:00Z'", "applies_to"},
      {"id as hyphenated text", "'" + types::new_uuid_v4() + "'", "'[]'", "'2025-03-01T08:00:00Z'",
       "expected a UUID of 16 bytes, found 36 bytes"},
      {"id missing", "NULL", "'[]'", "'2025-03-01T08:00:00Z'", "(id)"},
      {"unreadable time", blob_literal(new_uuid()), "'[]'", "'yesterday'", "created_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.exec("INSERT INTO hotl_redaction_policies (id, scope, jsonpath, applies_to, created_at) VALUES (" + c.id +
               ", 'tool_call.bad', '$.x', " + c.applies_to + ", " + c.created_at + ")");
    auto err = failure_of(repo.list_redaction_policies());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), StorageError::Kind::Database);
    EXPECT_NE(std::string(err->what()).find(c.message), std::string::npos) << err->what();
    // Removing the bad row by its scope leaves a listable table for the next case, as the final
    // count confirms.
    store.exec("DELETE FROM hotl_redaction_policies WHERE scope = 'tool_call.bad'");
  }
  EXPECT_EQ(list().size(), 1u);
}

}  // namespace hotl_redaction_policies_test
