// The token ledger on a real store: batches at the parameter ceiling, the
// newest-rows listing, and the per-session sum behind the loop budget.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "repositories/store_and_log_capture.h"
#include "storage/repositories/token_usage.h"

namespace token_usage_test {

using namespace kestrune;
using namespace kestrune::storage;
using storage::testing::log_capture::MigratedStore;
using storage::testing::log_capture::run_async;

namespace {

// Instant at 2025-03-01 09:minute:00 UTC with an optional nanosecond part.
types::Timestamp at(int minute, uint32_t nanos = 0) {
  return *types::Timestamp::from_civil(2025, 3, 1, 9, minute, 0, nanos);
}

// Row with a fixed provider and model; session and total may be absent so tests can check how
// nulls are stored and summed.
NewTokenUsage usage(types::Timestamp ts, std::optional<std::string> session, std::optional<int32_t> total) {
  NewTokenUsage u;
  u.ts = ts;
  u.session_id = std::move(session);
  u.provider_id = "openai-gpt-4o";
  u.model = "gpt-4o";
  u.total_tokens = total;
  return u;
}

// n rows for sess_a, each counting one token, spaced 1 ms apart from 09:00 so that every row has
// its own ts.
std::vector<NewTokenUsage> batch_of(size_t n) {
  std::vector<NewTokenUsage> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(usage(*at(0).plus(std::chrono::milliseconds(i)), "sess_a", 1));
  }
  return rows;
}

class TokenUsageStore : public ::testing::Test {
 protected:
  // Declared before repo because members initialise in declaration order and repo is built over
  // store.pool.
  MigratedStore store;
  SqliteTokenUsageRepository repo{store.pool};

  void insert(std::vector<NewTokenUsage> rows) { run_async(repo.insert_token_usage_batch(std::move(rows))); }
  std::vector<TokenUsageRecord> recent(int64_t limit) { return run_async(repo.recent_token_usage(limit)); }
  int64_t since(std::string session, types::Timestamp t) {
    return run_async(repo.session_tokens_since(std::move(session), t));
  }
  // Counts rows straight from the table rather than through the repository.
  int64_t rows() const { return store.count("SELECT count(*) FROM token_usage"); }
};

TEST_F(TokenUsageStore, RowsRoundTripWithAbsentValues) {
  NewTokenUsage full;
  full.ts = at(1, 250'000'000);
  full.user_id = "owner";
  full.session_id = "sess_a";
  full.provider_id = "prov_x";
  full.model = "m\u00fcnchen-7b";
  full.prompt_tokens = 10;
  full.completion_tokens = 20;
  full.total_tokens = 30;
  full.request_id = "req_1";
  NewTokenUsage bare = usage(at(2), std::nullopt, std::nullopt);
  // Inserted oldest first; recent returns newest first, so bare comes back at index 0.
  insert({full, bare});

  auto got = recent(10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ts, bare.ts);
  EXPECT_FALSE(got[0].user_id || got[0].session_id || got[0].prompt_tokens || got[0].completion_tokens ||
               got[0].total_tokens || got[0].request_id);
  const auto& r = got[1];
  EXPECT_GT(r.id, 0);
  EXPECT_EQ(std::tie(r.ts, r.user_id, r.session_id, r.provider_id, r.model, r.prompt_tokens, r.completion_tokens,
                     r.total_tokens, r.request_id),
            std::tie(full.ts, full.user_id, full.session_id, full.provider_id, full.model, full.prompt_tokens,
                     full.completion_tokens, full.total_tokens, full.request_id));
  // 250 ms is stored as .250 rather than .25: the fraction keeps whole groups of three digits, as
  // 5 ms becomes .005 in the encoding test.
  EXPECT_EQ(store.text("SELECT ts FROM token_usage WHERE request_id = 'req_1'"), "2025-03-01T09:01:00.250+00:00");
}

TEST_F(TokenUsageStore, EmptyBatchTouchesNoStore) {
  // A pool over a file that cannot be opened, whose directory cannot be
  // made either (it would be under a regular file): any statement would fail.
  const std::string plain = store.dir.file("plain");
  std::ofstream(plain) << "not a directory";
  // The database path lies under a regular file, so opening it fails.
  SqliteTokenUsageRepository unusable(StorePool(plain + "/sub/data.db", PoolOptions{}));
  // An empty batch returns without error, so it must finish before any statement reaches the pool;
  // the one-row batch then shows the pool really is unusable.
  run_async(unusable.insert_token_usage_batch({}));
  EXPECT_THROW(run_async(unusable.insert_token_usage_batch(batch_of(1))), StorageError);
}

// The ceiling holds whatever limit the SQLite build allows by default.
TEST_F(TokenUsageStore, BatchesStopAtTheParameterCeiling) {
  // If each row binds the nine fields the round-trip test fills, 3640 rows need 32760 parameters
  // and 3641 rows need 32769, just past SQLite's default ceiling of 32766.
  ASSERT_EQ(kMaxTokenUsageBatchRows, 3640u);
  insert(batch_of(kMaxTokenUsageBatchRows));
  EXPECT_EQ(rows(), 3640);

  try {
    insert(batch_of(kMaxTokenUsageBatchRows + 1));
    FAIL() << "a batch of 3641 rows was accepted";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::Database);
    EXPECT_NE(std::string(e.what()).find("too many SQL variables"), std::string::npos) << e.what();
  }
  // The oversized batch is refused whole, and the earlier 3640 rows are left as they were.
  EXPECT_EQ(rows(), 3640);
}

TEST_F(TokenUsageStore, FailedBatchWritesNothing) {
  auto batch = batch_of(3);
  batch[2].provider_id = "p";
  // The trigger aborts only the third row's insert; a row count of zero afterwards shows the first
  // two rows were rolled back with it.
  store.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON token_usage WHEN NEW.provider_id = 'p' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(insert(batch), StorageError);
  EXPECT_EQ(rows(), 0);
}

TEST_F(TokenUsageStore, RecentListsNewestFirstWithinTheLimit) {
  // Inserted out of time order, so the listing's order must come from ts rather than from
  // insertion order.
  insert({usage(at(1), "s", 1), usage(at(3), "s", 3), usage(at(2), "s", 2)});
  try {
    recent(-1);
    FAIL() << "negative limit accepted";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::InvalidArgument);
    EXPECT_STREQ(e.what(), "invalid argument: limit must be non-negative");
  }
  EXPECT_TRUE(recent(0).empty());
  auto two = recent(2);
  ASSERT_EQ(two.size(), 2u);
  // Limit 2 keeps the two newest rows, from minutes 3 and 2.
  EXPECT_EQ(two[0].total_tokens, 3);
  EXPECT_EQ(two[1].total_tokens, 2);
  EXPECT_EQ(recent(100).size(), 3u);
}

TEST_F(TokenUsageStore, SessionSumIsInclusiveAndSkipsAbsentCounts) {
  // Bound 09:10:00.5 has a sub-second part, so the row 1 ms earlier tests a boundary finer than a
  // second.
  auto bound = at(10, 500'000'000);
  insert({
      usage(*bound.plus(-std::chrono::milliseconds(1)), "sess_a", 1000),  // just before
      usage(bound, "sess_a", 7),                                            // exactly at
      usage(at(20), "sess_a", std::nullopt),
      usage(at(20), "sess_b", 50),
      usage(at(20), std::nullopt, 60),
  });
  // For sess_a only the row at the bound counts: the 1000 lies before it and the null total adds
  // nothing, giving 7. Rows of sess_b and the session-less row are kept out.
  EXPECT_EQ(since("sess_a", bound), 7);
  EXPECT_EQ(since("sess_b", bound), 50);
  EXPECT_EQ(since("sess_none", bound), 0);

  insert({usage(at(30), "sess_nulls", std::nullopt)});
  // A session whose every total is null sums to 0, not to an absent value.
  EXPECT_EQ(since("sess_nulls", at(0)), 0);
}

// A count beyond 32 bits (written by someone else) sums, but cannot be
// listed as a record.
TEST_F(TokenUsageStore, CountsOutsideThirtyTwoBits) {
  insert({usage(at(1), "sess_a", 1)});
  // Writes a total above the int32 maximum of 2147483647 straight through SQL, bypassing the
  // repository's int32 fields.
  store.exec(
      "INSERT INTO token_usage (ts, session_id, provider_id, model, total_tokens) "
      "VALUES ('2025-03-01T09:02:00+00:00', 'sess_a', 'p', 'm', 3000000000)");
  // The sum is 64-bit: 1 + 3000000000 = 3000000001.
  EXPECT_EQ(since("sess_a", at(0)), 3000000001);
  try {
    recent(10);
    FAIL() << "listed a count beyond 32 bits";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::Database);
  }

  // Removes the large count and leaves one row whose ts 'soon' cannot be parsed, so the listing
  // now fails on the timestamp alone.
  store.exec("DELETE FROM token_usage WHERE total_tokens > 1; UPDATE token_usage SET ts = 'soon'");
  EXPECT_THROW(recent(10), StorageError);
}

}  // namespace

}  // namespace token_usage_test
