/*
 * Exercises the SQLite repository for hotl escalations, where each escalation row carries one
 * pending request row. The fixture's TestClock is handed to the repository as its source of now,
 * so the open-or-closed checks in pending_status and decide_pending follow clock.set. The list and
 * sweep calls take their instant as an argument, and the tests pass the same instant to both. Rows
 * are created through create_escalation and inspected with the store's text and count helpers,
 * matching ids by their 16-byte blob literals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "store_and_races.h"
#include "storage/repositories/hotl_escalations.h"
#include "storage/repositories/timestamps.h"
#include "types/json.h"

namespace hotl_escalations_test {

using namespace kestrune;
using namespace kestrune::storage;
using namespace kestrune::storage::testing::races;
using storage::testing::run_async;

namespace {

// A clock the test sets; the repository reads it on its worker threads.
class TestClock {
 public:
  // Keeps the instant as a single count of nanoseconds in one atomic, so a worker thread reads a
  // whole timestamp and never half of an update. For example, 9:00:00 plus 1000 ns is stored as
  // seconds times 1000000000, plus 1000.
  explicit TestClock(types::Timestamp t) : nanos_(t.unix_seconds() * 1000000000 + t.subsec_nanos()) {}
  void set(types::Timestamp t) { nanos_ = t.unix_seconds() * 1000000000 + t.subsec_nanos(); }
  types::Timestamp now() const {
    int64_t n = nanos_.load();
    // Division and remainder split the count back into whole seconds and the nanoseconds within
    // the second.
    return *types::Timestamp::from_unix(n / 1000000000, static_cast<uint32_t>(n % 1000000000));
  }

 private:
  std::atomic<int64_t> nanos_;
};

// The pair that create_escalation takes: the escalation row and its first pending request.
struct Escalated {
  HotlEscalation escalation;
  HotlPendingRecord pending;
};

// An escalation created at 09:00 whose request expires at `expires_at`.
Escalated escalated(types::Timestamp expires_at = at(9, 30, 0), types::Timestamp created_at = at(9, 0, 0)) {
  // The escalation and its request share a scope and a creation time. args_redacted mixes an
  // integer, a fraction and a null, so the read-back tests cover more JSON than strings.
  Escalated e;
  e.escalation.id = new_uuid();
  e.escalation.session_id = new_uuid();
  e.escalation.top_level_scope = "tool_call.write_file";
  e.escalation.created_at = created_at;
  e.pending.id = new_uuid();
  e.pending.escalation_id = e.escalation.id;
  e.pending.scope = "tool_call.write_file";
  e.pending.tool = "write_file";
  e.pending.args_redacted = types::parse_json(R"({"path":"notes.md","content":"***","mode":[1,2.5,null]})");
  e.pending.expires_at = expires_at;
  e.pending.created_at = created_at;
  return e;
}

// Each helper blocks on an async call through run_async. pending_column reads one column, or any
// SQL expression over the columns, of the request that belongs to an escalation, matching the blob
// form of its id.
class HotlEscalationsTest : public ::testing::Test {
 protected:
  Uuid create(const Escalated& e) { return run_async(repo.create_escalation(e.escalation, e.pending)); }
  std::vector<HotlPendingRecord> open_at(types::Timestamp now) { return run_async(repo.list_open_pending(now)); }
  std::vector<PendingEscalationView> views_at(types::Timestamp now) {
    return run_async(repo.list_pending_escalations(now));
  }
  PendingState state(const Uuid& id) { return run_async(repo.pending_status(id)); }
  std::string pending_column(const Uuid& escalation_id, const std::string& column) {
    return store.text("SELECT " + column + " FROM hotl_pending WHERE escalation_id = " + blob_literal(escalation_id));
  }

  Store store;
  TestClock clock{at(9, 0, 0)};
  // The lambda reads clock on every call, so clock.set moves the repository's now without
  // rebuilding the repository.
  SqliteHotlEscalationRepository repo{store.pool(), [this] { return clock.now(); }};
};

}  // namespace

TEST_F(HotlEscalationsTest, CreatedRowsReadBackWithBlobIdsAndTheParentsId) {
  // Sub-second parts test the stored text: 250000000 ns is written as .250 and 1000 ns as .000001.
  auto e = escalated(at(9, 30, 0, 250000000), at(9, 0, 0, 1000));
  auto parent = escalated();
  create(parent);
  e.escalation.parent_id = parent.escalation.id;
  e.pending.escalation_id = new_uuid();  // ignored: the child points at its parent row
  EXPECT_EQ(create(e), e.escalation.id);

  auto expected = e.pending;
  expected.escalation_id = e.escalation.id;
  // One second past 9:00, both requests, due at 9:30, are still open.
  auto open = open_at(at(9, 0, 1));
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1], expected);  // created after the parent's request
  EXPECT_EQ(pending_column(e.escalation.id, "args_redacted"),
            R"({"path":"notes.md","content":"***","mode":[1,2.5,null]})");
  EXPECT_EQ(pending_column(e.escalation.id, "expires_at"), "2025-03-01T09:30:00.250+00:00");
  EXPECT_EQ(pending_column(e.escalation.id, "created_at"), "2025-03-01T09:00:00.000001+00:00");
  // Joining typeof and length in one expression checks, in a single query, that both ids are blobs
  // and that the foreign id is 16 bytes long.
  EXPECT_EQ(pending_column(e.escalation.id, "typeof(id) || typeof(escalation_id) || length(escalation_id)"),
            "blobblob16");
  // The parent row stores its status as pending, alongside its blob ids and its creation time.
  EXPECT_EQ(store.text("SELECT typeof(session_id) || typeof(parent_id) || length(parent_id) || status || created_at "
                       "FROM hotl_escalations WHERE id = " +
                       blob_literal(e.escalation.id)),
            "blobblob16pending2025-03-01T09:00:00.000001+00:00");
  // The text form of the same UUID names no row.
  EXPECT_EQ(store.count("SELECT count(*) FROM hotl_pending WHERE escalation_id = '" +
                        types::uuid_to_string(e.escalation.id) + "'"),
            0);
}

// Each spoiled creation must fail with its listed kind and roll back both inserts, so the counts
// stay at the one row pair of `taken`. A status outside the CHECK list is plain Database, while
// unique and foreign-key failures get their own kinds.
TEST_F(HotlEscalationsTest, AFailedCreateLeavesNeitherRow) {
  struct Case {
    const char* name;
    std::function<void(Escalated&)> spoil;
    StorageError::Kind kind;
  };
  auto taken = escalated();
  create(taken);
  const Case cases[] = {
      {"pending status outside the CHECK list", [](Escalated& e) { e.pending.status = "waiting"; },
       StorageError::Kind::Database},
      {"request id taken", [&](Escalated& e) { e.pending.id = taken.pending.id; }, StorageError::Kind::DuplicateKey},
      {"escalation id taken", [&](Escalated& e) { e.escalation.id = taken.escalation.id; },
       StorageError::Kind::DuplicateKey},
      {"parent missing", [](Escalated& e) { e.escalation.parent_id = new_uuid(); }, StorageError::Kind::ForeignKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = escalated();
    c.spoil(e);
    auto err = failure_of(repo.create_escalation(e.escalation, e.pending));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), c.kind) << err->what();
    EXPECT_EQ(store.count("SELECT count(*) FROM hotl_escalations"), 1);
    EXPECT_EQ(store.count("SELECT count(*) FROM hotl_pending"), 1);
  }
}

// A request is open only while now is less than expires_at, compared to the nanosecond. With a
// deadline of 9:30:00.5, an instant 750000 ns past 9:30 is open and one 500000000 ns past is not.
// With a deadline 1000 ns past 9:30, 999 ns is open.
TEST_F(HotlEscalationsTest, ARequestIsOpenStrictlyBeforeItsDeadline) {
  struct Case {
    types::Timestamp expires_at;
    types::Timestamp now;
    bool open;
  };
  const Case cases[] = {
      {at(9, 30, 0), at(9, 29, 59, 999000000), true},
      {at(9, 30, 0), at(9, 30, 0), false},
      {at(9, 30, 0), at(9, 30, 0, 1000000), false},
      {at(9, 30, 0), at(9, 30, 0, 1), false},
      {at(9, 30, 0, 500000000), at(9, 30, 0), true},
      {at(9, 30, 0, 500000000), at(9, 30, 0, 499999999), true},
      {at(9, 30, 0, 500000000), at(9, 30, 0, 500000000), false},
      {at(9, 30, 0, 500000000), at(9, 30, 0, 750000), true},
      {at(9, 30, 0, 500000000), at(9, 30, 1), false},
      {at(9, 30, 0, 1000), at(9, 30, 0, 999), true},
  };
  for (const auto& c : cases) {
    auto e = escalated(c.expires_at);
    create(e);
    SCOPED_TRACE("expires " + pending_column(e.escalation.id, "expires_at") + ", now " +
                 storage::encode_timestamp(c.now));
    clock.set(c.now);
    EXPECT_EQ(open_at(c.now).size(), c.open ? 1u : 0u);
    EXPECT_EQ(views_at(c.now).size(), c.open ? 1u : 0u);
    // A request that lapsed without a decision reads as "expired", with its deadline as the time.
    EXPECT_EQ(state(e.escalation.id),
              c.open ? PendingState::pending(c.expires_at) : PendingState::closed("expired", c.expires_at));
    // decide_pending succeeds exactly when the request is still open by the repository clock,
    // which was set to the same instant above.
    EXPECT_EQ(run_async(repo.decide_pending(e.escalation.id, HotlVerdict::Allow, "owner")), c.open);
    store.exec("DELETE FROM hotl_escalations");
  }
}

// The three open requests, created a quarter second apart, must list by created_at and not in
// insertion order. The denied request and the one past its 9:15 deadline are left out, although
// both are older.
TEST_F(HotlEscalationsTest, ListsGiveOpenRequestsOldestFirstWithTheirParentsSession) {
  auto late = escalated(at(10, 0, 0), at(9, 0, 0, 500000000));
  auto early = escalated(at(10, 0, 0), at(9, 0, 0));
  auto mid = escalated(at(10, 0, 0), at(9, 0, 0, 250000000));
  auto decided = escalated(at(10, 0, 0), at(8, 0, 0));
  auto expired = escalated(at(9, 15, 0), at(8, 0, 0));
  for (const auto* e : {&late, &early, &mid, &decided, &expired}) create(*e);
  clock.set(at(9, 20, 0));
  // The deny happens at 9:20, before the 10:00 deadline, so it succeeds.
  ASSERT_TRUE(run_async(repo.decide_pending(decided.escalation.id, HotlVerdict::Deny, "owner")));

  std::vector<Uuid> open_ids;
  for (const auto& p : open_at(at(9, 20, 0))) open_ids.push_back(p.escalation_id);
  EXPECT_EQ(open_ids, (std::vector<Uuid>{early.escalation.id, mid.escalation.id, late.escalation.id}));

  auto views = views_at(at(9, 20, 0));
  ASSERT_EQ(views.size(), 3u);
  // The view takes session_id from the parent escalation row and every other field from the
  // request.
  EXPECT_EQ(views[0], (PendingEscalationView{early.escalation.id, early.escalation.session_id, early.pending.scope,
                                             early.pending.tool, early.pending.args_redacted, early.pending.expires_at,
                                             early.pending.created_at}));
  EXPECT_EQ(views[2].session_id, late.escalation.session_id);
  // At 10:00 every remaining deadline has been reached, and reaching it counts as closed.
  EXPECT_TRUE(open_at(at(10, 0, 0)).empty());
}

// Each verdict closes the request exactly once: after it, both a second decide and a resolve
// return false. Allow and Deny store "resolved" and Timeout stores "expired"; decided_by holds the
// given name, or NULL when none is given.
TEST_F(HotlEscalationsTest, DecideClosesOnceAndRecordsWhoAndWhen) {
  struct Case {
    HotlVerdict verdict;
    std::optional<std::string> by;
    const char* status;
  };
  const Case cases[] = {
      {HotlVerdict::Allow, "owner", "resolved"},
      {HotlVerdict::Deny, std::nullopt, "resolved"},
      {HotlVerdict::Timeout, "owner", "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto e = escalated();
    create(e);
    auto before = types::Timestamp::now();
    EXPECT_TRUE(run_async(repo.decide_pending(e.escalation.id, c.verdict, c.by)));
    EXPECT_FALSE(run_async(repo.decide_pending(e.escalation.id, HotlVerdict::Deny, "second")));
    EXPECT_FALSE(run_async(repo.resolve_pending(e.escalation.id, HotlVerdict::Timeout)));

    // Reads the row straight from the pool with run_blocking. decided_by is read as an optional,
    // so a NULL comes back as nullopt.
    auto record = store.pool().run_blocking([&](Connection& conn) {
      auto st = conn.prepare("SELECT status, decided_by, decided_at FROM hotl_pending WHERE escalation_id = ?");
      st.bind(1, e.escalation.id);
      st.step_one();
      return std::make_tuple(st.get_text(0), st.get<std::optional<std::string>>(1), st.get_text(2));
    });
    EXPECT_EQ(std::get<0>(record), c.status);
    EXPECT_EQ(std::get<1>(record), c.by);
    const auto& decided_text = std::get<2>(record);
    // decided_at is whole-second text ending in Z, 20 characters long, unlike the offset form of
    // the created and expiry times. That is why it is compared with `before` by seconds only.
    ASSERT_EQ(decided_text.size(), 20u) << decided_text;
    EXPECT_EQ(decided_text.back(), 'Z');
    auto decided_at = *types::parse_rfc3339(decided_text);
    EXPECT_GE(decided_at.unix_seconds(), before.unix_seconds());
    // Once a request is decided, pending_status reports the decision time and not the deadline.
    EXPECT_EQ(state(e.escalation.id), PendingState::closed(c.status, decided_at));
    // 9:00 is before the deadline, so only the closed status keeps the request off the open list.
    EXPECT_TRUE(open_at(at(9, 0, 0)).empty());
  }
}

// resolve_pending ignores the deadline: it closes a request already past its expiry as well as one
// still open. It writes no decider and leaves the escalation row's own status as it was.
TEST_F(HotlEscalationsTest, ResolveClosesWhateverTheDeadlineAndLeavesTheDeciderEmpty) {
  auto e = escalated(at(9, 30, 0));
  create(e);
  clock.set(at(9, 45, 0));
  // Before it is resolved, the lapsed request reads as expired at its deadline. After resolving,
  // it reads its decided_at instead.
  EXPECT_EQ(state(e.escalation.id), PendingState::closed("expired", at(9, 30, 0)));
  EXPECT_TRUE(run_async(repo.resolve_pending(e.escalation.id, HotlVerdict::Timeout)));
  EXPECT_FALSE(run_async(repo.resolve_pending(e.escalation.id, HotlVerdict::Allow)));
  EXPECT_EQ(pending_column(e.escalation.id, "status || ' ' || ifnull(decided_by, 'NULL')"), "expired NULL");
  auto s = state(e.escalation.id);
  EXPECT_EQ(s.kind, PendingState::Kind::Closed);
  EXPECT_EQ(s.status, "expired");
  EXPECT_NE(s.at, at(9, 30, 0)) << "decided_at, not the deadline";

  auto open = escalated(at(10, 0, 0));
  create(open);
  EXPECT_TRUE(run_async(repo.resolve_pending(open.escalation.id, HotlVerdict::Allow)));
  EXPECT_EQ(pending_column(open.escalation.id, "status"), "resolved");
  // The parent row keeps the status it was written with.
  EXPECT_EQ(store.text("SELECT status FROM hotl_escalations WHERE id = " + blob_literal(open.escalation.id)),
            "pending");
}

// The sweep closes the open requests whose deadline is at or before the given instant and returns
// how many it closed. Each is stamped with its own deadline, not the time of the sweep. A request
// due 1000 ns later stays open, and a decided one is left unchanged.
TEST_F(HotlEscalationsTest, TheSweepExpiresOverdueRequestsAtTheirOwnDeadline) {
  auto overdue = escalated(at(9, 30, 0, 500000000));
  auto due_now = escalated(at(9, 40, 0));
  auto open = escalated(at(9, 40, 0, 1000));
  auto decided = escalated(at(9, 10, 0));
  for (const auto* e : {&overdue, &due_now, &open, &decided}) create(*e);
  EXPECT_TRUE(run_async(repo.decide_pending(decided.escalation.id, HotlVerdict::Deny, "owner")));
  // Saved so that the check below shows the sweep did not rewrite an earlier decision.
  auto decided_at = pending_column(decided.escalation.id, "decided_at");

  EXPECT_EQ(run_async(repo.expire_overdue_pending(at(9, 40, 0))), 2u);
  EXPECT_EQ(state(overdue.escalation.id), PendingState::closed("expired", at(9, 30, 0, 500000000)));
  EXPECT_EQ(state(due_now.escalation.id), PendingState::closed("expired", at(9, 40, 0)));
  EXPECT_EQ(pending_column(overdue.escalation.id, "ifnull(decided_by, 'NULL')"), "NULL");
  EXPECT_EQ(state(open.escalation.id), PendingState::pending(at(9, 40, 0, 1000)));
  EXPECT_EQ(pending_column(decided.escalation.id, "status || ' ' || decided_at"), "resolved " + decided_at);
  // A second sweep at the same instant finds nothing still open and returns zero.
  EXPECT_EQ(run_async(repo.expire_overdue_pending(at(9, 40, 0))), 0u) << "already closed";
}

// A fresh random id matches no request: its status is missing, and neither decide nor resolve
// touches the existing row.
TEST_F(HotlEscalationsTest, AnUnknownIdIsMissingAndChangesNothing) {
  auto e = escalated();
  create(e);
  auto unknown = new_uuid();
  EXPECT_EQ(state(unknown), PendingState::missing());
  EXPECT_FALSE(run_async(repo.decide_pending(unknown, HotlVerdict::Allow, "owner")));
  EXPECT_FALSE(run_async(repo.resolve_pending(unknown, HotlVerdict::Timeout)));
  EXPECT_EQ(state(e.escalation.id), PendingState::pending(e.pending.expires_at));
}

// Rows written straight into the tables with bad values must make a listing fail as Database, with
// a message naming the column, rather than skip the row. The two listings read different columns,
// so each case states which listing is expected to fail.
TEST_F(HotlEscalationsTest, RowsThatDoNotDecodeFailTheWholeCall) {
  create(escalated());
  const std::string ok_session = blob_literal(new_uuid());
  const std::string ok_deadline = "'2025-03-01T10:00:00+00:00'";
  struct Case {
    const char* name;
    std::string session_id;  // of the parent row
    std::string id;          // of the request
    std::string args;
    std::string expires_at;
    std::string message;
    bool open_fails;  // list_open_pending reads no session
    bool view_fails;  // the joined listing reads no request id
  };
  const Case cases[] = {
      {"text request id", ok_session, "'" + types::new_uuid_v4() + "'", "'{}'", ok_deadline,
       "expected a UUID of 16 bytes, found 36 bytes", true, false},
      {"short request id", ok_session, "X'0102'", "'{}'", ok_deadline, "found 2 bytes", true, false},
      {"text session id", "'" + types::new_uuid_v4() + "'", blob_literal(new_uuid()), "'{}'", ok_deadline,
       "(session_id): expected a UUID of 16 bytes, found 36 bytes", false, true},
      {"arguments not JSON", ok_session, blob_literal(new_uuid()), "'{path: x}'", ok_deadline, "args_redacted", true,
       true},
      // Text order puts it after the bound; the value itself does not read.
      {"unreadable deadline", ok_session, blob_literal(new_uuid()), "'{}'", "'2025-03-01T10:00:00 soon'", "expires_at",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh parent escalation, so the bad request is the only row it adds.
    auto parent = blob_literal(new_uuid());
    store.exec("INSERT INTO hotl_escalations (id, session_id, top_level_scope) VALUES (" + parent + ", " +
               c.session_id + ", 's')");
    store.exec(
        "INSERT INTO hotl_pending (id, escalation_id, scope, tool, args_redacted, expires_at, created_at) "
        "VALUES (" +
        c.id + ", " + parent + ", 's', 't', " + c.args + ", " + c.expires_at + ", '2025-03-01T09:00:01+00:00')");
    // Both listings read at 9:00, before every deadline, so the bad row is among the rows they
    // decode.
    auto open_err = failure_of(repo.list_open_pending(at(9, 0, 0)));
    auto view_err = failure_of(repo.list_pending_escalations(at(9, 0, 0)));
    EXPECT_EQ(open_err.has_value(), c.open_fails);
    EXPECT_EQ(view_err.has_value(), c.view_fails);
    for (const auto& err : {open_err, view_err}) {
      if (!err) continue;
      EXPECT_EQ(err->kind(), StorageError::Kind::Database);
      EXPECT_NE(std::string(err->what()).find(c.message), std::string::npos) << err->what();
    }
    // The final listing succeeds with one row, which shows that deleting the parent also removed
    // its bad request.
    store.exec("DELETE FROM hotl_escalations WHERE id = " + parent);
  }
  EXPECT_EQ(open_at(at(9, 0, 0)).size(), 1u);
}

// Allow and Timeout race on a fresh request, 20 rounds in all. In each round exactly one call
// returns true, and the stored row matches the winner: a decide gives resolved with the owner, a
// resolve gives expired with no decider.
TEST_F(HotlEscalationsTest, OfADecisionRacingTheExpiryExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    auto e = escalated();
    create(e);
    auto [decided, resolved] =
        race([&] { return run_async(repo.decide_pending(e.escalation.id, HotlVerdict::Allow, "owner")); },
             [&] { return run_async(repo.resolve_pending(e.escalation.id, HotlVerdict::Timeout)); });
    ASSERT_NE(decided, resolved) << "round " << round;
    EXPECT_EQ(pending_column(e.escalation.id, "status || ' ' || ifnull(decided_by, 'NULL')"),
              decided ? "resolved owner" : "expired NULL");
  }
}

}  // namespace hotl_escalations_test
