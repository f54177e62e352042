// The proposal store and the tenant settings reader on a migrated store:
// manifest_json's exact text, uniqueness, decisions (plain and conditioned
// on "pending"), rows planted with the sqlite3 tool, and the settings values.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "repositories/sqlite3_tool.h"
#include "repositories/store_and_lock_probe.h"
#include "skill_author/proposals.h"
#include "storage/repositories/timestamps.h"

namespace kestrune::skill_author {
namespace {

using storage::testing::MigratedStore;
using storage::testing::sqlite3_tool;
using Kind = SkillAuthorError::Kind;

// One runtime serves the whole test binary. It is allocated with new and never deleted, so it is
// never torn down while the process exits.
async::Runtime& test_runtime() {
  static auto* rt = new async::Runtime(async::RuntimeOptions{2, 8});
  return *rt;
}

// Blocks on the shared runtime until the awaitable finishes, then returns its value or rethrows
// its exception.
template <typename T>
T run(boost::asio::awaitable<T> work) {
  return test_runtime().run(std::move(work));
}

// Returns the SkillAuthorError thrown by the awaitable. If nothing is thrown, it records a
// non-fatal failure and returns a placeholder Other error.
template <typename T>
SkillAuthorError failure_of(boost::asio::awaitable<T> work) {
  try {
    run(std::move(work));
  } catch (const SkillAuthorError& e) {
    return e;
  }
  ADD_FAILURE() << "the operation succeeded";
  return SkillAuthorError::other("no failure");
}

// Parses text in the stored timestamp format so it can be compared with what the repository
// returns.
types::Timestamp at(const char* text) { return *storage::parse_stored_timestamp(text); }

// Builds a proposal with a fixed proposer, a manifest made from the given name and version, and
// Pending status by default. The reason and all decision fields are left empty.
SkillProposal proposal(std::string id, std::string name, std::string version,
                       SkillProposalStatus status = SkillProposalStatus::Pending,
                       const char* created = "2026-01-02T03:04:05+00:00") {
  SkillProposal p;
  p.id = std::move(id);
  p.proposed_by = "agent:writer";
  p.manifest = {std::move(name), "desc", std::move(version), "Be brief.", {"read_file"}};
  p.status = status;
  p.created_at = at(created);
  return p;
}

class SkillProposalStoreTest : public ::testing::Test {
 protected:
  MigratedStore db;
  // db is declared before these two members, so its pool exists when both repositories are built
  // on it.
  std::shared_ptr<SkillProposalRepository> store = std::make_shared<SqliteSkillProposalRepository>(db.pool());
  std::shared_ptr<TenantSettingsReader> settings = std::make_shared<SqliteTenantSettingsReader>(db.pool());
};

TEST_F(SkillProposalStoreTest, ManifestJsonIsCompactOrderedAndEscaped) {
  auto p = proposal("p1", "say \"hi\"\nnow", "1.0");
  p.manifest.description = "tab\there \x01 / \xE4\xB8\xAD";
  p.manifest.tool_allowlist = {};
  run(store->insert(p));
  EXPECT_EQ(sqlite3_tool(db.path(), "SELECT manifest_json FROM skill_proposals;"),
            "{\"name\":\"say \\\"hi\\\"\\nnow\",\"description\":\"tab\\there \\u0001 / \xE4\xB8\xAD\","
            "\"version\":\"1.0\",\"system_prompt\":\"Be brief.\",\"tool_allowlist\":[]}");
  auto back = run(store->get("p1"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->manifest, p.manifest);
  EXPECT_EQ(back->created_at, p.created_at);
  EXPECT_FALSE(back->decided_at);
  // Ids are matched exactly, so "P1" does not find "p1".
  EXPECT_FALSE(run(store->get("P1")));
}

TEST_F(SkillProposalStoreTest, NameAndVersionAreUniqueWhateverTheStatus) {
  // The (name, version) pair stays taken even after its first proposal is rejected. Reusing an id
  // also gives DuplicateProposal.
  run(store->insert(proposal("p1", "digest", "1", SkillProposalStatus::Rejected)));
  EXPECT_EQ(failure_of(store->insert(proposal("p2", "digest", "1"))).kind(), Kind::DuplicateProposal);
  EXPECT_EQ(failure_of(store->insert(proposal("p1", "other", "1"))).kind(), Kind::DuplicateProposal);
  run(store->insert(proposal("p3", "digest", "2")));
  // Two rows means neither refused insert left anything behind.
  EXPECT_EQ(run(store->list(std::nullopt)).size(), 2u);
}

TEST_F(SkillProposalStoreTest, ListIsNewestFirstAndFiltersByStatus) {
  run(store->insert(proposal("old", "a", "1", SkillProposalStatus::Installed, "2026-01-01T00:00:00+00:00")));
  run(store->insert(proposal("new", "b", "1", SkillProposalStatus::Pending, "2026-01-03T00:00:00+00:00")));
  // Written by the column default, with "Z".
  sqlite3_tool(db.path(),
               "INSERT INTO skill_proposals (id, proposed_by, name, version, manifest_json, status, created_at) "
               "VALUES ('mid', 'x', 'c', '1', '{\"name\":\"c\",\"description\":\"\",\"version\":\"1\","
               "\"system_prompt\":\"\",\"tool_allowlist\":[],\"extra\":1}', 'pending', '2026-01-02T00:00:00Z');");
  std::vector<std::string> ids;
  for (const auto& p : run(store->list(std::nullopt))) ids.push_back(p.id);
  // The list is sorted newest first. The planted row sorts by its time even though it is written
  // with "Z", and its extra JSON key does not stop it from decoding.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
  // The "Z" form reads back equal to the same instant written with "+00:00".
  EXPECT_EQ(run(store->get("mid"))->created_at, at("2026-01-02T00:00:00+00:00"));
  auto installed = run(store->list(SkillProposalStatus::Installed));
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].id, "old");
}

TEST_F(SkillProposalStoreTest, BadRowsFailTheWholeRead) {
  struct Case {
    const char* manifest;
    const char* status;
    const char* message_start;
  };
  const Case cases[] = {
      {R"({"name":"c","description":"","version":"1","system_prompt":""})", "pending",
       "decode manifest_json: missing field `tool_allowlist`"},
      {R"({"name":"c","name":"d","description":"","version":"1","system_prompt":"","tool_allowlist":[]})",
       "pending", "decode manifest_json: duplicate field `name`"},
      {R"({"name":1,"description":"","version":"1","system_prompt":"","tool_allowlist":[]})", "pending",
       "decode manifest_json: invalid type"},
      {R"({"name":"c","description":"","version":"1","system_prompt":"","tool_allowlist":[]})", "approved",
       nullptr},
  };
  for (const auto& c : cases) {
    MigratedStore fresh;
    SqliteSkillProposalRepository repo(fresh.pool());
    // ignore_check_constraints lets a status through that the table would otherwise refuse. Each
    // case gets a fresh store, so exactly one bad row is present.
    sqlite3_tool(fresh.path(), std::string("PRAGMA ignore_check_constraints=ON; INSERT INTO skill_proposals (id, "
                                           "proposed_by, name, version, manifest_json, status) VALUES ('x', 'y', "
                                           "'c', '1', '") +
                                   c.manifest + "', '" + (c.message_start ? c.status : "Approved") + "');");
    // A single undecodable row fails the whole list with Other; it is not skipped.
    auto error = failure_of(repo.list(std::nullopt));
    EXPECT_EQ(error.kind(), Kind::Other) << c.manifest;
    std::string expected = c.message_start ? c.message_start : "unknown proposal status Approved";
    // Only the start of the message is compared.
    EXPECT_EQ(error.display().substr(0, expected.size()), expected) << error.display();
  }
}

TEST_F(SkillProposalStoreTest, DecideKeepsOrReplacesTheReasonAndStampsTheTime) {
  auto p = proposal("p1", "a", "1");
  p.reason = "first";
  run(store->insert(p));
  auto before = types::Timestamp::now();
  // A missing reason keeps the one stored at insert. The decider and the current time are stamped
  // in, and the time falls between the two now() readings.
  auto kept = run(store->decide("p1", SkillProposalStatus::Rejected, "owner", std::nullopt));
  EXPECT_EQ(kept.status, SkillProposalStatus::Rejected);
  EXPECT_EQ(kept.reason, std::optional<std::string>("first"));
  EXPECT_EQ(kept.decided_by, std::optional<std::string>("owner"));
  ASSERT_TRUE(kept.decided_at);
  EXPECT_GE(*kept.decided_at, before);
  EXPECT_LE(*kept.decided_at, types::Timestamp::now());
  std::string stored = sqlite3_tool(db.path(), "SELECT decided_at FROM skill_proposals;");
  // decided_at is stored with an explicit "+00:00" offset.
  EXPECT_EQ(stored.substr(stored.size() - 6), "+00:00");
  // The store itself decides again whatever the status.
  auto replaced = run(store->decide("p1", SkillProposalStatus::Installed, "root", std::string()));
  EXPECT_EQ(replaced.status, SkillProposalStatus::Installed);
  // An empty string is a given reason, so it replaces "first" instead of keeping it.
  EXPECT_EQ(replaced.reason, std::optional<std::string>(""));
  EXPECT_EQ(failure_of(store->decide("nope", SkillProposalStatus::Rejected, "o", std::nullopt)).kind(),
            Kind::NotFound);
}

TEST_F(SkillProposalStoreTest, DecidePendingMovesOnlyPendingProposals) {
  run(store->insert(proposal("p1", "a", "1")));
  // decide_pending is only allowed to move a proposal out of Pending.
  auto won = run(store->decide_pending("p1", SkillProposalStatus::Installed, "owner", std::nullopt));
  EXPECT_EQ(won.status, SkillProposalStatus::Installed);
  // The second attempt finds the proposal already Installed and gets NotPending.
  EXPECT_EQ(failure_of(store->decide_pending("p1", SkillProposalStatus::Rejected, "x", std::string("late"))).kind(),
            Kind::NotPending);
  auto after = run(store->get("p1"));
  EXPECT_EQ(after->status, SkillProposalStatus::Installed);
  EXPECT_EQ(after->decided_by, std::optional<std::string>("owner"));
  // The late call left the status, the decider and the empty reason as they were.
  EXPECT_FALSE(after->reason);
  // An unknown id is reported as NotFound, not as NotPending.
  EXPECT_EQ(failure_of(store->decide_pending("nope", SkillProposalStatus::Rejected, "x", std::nullopt)).kind(),
            Kind::NotFound);
}

TEST_F(SkillProposalStoreTest, TenantSettingsValues) {
  struct Case {
    const char* settings;  // nullptr: no row
    std::optional<bool> allow;  // nullopt: fails with Other
    std::optional<bool> tier;
  };
  const Case cases[] = {
      {nullptr, false, false},
      {"{}", false, false},
      {R"({"allow_skill_authoring":"true","sandbox_tier":" l3 "})", true, true},
      {R"({"allow_skill_authoring":"TRUE","sandbox_tier":"L2"})", false, false},
      {R"({"allow_skill_authoring":" true","sandbox_tier":"L3x"})", false, false},
      {R"({"allow_skill_authoring":null,"sandbox_tier":""})", false, false},
      {R"({"allow_skill_authoring":true,"sandbox_tier":3})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    MigratedStore fresh;
    SqliteTenantSettingsReader reader(fresh.pool());
    if (c.settings) {
      sqlite3_tool(fresh.path(), std::string("INSERT INTO tenant_settings (tenant_id, settings) VALUES ('t', '") +
                                     c.settings + "');");
    }
    // Each reader call creates a new awaitable. It is moved into run when a value is expected, or
    // into failure_of when an Other error is.
    auto check = [&](std::optional<bool> expected, auto work) {
      if (expected) {
        EXPECT_EQ(run(std::move(work)), *expected) << (c.settings ? c.settings : "no row");
      } else {
        EXPECT_EQ(failure_of(std::move(work)).kind(), Kind::Other) << c.settings;
      }
    };
    check(c.allow, reader.allow_skill_authoring());
    check(c.tier, reader.sandbox_tier());
  }
}

}  // namespace
}  // namespace kestrune::skill_author
