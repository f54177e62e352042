/*
 * Runs the loop repository against a real store. The tests check exact round trips, the stored
 * text forms of ids and instants, clamping of out-of-range counters, refusal of rows that cannot
 * be decoded, list ordering, status transitions and the one-live-loop-per-session rule. Records
 * come from loop_for, or are planted as raw SQL through raw_loop so that rows the repository would
 * never write can still be tested. Each test gets its own Store with a SqliteLoopRepository on its
 * pool. The last two tests race two repository calls over twenty rounds and demand that exactly
 * one of them wins.
 */
#include <gtest/gtest.h>

#include <limits>

#include "store_and_races.h"
#include "storage/repositories/loops.h"
#include "storage/repositories/timestamps.h"

namespace loops_test {

using namespace kestrune;
using namespace kestrune::storage;
using namespace kestrune::storage::testing::races;
using storage::testing::run_async;

namespace {

// Status keeps its default, which the first test shows is stored as active, so every record built
// here is live unless a test changes it.
LoopRecord loop_for(std::string session_id, types::Timestamp created = at(8, 0, 0)) {
  LoopRecord r;
  r.id = new_uuid();
  r.session_id = std::move(session_id);
  r.prompt = "check the build";
  r.interval_secs = 300;
  r.created_by = "owner";
  r.created_at = created;
  // Expiry is a day after creation and the first tick five minutes after. For the default 08:00:00
  // base this gives 2025-03-02T08:00:00 and 2025-03-01T08:05:00, the same values raw_loop writes.
  r.expires_at = *created.plus(std::chrono::hours(24));
  r.next_tick_at = *created.plus(std::chrono::minutes(5));
  return r;
}

// Columns of a raw row; the rest of the insert is fixed.
std::string raw_loop(const std::string& id_sql, const std::string& session, const std::string& status,
                     const std::string& pacing = "'fixed'",
                     const std::string& next_tick = "'2025-03-01T08:05:00+00:00'",
                     const std::string& counters = "300, 10, 3600, 50, 86400, 500000") {
  // Arguments are spliced in unquoted, so id_sql, status, pacing and next_tick must already be SQL
  // literals. counters fills interval_secs, min_interval_secs, max_interval_secs, max_ticks,
  // ttl_secs and max_total_tokens, in that order.
  return "INSERT INTO loops (id, session_id, prompt, pacing_kind, interval_secs, min_interval_secs, "
         "max_interval_secs, max_ticks, ttl_secs, max_total_tokens, status, created_by, created_at, expires_at, "
         "next_tick_at) VALUES (" +
         id_sql + ", '" + session + "', 'p', " + pacing + ", " + counters + ", " + status +
         ", 'owner', '2025-03-01T08:00:00+00:00', '2025-03-02T08:00:00+00:00', " + next_tick + ")";
}

class LoopsTest : public ::testing::Test {
 protected:
  void insert(const LoopRecord& r) { run_async(loops.insert_loop(r)); }
  std::optional<LoopRecord> get(const Uuid& id) { return run_async(loops.get_loop(id)); }
  // Reads a column or SQL expression of the row directly, keyed by the id as a blob literal, so a
  // test sees the raw stored form rather than the repository's decoding.
  std::string stored(const Uuid& id, const std::string& column) {
    return store.text("SELECT " + column + " FROM loops WHERE id = " + blob_literal(id));
  }

  Store store;
  // Declared after store, so members initialise in an order that builds the pool before the
  // repository takes it.
  SqliteLoopRepository loops{store.pool()};
};

}  // namespace

TEST_F(LoopsTest, RecordReadsBackWithItsIdAsBlobAndInstantsInTheOneForm) {
  auto full = loop_for("sess_a");
  full.pacing_kind = PacingKind::Dynamic;
  full.min_interval_secs = 30;
  full.max_interval_secs = 900;
  full.max_ticks = 7;
  full.ttl_secs = 3600;
  full.max_total_tokens = 0;
  // Fractions are chosen so the stored text shows three digits for 250 ms (.250) and six for 1000
  // ns (.000001), while the whole-second expires_at carries no fraction.
  full.created_at = at(8, 0, 0, 250000000);
  full.next_tick_at = at(8, 5, 0, 1000);
  full.ticks_run = 3;
  full.consecutive_failures = 2;
  full.last_error = "provider timed out";
  insert(full);

  EXPECT_EQ(get(full.id), full);
  EXPECT_EQ(get(new_uuid()), std::nullopt);
  // typeof and length together prove the id is a 16-byte blob rather than text.
  EXPECT_EQ(stored(full.id, "typeof(id) || ':' || length(id)"), "blob:16");
  EXPECT_EQ(stored(full.id, "created_at"), "2025-03-01T08:00:00.250+00:00");
  EXPECT_EQ(stored(full.id, "expires_at"), "2025-03-02T08:00:00+00:00");
  EXPECT_EQ(stored(full.id, "next_tick_at"), "2025-03-01T08:05:00.000001+00:00");
  // Both enums are stored as lowercase words.
  EXPECT_EQ(stored(full.id, "pacing_kind || ' ' || status"), "dynamic active");
  // The text form of the same UUID is another value.
  EXPECT_EQ(store.count("SELECT count(*) FROM loops WHERE id = '" + types::uuid_to_string(full.id) + "'"), 0);
}

TEST_F(LoopsTest, OutOfRangeNumbersAreClampedOnReadAndCappedOnWrite) {
  auto id = new_uuid();
  // The counters are -1, 5, 2^32, 5000000000, -5 and -1. The reads below show that negatives
  // become 0 and values above the 32-bit range become 4294967295.
  store.exec(raw_loop(blob_literal(id), "sess_a", "'done'", "'fixed'", "'2025-03-01T08:05:00+00:00'",
                      "-1, 5, 4294967296, 5000000000, -5, -1"));
  auto r = get(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->interval_secs, 0u);
  EXPECT_EQ(r->min_interval_secs, 5u);
  EXPECT_EQ(r->max_interval_secs, 4294967295u);
  EXPECT_EQ(r->max_ticks, 4294967295u);
  EXPECT_EQ(r->ttl_secs, 0u);
  EXPECT_EQ(r->max_total_tokens, 0u);

  auto huge = loop_for("sess_b");
  // The largest uint64 does not fit SQLite's signed 64-bit integer, so the write caps it at
  // 9223372036854775807 and it reads back as that value.
  huge.max_total_tokens = std::numeric_limits<uint64_t>::max();
  insert(huge);
  EXPECT_EQ(stored(huge.id, "CAST(max_total_tokens AS TEXT)"), "9223372036854775807");
  EXPECT_EQ(get(huge.id)->max_total_tokens, 9223372036854775807u);
}

TEST_F(LoopsTest, RowsThatDoNotReadFailTheirGetAndTheWholeList) {
  auto good = loop_for("sess_good");
  insert(good);
  struct Case {
    const char* name;
    std::string status;
    std::string pacing;
    std::string counters;
    StorageError::Kind kind;
    std::string message;  // a part of the error's text
  };
  const std::string ok_counters = "300, 10, 3600, 50, 86400, 500000";
  // The third case puts a bad status and a bad pacing in the same row, and the expected text names
  // the status, so status is decoded before pacing.
  const Case cases[] = {
      {"capitalised status", "'Active'", "'fixed'", ok_counters, StorageError::Kind::InvalidArgument,
       "unknown loop status in DB: Active"},
      {"status stopped", "'stopped'", "'fixed'", ok_counters, StorageError::Kind::InvalidArgument,
       "unknown loop status in DB: stopped"},
      {"status reported before pacing", "'stopped'", "'adaptive'", ok_counters, StorageError::Kind::InvalidArgument,
       "unknown loop status in DB: stopped"},
      {"pacing adaptive", "'done'", "'adaptive'", ok_counters, StorageError::Kind::InvalidArgument,
       "unknown pacing_kind in DB: adaptive"},
      {"text in a counter", "'done'", "'fixed'", "'soon', 10, 3600, 50, 86400, 500000", StorageError::Kind::Database,
       "interval_secs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = new_uuid();
    store.exec_unchecked(
        raw_loop(blob_literal(id), "sess_bad", c.status, c.pacing, "'2025-03-01T08:05:00+00:00'", c.counters));
    // A single get and the full listing must both fail on the planted row, with the same kind and
    // message.
    for (auto err : {failure_of(loops.get_loop(id)), failure_of(loops.list_loops())}) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->kind(), c.kind);
      EXPECT_NE(std::string(err->what()).find(c.message), std::string::npos) << err->what();
    }
    // The good row still reads while the bad one is present, so get fails only for the row it asks
    // for.
    EXPECT_EQ(get(good.id), good);
    // Removing the bad row keeps the cases independent; otherwise list_loops would fail on the
    // previous case's row.
    store.exec("DELETE FROM loops WHERE id = " + blob_literal(id));
  }
}

TEST_F(LoopsTest, AnIdThatIsNotSixteenBytesIsRefusedWithTheLengthFound) {
  auto id = new_uuid();
  // The id is written as its 36-character text form, and every reader rejects it by length.
  store.exec(raw_loop("'" + types::uuid_to_string(id) + "'", "sess_a", "'active'"));
  for (auto err : {failure_of(loops.list_loops()), failure_of(loops.list_due_loops()),
                   failure_of(loops.find_live_by_session("sess_a"))}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), StorageError::Kind::Database);
    EXPECT_NE(std::string(err->what()).find("expected a UUID of 16 bytes, found 36 bytes"), std::string::npos)
        << err->what();
  }
}

// list_loops orders newest created first, and list_due_loops lists only active loops, soonest tick
// first.
TEST_F(LoopsTest, ListsOrderByInstantNewestCreatedFirstAndSoonestTickFirst) {
  auto half = loop_for("sess_a", at(8, 0, 0, 500000000));
  auto quarter = loop_for("sess_b", at(8, 0, 0, 250000000));
  auto whole = loop_for("sess_c", at(8, 0, 0));
  auto later = loop_for("sess_d", at(8, 0, 1));
  quarter.next_tick_at = at(7, 0, 0);                              // overdue
  whole.next_tick_at = *at(8, 0, 0).plus(std::chrono::hours(24));  // a day ahead
  // One millisecond after the foreign row's 08:00:00 tick, so half sorts straight after it.
  half.next_tick_at = at(8, 0, 0, 1000000);
  // A paused loop appears in list_loops but not in list_due_loops.
  later.status = LoopStatus::Paused;
  for (const auto& r : {whole, quarter, half, later}) insert(r);
  // A row written elsewhere, in SQLite's own form: a blank and no zone.
  auto foreign = new_uuid();
  store.exec(raw_loop(blob_literal(foreign), "sess_e", "'active'", "'fixed'", "'2025-03-01 08:00:00'"));
  store.exec("UPDATE loops SET created_at = '2025-03-01 09:00:00' WHERE id = " + blob_literal(foreign));

  auto ids = [](const std::vector<LoopRecord>& list) {
    std::vector<Uuid> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  };
  // Creation times run 09:00:00 (foreign), 08:00:01, .5, .25 and 08:00:00. As text, the foreign
  // row's blank would sort before every T, so its first place shows the ordering compares
  // instants.
  EXPECT_EQ(ids(run_async(loops.list_loops())), (std::vector<Uuid>{foreign, later.id, half.id, quarter.id, whole.id}));
  auto due = run_async(loops.list_due_loops());
  // Ticks run 07:00, 08:00:00, 08:00:00.001 and the next day. The paused row is left out.
  EXPECT_EQ(ids(due), (std::vector<Uuid>{quarter.id, foreign, half.id, whole.id}));
  // The zone-less foreign text reads back as the same instant as at(8, 0, 0).
  EXPECT_EQ(due[1].next_tick_at, at(8, 0, 0));
}

TEST_F(LoopsTest, ListsOfAnEmptyOrQuietTableAreEmpty) {
  EXPECT_TRUE(run_async(loops.list_loops()).empty());
  auto paused = loop_for("sess_a");
  paused.status = LoopStatus::Paused;
  auto done = loop_for("sess_b");
  done.status = LoopStatus::Done;
  insert(paused);
  insert(done);
  // Paused and done rows are not due, so the due list is empty even though the table is not.
  EXPECT_TRUE(run_async(loops.list_due_loops()).empty());
}

TEST_F(LoopsTest, EachStatusChangeHappensOnlyFromItsStatuses) {
  enum class Op { Tick, Pause, Resume, Finish };
  struct Case {
    Op op;
    LoopStatus from;
    bool changed;
  };
  // Tick and pause act only from Active, resume only from Paused, and finish from Active or Paused
  // but not from a terminal status such as BudgetExhausted.
  const Case cases[] = {
      {Op::Tick, LoopStatus::Active, true},       {Op::Tick, LoopStatus::Paused, false},
      {Op::Tick, LoopStatus::Done, false},        {Op::Pause, LoopStatus::Active, true},
      {Op::Pause, LoopStatus::Paused, false},     {Op::Pause, LoopStatus::Failed, false},
      {Op::Resume, LoopStatus::Active, false},    {Op::Resume, LoopStatus::Paused, true},
      {Op::Resume, LoopStatus::Cancelled, false}, {Op::Finish, LoopStatus::Active, true},
      {Op::Finish, LoopStatus::Paused, true},     {Op::Finish, LoopStatus::BudgetExhausted, false},
  };
  // A fractional instant shows that next_tick_at keeps its sub-second part through the update.
  const auto next = at(9, 0, 0, 125000000);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " from " << to_string(c.from));
    // A fresh session per case keeps inserts clear of the one-live-loop-per-session rule across
    // iterations.
    auto r = loop_for(types::new_session_id());
    r.status = c.from;
    // Counters and an error that differ from the defaults let the expected record show which
    // fields each operation resets.
    r.ticks_run = 4;
    r.consecutive_failures = 2;
    r.last_error = "earlier";
    insert(r);
    bool changed = false;
    auto expected = r;
    switch (c.op) {
      case Op::Tick:
        // The 5 and 0 are stored as ticks_run and consecutive_failures as given, not added to the
        // stored 4 and 2.
        changed = run_async(loops.record_loop_tick(r.id, next, 5, 0, std::nullopt));
        expected.next_tick_at = next;
        expected.ticks_run = 5;
        expected.consecutive_failures = 0;
        expected.last_error = std::nullopt;  // an absent error clears the stored one
        break;
      case Op::Pause:
        changed = run_async(loops.pause_loop(r.id, std::nullopt));
        expected.status = LoopStatus::Paused;  // the stored error stays
        break;
      case Op::Resume:
        changed = run_async(loops.resume_loop(r.id, next));
        expected.status = LoopStatus::Active;
        expected.next_tick_at = next;
        expected.consecutive_failures = 0;
        expected.last_error = std::nullopt;
        break;
      case Op::Finish:
        changed = run_async(loops.finish_loop(r.id, LoopStatus::Done, std::nullopt));
        expected.status = LoopStatus::Done;  // the stored error stays
        break;
    }
    EXPECT_EQ(changed, c.changed);
    // A refused change must leave the row exactly as inserted.
    EXPECT_EQ(get(r.id), c.changed ? expected : r);
    if (c.changed) {
      // updated_at uses whole seconds and a Z suffix, 20 characters as in 2025-03-01T08:00:00Z,
      // unlike the +00:00 form of the other instants.
      EXPECT_EQ(stored(r.id, "updated_at").size(), 20u) << "whole seconds with Z";
    }
  }
}

TEST_F(LoopsTest, ChangesOfAMissingLoopReturnFalse) {
  auto id = new_uuid();
  // An unknown id gives false from each change rather than an error.
  EXPECT_FALSE(run_async(loops.record_loop_tick(id, at(9, 0, 0), 1, 0, std::nullopt)));
  EXPECT_FALSE(run_async(loops.pause_loop(id, "x")));
  EXPECT_FALSE(run_async(loops.resume_loop(id, at(9, 0, 0))));
  EXPECT_FALSE(run_async(loops.finish_loop(id, LoopStatus::Cancelled, "operator cancel")));
}

TEST_F(LoopsTest, FinishingIsFinalAndRefusesALiveTarget) {
  auto r = loop_for("sess_a");
  r.status = LoopStatus::Paused;
  insert(r);
  for (auto live : {LoopStatus::Active, LoopStatus::Paused}) {
    // The existing id and an unknown id get the same InvalidArgument, so the target status is
    // checked before the row is looked up.
    for (const auto& id : {r.id, new_uuid()}) {
      auto err = failure_of(loops.finish_loop(id, live, "nope"));
      ASSERT_TRUE(err);
      EXPECT_EQ(err->kind(), StorageError::Kind::InvalidArgument);
      EXPECT_EQ(err->message(), "terminalise requires a terminal status, got " + std::string(to_string(live)));
    }
  }
  // The refused calls left the paused row untouched.
  EXPECT_EQ(get(r.id), r);

  EXPECT_TRUE(run_async(loops.finish_loop(r.id, LoopStatus::Cancelled, "operator cancel")));
  // Finishing an already terminal row returns false and keeps the first status and error.
  EXPECT_FALSE(run_async(loops.finish_loop(r.id, LoopStatus::Failed, "later failure")));
  auto now = get(r.id);
  EXPECT_EQ(now->status, LoopStatus::Cancelled);
  EXPECT_EQ(now->last_error, "operator cancel");
}

TEST_F(LoopsTest, OneLiveLoopPerSession) {
  auto first = loop_for("sess_a");
  first.status = LoopStatus::Paused;
  insert(first);
  auto second = loop_for("sess_a");
  // The first loop is paused but still counts as live, so a second insert for the session is a
  // duplicate on loops.session_id.
  auto err = failure_of(loops.insert_loop(second));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), StorageError::Kind::DuplicateKey);
  EXPECT_NE(err->message().find("loops.session_id"), std::string::npos) << err->message();
  // The refused insert leaves no row behind.
  EXPECT_EQ(get(second.id), std::nullopt);
  EXPECT_EQ(run_async(loops.find_live_by_session("sess_a")), first);

  // Once the first loop is finished, the session has no live loop and the second may be inserted.
  ASSERT_TRUE(run_async(loops.finish_loop(first.id, LoopStatus::Done, std::nullopt)));
  EXPECT_EQ(run_async(loops.find_live_by_session("sess_a")), std::nullopt);
  insert(second);
  EXPECT_EQ(run_async(loops.find_live_by_session("sess_a")), second);
  EXPECT_EQ(run_async(loops.find_live_by_session("sess_other")), std::nullopt);

  // Reusing an existing id with a terminal status still fails as a duplicate, so id uniqueness
  // holds apart from the live-session rule.
  auto same_id = loop_for("sess_b");
  same_id.id = first.id;
  same_id.status = LoopStatus::Done;
  auto dup = failure_of(loops.insert_loop(same_id));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->kind(), StorageError::Kind::DuplicateKey);
}

TEST_F(LoopsTest, OfTwoConcurrentFinishesExactlyOneWinsAndItsStatusStands) {
  for (int round = 0; round < 20; ++round) {
    // A session per round keeps the rounds apart.
    auto r = loop_for("sess_" + std::to_string(round));
    insert(r);
    auto [done, failed] = race([&] { return run_async(loops.finish_loop(r.id, LoopStatus::Done, "finished")); },
                               [&] { return run_async(loops.finish_loop(r.id, LoopStatus::Failed, "crashed")); });
    // The two finishes are raced, and exactly one may return true.
    ASSERT_NE(done, failed) << "round " << round;
    auto now = get(r.id);
    // The stored status and error belong to the winner, so the loser changed nothing.
    EXPECT_EQ(now->status, done ? LoopStatus::Done : LoopStatus::Failed);
    EXPECT_EQ(now->last_error, done ? "finished" : "crashed");
  }
}

TEST_F(LoopsTest, OfTwoConcurrentLiveInsertsForOneSessionExactlyOneSucceeds) {
  for (int round = 0; round < 20; ++round) {
    auto session = "sess_" + std::to_string(round);
    auto a = loop_for(session);
    auto b = loop_for(session);
    auto [ea, eb] =
        race([&] { return failure_of(loops.insert_loop(a)); }, [&] { return failure_of(loops.insert_loop(b)); });
    // Exactly one of the two inserts must fail.
    ASSERT_NE(ea.has_value(), eb.has_value()) << "round " << round;
    const auto& err = ea ? *ea : *eb;
    EXPECT_EQ(err.kind(), StorageError::Kind::DuplicateKey);
    auto live = run_async(loops.find_live_by_session(session));
    ASSERT_TRUE(live);
    // The live loop is the one whose insert succeeded.
    EXPECT_EQ(live->id, ea ? b.id : a.id);
    // The losing insert left no second row for the session.
    EXPECT_EQ(store.count("SELECT count(*) FROM loops WHERE session_id = '" + session + "'"), 1);
  }
}

}  // namespace loops_test
