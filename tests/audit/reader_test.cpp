/*
 * Tests the audit chain's verifier, the windowed reader and the bare chain walk against a SQLite
 * store built by the chain fixture. Each test fills a fresh AuditStore with numbered entries, may
 * damage it through the sqlite3 command-line tool, and then checks the ChainVerification, the
 * failure text or the ids a list returns. An intact chain verifies as true with its row count, and
 * a broken one as false with the id of the first bad row. A row that cannot be read or decoded
 * instead fails with text beginning "audit backend:", both when verifying and when listing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit/audit_reader.h"
#include "audit/chain_fixture.h"

namespace kestrune::audit {
namespace {

using namespace testing;
using types::Json;

// Keeps the ids in the order the reader returned them, so one vector comparison checks both
// membership and order.
std::vector<int64_t> ids_of(const std::vector<AuditEntryView>& views) {
  std::vector<int64_t> ids;
  for (const auto& v : views) ids.push_back(v.id);
  return ids;
}

TEST(AuditVerifier, AnIntactChainVerifiesAndAnEmptyOneToo) {
  AuditStore s;
  // An empty table counts as intact, with zero rows checked.
  EXPECT_EQ(s.verify(), (ChainVerification{true, 0u, std::nullopt}));
  s.append_numbered(5);
  EXPECT_EQ(s.verify(), (ChainVerification{true, 5u, std::nullopt}));
}

// Each change is made with the sqlite3 tool on a fresh five-row chain.
TEST(AuditVerifier, FindsEachTamperingAtItsRow) {
  // Each case pairs an edit with the first row id the verifier must report.
  struct Case {
    const char* name;
    std::string sql;
    int64_t broken_at;
  };
  // Deleting row 3 breaks at 4, because row 4 still links to the missing row's hmac; deleting row
  // 1 breaks at 2, which no longer follows genesis. The swap selects t.id = 5 - id, so row 2 takes
  // row 3's columns (5 - 2 = 3) and row 3 takes row 2's; row 2 then links to the wrong
  // predecessor.
  const Case cases[] = {
      {"actor edited", "UPDATE audit_log SET actor = 'mallory' WHERE id = 3", 3},
      {"details edited", "UPDATE audit_log SET details = json_object('n', 33) WHERE id = 3", 3},
      {"ts edited", "UPDATE audit_log SET ts = '2026-03-01T09:15:03.500+00:00' WHERE id = 3", 3},
      {"resource removed", "UPDATE audit_log SET resource = NULL WHERE id = 3", 3},
      {"middle row deleted", "DELETE FROM audit_log WHERE id = 3", 4},
      {"first row deleted", "DELETE FROM audit_log WHERE id = 1", 2},
      {"last row's hmac replaced", "UPDATE audit_log SET hmac = randomblob(32) WHERE id = 5", 5},
      {"rows 2 and 3 swapped",
       "CREATE TEMP TABLE t AS SELECT * FROM audit_log WHERE id IN (2, 3);"
       "UPDATE audit_log SET (ts, actor, action, resource, details, prev_hmac, hmac) = "
       "(SELECT ts, actor, action, resource, details, prev_hmac, hmac FROM t WHERE t.id = 5 - audit_log.id) "
       "WHERE id IN (2, 3)",
       2},
  };
  // A fresh store per case keeps one edit from leaking into the next.
  for (const auto& c : cases) {
    AuditStore s;
    s.append_numbered(5);
    sqlite3_cli(s.path(), c.sql);
    EXPECT_EQ(s.verify(), (ChainVerification{false, std::nullopt, c.broken_at})) << c.name;
  }
}

TEST(AuditVerifier, AnotherKeyBreaksAtTheFirstRow) {
  AuditStore s;
  s.append_numbered(3);
  // A second sink on the same pool with another key recomputes a different hmac for row 1, so
  // verification fails at the first row even though every stored link matches.
  SqliteAuditBridge other(std::make_shared<SqliteAuditSink>("another key", s.store().pool(), false));
  EXPECT_EQ(run_async(other.verify_audit_chain()), (ChainVerification{false, std::nullopt, 1}));
}

// A row that cannot be read or decoded is a failure of the verifier, not a
// broken chain, wherever it stands; listing it fails the same way.
TEST(AuditVerifier, UnreadableRowsAreBackendErrors) {
  struct Case {
    const char* name;
    std::string sql;
    std::string prefix;
  };
  // Prefixes are matched with starts_with because the text after them comes from the decoder or
  // the database. The last case expects the decode error, not row 1, since all rows are decoded
  // before the chain is walked.
  const Case cases[] = {
      {"details not JSON", "UPDATE audit_log SET details = 'not json' WHERE id = 4",
       "audit backend: canonical encoding failed: details decode: "},
      {"details NULL", "UPDATE audit_log SET details = NULL WHERE id = 4", "audit backend: db: "},
      {"prev_hmac NULL", "UPDATE audit_log SET prev_hmac = NULL WHERE id = 4", "audit backend: db: "},
      {"ts not a time", "UPDATE audit_log SET ts = 'yesterday' WHERE id = 4", "audit backend: db: "},
      {"prev_hmac 31 bytes", "UPDATE audit_log SET prev_hmac = substr(prev_hmac, 2) WHERE id = 4",
       "audit backend: invalid hmac length"},
      // Before the damaged row, the chain is also broken: decoding comes first.
      {"broken early, unreadable late",
       "UPDATE audit_log SET actor = 'mallory' WHERE id = 1; UPDATE audit_log SET details = 'x' WHERE id = 5",
       "audit backend: canonical encoding failed: details decode: "},
  };
  for (const auto& c : cases) {
    AuditStore s;
    s.append_numbered(5);
    sqlite3_cli(s.path(), c.sql);
    // The second failure_text call only adds the actual message to the failure output.
    EXPECT_TRUE(failure_text([&] { s.verify(); }).starts_with(c.prefix))
        << c.name << ": " << failure_text([&] { s.verify(); });
    // A limit of -1 lists every row, so the damaged row is always read.
    EXPECT_TRUE(failure_text([&] { s.list(std::nullopt, std::nullopt, -1); }).starts_with(c.prefix)) << c.name;
  }
}

TEST(AuditReader, ListsAWindowOldestFirstWithInclusiveBounds) {
  AuditStore s;
  s.append_numbered(5);
  // Row 6 is stamped a quarter second past second 3, earlier than rows 4 and 5, so the cases show
  // how ids and times combine.
  s.append(entry("owner", "act.frac", std::nullopt, Json::object(), at_second(3, 250000000)));  // id 6

  struct Case {
    const char* name;
    std::optional<types::Timestamp> since, until;
    int64_t limit;
    std::vector<int64_t> ids;
  };
  // Both bounds are inclusive and results come in id order: from second 2 to second 4 gives {2, 3,
  // 4, 6}, row 6 following row 4 despite its earlier time. A negative limit lists everything;
  // since after until gives nothing.
  const Case cases[] = {
      {"limit below the window", std::nullopt, std::nullopt, 2, {1, 2}},
      {"negative limit", std::nullopt, std::nullopt, -1, {1, 2, 3, 4, 5, 6}},
      {"both bounds on rows", at_second(2), at_second(4), 100, {2, 3, 4, 6}},
      {"since only", at_second(4), std::nullopt, 100, {4, 5}},
      {"until only", std::nullopt, at_second(2), 100, {1, 2}},
      {"fractional bound on its row", at_second(3, 250000000), at_second(3, 250000000), 100, {6}},
      {"just past a whole second", at_second(3, 1), at_second(4), 100, {4, 6}},
      {"since after until", at_second(4), at_second(2), 100, {}},
      {"empty window", at_second(30), std::nullopt, 100, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(s.list(c.since, c.until, c.limit)), c.ids) << c.name;
  }
}

TEST(AuditReader, ViewsCarryTheStoredEntryAndHexHashes) {
  AuditStore s;
  auto r1 = s.append(entry("owner", "a.b", "res", Json{{"k", Json::array({1, "x"})}}, at_second(1, 5000)));
  auto r2 = s.append(entry("owner", "c.d", std::nullopt, nullptr, at_second(2)));
  auto views = s.list(std::nullopt, std::nullopt, 10);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0], (AuditEntryView{r1.id, at_second(1, 5000), "owner", "a.b", "res",
                                      Json{{"k", Json::array({1, "x"})}}, std::string(64, '0'), hex_lower(r1.hmac)}));
  EXPECT_EQ(views[1].resource, std::nullopt);
  // Details stored as JSON null read back as null, not as absent.
  EXPECT_TRUE(views[1].details.is_null());
  EXPECT_EQ(views[1].prev_hmac, views[0].hmac);
  EXPECT_EQ(views[1].hmac, hex_lower(r2.hmac));
  // Every hash shows as 64 lowercase hex characters, two per byte of a 32-byte hmac.
  for (const auto& v : views) {
    for (const std::string* h : {&v.prev_hmac, &v.hmac}) {
      EXPECT_EQ(h->size(), 64u);
      EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
}

TEST(AuditChainWalk, ReportsTheFirstFailureWithBothIds) {
  AuditStore s;
  s.append_numbered(3);
  // Fetches all three rows of the fixture's tenant with no bounds and no limit.
  auto rows = run_async(fetch_audit_rows(s.store().pool(), "ten_local_owner", std::nullopt, std::nullopt, -1));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NO_THROW(walk_audit_chain(kKey, kGenesisHmac, rows));

  // Starting from the middle needs the window's own first link.
  std::vector<AuditLogRow> tail(rows.begin() + 1, rows.end());
  // hmac_of turns the first row's stored prev_hmac into the starting link, so a window can be
  // checked without its predecessor.
  EXPECT_NO_THROW(walk_audit_chain(kKey, hmac_of(tail[0].prev_hmac), tail));
  // Walking the tail from genesis reports 0 as the previous id, standing for the chain's start,
  // and 2 as the row whose link fails.
  EXPECT_EQ(failure_text([&] { walk_audit_chain(kKey, kGenesisHmac, tail); }), "chain broken between 0 and 2");

  std::vector<AuditLogRow> gap{rows[0], rows[2]};
  // Dropping row 2 breaks the link from row 1 to row 3.
  EXPECT_EQ(failure_text([&] { walk_audit_chain(kKey, kGenesisHmac, gap); }), "chain broken between 1 and 3");
  rows[1].entry.actor = "mallory";
  // Changing a field in memory keeps the links, so the walk fails on the recomputed hmac of row 2
  // instead.
  EXPECT_EQ(failure_text([&] { walk_audit_chain(kKey, kGenesisHmac, rows); }), "hmac mismatch at row id 2");
  // An empty list walks without error.
  EXPECT_NO_THROW(walk_audit_chain(kKey, kGenesisHmac, {}));
}

}  // namespace
}  // namespace kestrune::audit
