/*
 * Exercises the SQLite-backed incident store against a freshly migrated database in each test:
 * deduplication of re-fired alerts by source and external id, concurrent upserts, a hook that runs
 * between finding a twin and refreshing it, the full status transition table, lost transition
 * races, RCA and repair history, decoding failures on corrupt rows, and recovery of in-flight
 * statuses. Every async store call goes through run(), which drives one task to completion on a
 * shared runtime, so most tests read sequentially. Tests that need real overlap spawn several
 * tasks inside a single run() call and join them in spawn order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "async/runtime.h"
#include "async/task.h"
#include "incidents/store.h"
#include "repositories/store_and_lock_probe.h"
#include "types/ids.h"

using namespace kestrune;
using namespace kestrune::incidents;
using storage::testing::MigratedStore;

namespace incident_store_test {

// A function-local static builds one runtime lazily and shares it across every test in the binary,
// so repeated run() calls reuse it instead of building a runtime per call.
async::Runtime& rt() {
  static async::Runtime runtime;
  return runtime;
}

template <typename T>
T run(async::Task<T> task) {
  // Blocks until the task finishes and returns its value; an exception thrown inside the task
  // surfaces here, which store_error depends on.
  return rt().run(std::move(task));
}

// Baseline alert. Two calls with the same external_id and the default source collide on the dedup
// key (source, external_id); tests change only the id, the severity, or a field afterwards.
NewIncident alert(std::string external_id = "sentry:1", IncidentSeverity severity = IncidentSeverity::High) {
  NewIncident a;
  a.source = "sentry";
  a.external_id = std::move(external_id);
  a.title = "DB down";
  a.severity = severity;
  a.project = "api";
  a.occurred_at = *types::Timestamp::from_unix(1700000000);
  return a;
}

// The keys are deliberately not in alphabetical order ("n" before "a"), so the raw_payload text
// check shows that received key order survives storage.
types::Json payload(int n) { return types::Json{{"n", n}, {"a", "x"}}; }

// Runs fn and returns the IncidentStoreError it throws. If nothing throws, the test is marked
// failed and a placeholder Backend error is returned, so callers can still call kind() without
// crashing; exceptions of any other type propagate.
IncidentStoreError store_error(auto&& fn) {
  try {
    fn();
  } catch (const IncidentStoreError& e) {
    return e;
  }
  ADD_FAILURE() << "no IncidentStoreError";
  return IncidentStoreError::backend("none");
}

// A re-fire that matches a non-terminal incident refreshes severity, payload and updated_at but
// keeps id, status, title and occurred_at. Once the incident is terminal, the same alert opens a
// new row.
TEST(IncidentStore, RefireKeepsTheIncidentAndTerminalStatusOpensANewOne) {
  MigratedStore db;
  SqliteIncidentStore store(db.pool());
  auto first = run(store.upsert_incident(alert(), payload(1)));
  EXPECT_FALSE(first.was_duplicate);
  EXPECT_EQ(first.incident.created_at, first.incident.updated_at);
  EXPECT_EQ(run(store.get_incident(first.incident.id)).created_at, first.incident.created_at);
  // Analyzing makes the refire land on a non-Open status, so keeping the status is actually
  // tested.
  run(store.transition_incident(first.incident.id, IncidentStatus::Analyzing));

  NewIncident again = alert("sentry:1", IncidentSeverity::Low);
  again.title = "other title";
  again.occurred_at = *types::Timestamp::from_unix(1800000000);
  auto second = run(store.upsert_incident(again, payload(2)));
  EXPECT_TRUE(second.was_duplicate);
  EXPECT_EQ(second.incident.id, first.incident.id);
  EXPECT_EQ(second.incident.status, IncidentStatus::Analyzing);
  EXPECT_EQ(second.incident.title, "DB down");
  EXPECT_EQ(second.incident.occurred_at, first.incident.occurred_at);
  // Severity follows the latest alert (High to Low), while title and occurred_at keep their first
  // values.
  EXPECT_EQ(second.incident.severity, IncidentSeverity::Low);
  EXPECT_EQ(second.incident.raw_payload, payload(2));
  EXPECT_EQ(second.incident.updated_at.subsec_nanos(), 0u);  // strftime: whole seconds
  // Compact JSON in received order.
  EXPECT_EQ(db.text("SELECT raw_payload FROM incidents"), R"({"n":2,"a":"x"})");

  // Dismissed has no outgoing moves in the transition table. The dedup lookup therefore skips this
  // row, and the identical alert on the next line creates a second incident that starts Open.
  run(store.transition_incident(first.incident.id, IncidentStatus::Dismissed));
  auto third = run(store.upsert_incident(alert(), payload(3)));
  EXPECT_FALSE(third.was_duplicate);
  EXPECT_NE(third.incident.id, first.incident.id);
  EXPECT_EQ(third.incident.status, IncidentStatus::Open);
  // The dismissed row keeps the payload from its last refire (2); the third upsert never touches
  // it.
  EXPECT_EQ(run(store.get_incident(first.incident.id)).raw_payload, payload(2));

  // Another source with the same external id is another alert.
  NewIncident other = alert();
  other.source = "datadog";
  EXPECT_FALSE(run(store.upsert_incident(other, payload(4))).was_duplicate);

  // Ids are 16-byte blobs in all three tables.
  EXPECT_EQ(db.count("SELECT count(*) FROM incidents WHERE typeof(id) <> 'blob' OR length(id) <> 16"), 0);
}

// Eight upserts of one alert run at once on a pool of 8 connections. Exactly one may report a
// fresh insert, and every result must carry the same id, so dedup has to hold under contention
// without leaving a second row.
TEST(IncidentStore, ConcurrentUpsertsOfOneAlertLeaveOneRow) {
  MigratedStore db(8);
  SqliteIncidentStore store(db.pool());
  auto results = run([&]() -> async::Task<std::vector<UpsertResult>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<UpsertResult>> tasks;
    // Every upsert is spawned before any is awaited so that they overlap; the payloads differ, but
    // only ids and the row count are asserted.
    for (int i = 0; i < 8; ++i) tasks.push_back(async::spawn_task(ex, store.upsert_incident(alert(), payload(i))));
    std::vector<UpsertResult> out;
    // Joined in spawn order, so results[0] is the first spawned task, which is not necessarily the
    // one that inserted.
    for (auto& t : tasks) out.push_back(co_await t.join());
    co_return out;
  }());
  int fresh = 0;
  for (const auto& r : results) {
    fresh += r.was_duplicate ? 0 : 1;
    EXPECT_EQ(r.incident.id, results[0].incident.id);
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM incidents"), 1);
}

// The constructor's second argument is called with the matched twin between lookup and refresh.
// Here it dismisses the twin once, as if another writer closed it in that gap; the upsert must
// then insert a fresh Open incident rather than refresh a terminal row.
TEST(IncidentStore, TwinClosedBetweenLookupAndRefreshOpensAFreshIncident) {
  MigratedStore db;
  // Declared before construction so the hook lambda can capture it by reference and call back into
  // the same store.
  std::shared_ptr<SqliteIncidentStore> store;
  bool dismissed = false;
  store = std::make_shared<SqliteIncidentStore>(db.pool(), [&](const Incident& twin) -> async::Task<void> {
    // The flag limits the hook to one dismissal, so any later twin lookup leaves rows alone.
    if (dismissed) co_return;
    dismissed = true;
    co_await store->transition_incident(twin.id, IncidentStatus::Dismissed);
  });
  auto first = run(store->upsert_incident(alert(), payload(1)));
  auto second = run(store->upsert_incident(alert(), payload(2)));
  EXPECT_TRUE(dismissed);
  EXPECT_FALSE(second.was_duplicate);
  EXPECT_NE(second.incident.id, first.incident.id);
  EXPECT_EQ(second.incident.status, IncidentStatus::Open);
  EXPECT_EQ(second.incident.raw_payload, payload(2));
  // The old row still holds payload 1, so the refresh wrote nothing into the dismissed twin.
  auto old = run(store->get_incident(first.incident.id));
  EXPECT_EQ(old.status, IncidentStatus::Dismissed);
  EXPECT_EQ(old.raw_payload, payload(1));
}

// Tries every from/to pair of the seven statuses (49 cases). Allowed moves must return the new
// status; any other move must throw IllegalTransition that names both statuses and must leave the
// stored status unchanged.
TEST(IncidentStore, TransitionTable) {
  using S = IncidentStatus;
  // Must line up index by index with paths, because all[from] names the status that paths[from]
  // reaches; for example, index 3 is Repairing, reached via Analyzing and AwaitingApproval.
  const S all[] = {S::Open, S::Analyzing, S::AwaitingApproval, S::Repairing, S::Resolved, S::Failed, S::Dismissed};
  // Route to each starting status through allowed moves.
  const std::vector<std::vector<S>> paths = {
      {},
      {S::Analyzing},
      {S::Analyzing, S::AwaitingApproval},
      {S::Analyzing, S::AwaitingApproval, S::Repairing},
      {S::Analyzing, S::AwaitingApproval, S::Repairing, S::Resolved},
      {S::Analyzing, S::AwaitingApproval, S::Repairing, S::Failed},
      {S::Dismissed},
  };
  // Resolved, Failed and Dismissed have no outgoing pairs, so they are terminal here; Analyzing is
  // the only status that may return to Open.
  const std::set<std::pair<S, S>> allowed = {
      {S::Open, S::Analyzing},
      {S::Open, S::Dismissed},
      {S::Analyzing, S::Open},
      {S::Analyzing, S::AwaitingApproval},
      {S::Analyzing, S::Dismissed},
      {S::AwaitingApproval, S::Repairing},
      {S::AwaitingApproval, S::Dismissed},
      {S::Repairing, S::Resolved},
      {S::Repairing, S::Failed},
      {S::Repairing, S::Dismissed},
  };
  MigratedStore db;
  SqliteIncidentStore store(db.pool());
  int n = 0;
  for (size_t from = 0; from < paths.size(); ++from) {
    for (S to : all) {
      // Each pair gets its own incident with a unique external id ("x:0", "x:1", ...), so no case
      // can dedup into an earlier case's row.
      auto created = run(store.upsert_incident(alert("x:" + std::to_string(n++)), payload(0)));
      for (S step : paths[from]) run(store.transition_incident(created.incident.id, step));
      const S start = all[from];
      SCOPED_TRACE(std::string(to_string(start)) + " -> " + std::string(to_string(to)));
      if (allowed.count({start, to})) {
        EXPECT_EQ(run(store.transition_incident(created.incident.id, to)).status, to);
      } else {
        auto e = store_error([&] { run(store.transition_incident(created.incident.id, to)); });
        EXPECT_EQ(e.kind(), IncidentStoreError::Kind::IllegalTransition);
        EXPECT_EQ(e.from(), to_string(start));
        EXPECT_EQ(e.to(), to_string(to));
        EXPECT_EQ(run(store.get_incident(created.incident.id)).status, start);
      }
    }
  }
  // A random id matches no row, so the error kind is NotFound rather than IllegalTransition.
  auto missing = store_error([&] { run(store.transition_incident(types::random_uuid_bytes(), S::Dismissed)); });
  EXPECT_EQ(missing.kind(), IncidentStoreError::Kind::NotFound);
}

// Six concurrent Open-to-Analyzing moves: one wins, and each loser must report the status it
// actually found (analyzing), not the Open it started from.
TEST(IncidentStore, LostRaceReportsTheStoredStatus) {
  MigratedStore db(8);
  SqliteIncidentStore store(db.pool());
  auto id = run(store.upsert_incident(alert(), payload(0))).incident.id;
  // Six analyses race from open: one wins, the others see analyzing.
  auto outcomes = run([&]() -> async::Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<Incident>> tasks;
    for (int i = 0; i < 6; ++i)
      tasks.push_back(async::spawn_task(ex, store.transition_incident(id, IncidentStatus::Analyzing)));
    std::vector<std::string> out;
    for (auto& t : tasks) {
      try {
        // join rethrows the task's error; catching it per task keeps one loser from aborting the
        // whole collection.
        co_await t.join();
        out.push_back("ok");
      } catch (const IncidentStoreError& e) {
        out.push_back(e.display());
      }
    }
    co_return out;
  }());
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1);
  for (const auto& o : outcomes) {
    if (o != "ok") {
      // Both sides name analyzing because the winner had already moved the row; the bytes between
      // them are the separator used by display().
      EXPECT_EQ(o, "illegal status transition: analyzing \xE2\x86\x92 analyzing");
    }
  }
}

// Covers empty history, RCA ordering, action-item JSON round-trip, blob ids in the RCA and repair
// tables, and NotFound for rows that reference a missing incident or RCA.
TEST(IncidentStore, HistoryRcasRepairsAndForeignKeys) {
  MigratedStore db;
  SqliteIncidentStore store(db.pool());
  auto incident = run(store.upsert_incident(alert(), payload(0))).incident;
  // A fresh incident yields an empty history, not NotFound.
  auto empty = run(store.incident_history(incident.id));
  EXPECT_TRUE(empty.rcas.empty());
  EXPECT_TRUE(empty.repairs.empty());

  IncidentRca rca;
  rca.incident_id = incident.id;
  rca.session_id = incident_session_label(incident.id);
  rca.summary = "s";
  rca.root_cause = "r";
  rca.confidence = 0.6;
  rca.action_items = types::Json::array({types::Json{{"priority", "P1"}, {"assignee", "a"}}});
  rca.created_at = *types::Timestamp::from_unix(1700000000);
  std::vector<IncidentId> ids;
  for (int i = 0; i < 2; ++i) {  // equal created_at: the later insert comes first
    // Only the id changes between the two inserts, so created_at ties and ordering falls to the
    // rule in the comment above.
    rca.id = types::random_uuid_bytes();
    ids.push_back(rca.id);
    run(store.insert_rca(rca));
  }
  // The repair points at the second RCA and reuses its session label.
  IncidentRepair repair{types::random_uuid_bytes(), incident.id, ids[1], rca.session_id, true, "done",
                        types::Timestamp::now()};
  run(store.insert_repair(repair));
  auto history = run(store.incident_history(incident.id));
  ASSERT_EQ(history.rcas.size(), 2u);
  // The later insert, ids[1], sorts first.
  EXPECT_EQ(history.rcas[0].id, ids[1]);
  EXPECT_EQ(history.rcas[0].action_items, rca.action_items);
  ASSERT_EQ(history.repairs.size(), 1u);
  EXPECT_TRUE(history.repairs[0].ok);
  EXPECT_EQ(db.count("SELECT count(*) FROM incident_rcas WHERE typeof(id) = 'blob' AND length(incident_id) = 16"), 2);
  EXPECT_EQ(db.count("SELECT count(*) FROM incident_repairs WHERE typeof(rca_id) = 'blob' AND length(id) = 16"), 1);

  rca.id = types::random_uuid_bytes();
  rca.incident_id = types::random_uuid_bytes();
  // An unknown incident reference is reported as NotFound rather than Backend.
  EXPECT_EQ(store_error([&] { run(store.insert_rca(rca)); }).kind(), IncidentStoreError::Kind::NotFound);
  repair.id = types::random_uuid_bytes();
  repair.rca_id = types::random_uuid_bytes();
  // incident_id is still valid here, so the unknown rca_id alone triggers NotFound.
  EXPECT_EQ(store_error([&] { run(store.insert_repair(repair)); }).kind(), IncidentStoreError::Kind::NotFound);
  EXPECT_EQ(store_error([&] { run(store.incident_history(types::random_uuid_bytes())); }).kind(),
            IncidentStoreError::Kind::NotFound);
}

// Each case corrupts one column behind the store's back; list_incidents must then fail as Backend
// with a message that starts with the given prefix. The JSON case matches only a prefix because
// parser detail follows it.
TEST(IncidentStore, UndecodableRowsFailEveryReadAsBackend) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UPDATE incidents SET status = 'closed'", "backend: unknown incident status in DB: closed"},
      {"UPDATE incidents SET severity = 'HIGH'", "backend: unknown severity in DB: HIGH"},
      {"UPDATE incidents SET raw_payload = '{'", "backend: corrupt JSON in incidents.raw_payload: "},
  };
  for (const auto& [sql, expected] : cases) {
    MigratedStore db;
    SqliteIncidentStore store(db.pool());
    run(store.upsert_incident(alert(), payload(0)));
    // Check constraints are turned off only for this one write so that the invalid values can be
    // stored at all.
    db.exec("PRAGMA ignore_check_constraints = ON; " + sql + "; PRAGMA ignore_check_constraints = OFF;");
    auto e = store_error([&] { run(store.list_incidents(std::nullopt)); });
    EXPECT_EQ(e.kind(), IncidentStoreError::Kind::Backend);
    // rfind(expected, 0) == 0 is a starts-with test.
    EXPECT_EQ(e.display().rfind(expected, 0), 0u) << e.display();
  }
  // A text id written by another tool.
  MigratedStore db;
  SqliteIncidentStore store(db.pool());
  run(store.upsert_incident(alert(), payload(0)));
  db.exec(
      "INSERT INTO incidents (id, source, external_id, title, severity, occurred_at, raw_payload) VALUES "
      "('9b2f6a1e-0000-4000-8000-000000000000', 'manual', 'm', 't', 'low', '2026-01-01T00:00:00Z', '{}')");
  EXPECT_EQ(store_error([&] { run(store.list_incidents(std::nullopt)); }).kind(), IncidentStoreError::Kind::Backend);
  // No row is Failed, so nothing is decoded and the filtered read returns empty instead of failing
  // on the text id.
  EXPECT_TRUE(run(store.list_incidents(IncidentStatus::Failed)).empty());
}

// Recovery sends Analyzing back to Open and Repairing to Failed, reports each move with its from
// and to, and leaves Open rows alone. A second run finds nothing to move.
TEST(IncidentStore, RecoverStuckIncidents) {
  MigratedStore db;
  SqliteIncidentStore store(db.pool());
  EXPECT_TRUE(run(store.recover_stuck_incidents()).empty());
  auto a = run(store.upsert_incident(alert("a"), payload(0))).incident.id;
  auto b = run(store.upsert_incident(alert("b"), payload(0))).incident.id;
  auto c = run(store.upsert_incident(alert("c"), payload(0))).incident.id;
  run(store.transition_incident(a, IncidentStatus::Analyzing));
  // b walks the allowed path to reach Repairing.
  for (auto s : {IncidentStatus::Analyzing, IncidentStatus::AwaitingApproval, IncidentStatus::Repairing}) {
    run(store.transition_incident(b, s));
  }
  auto moved = run(store.recover_stuck_incidents());
  ASSERT_EQ(moved.size(), 2u);
  for (const auto& m : moved) {
    if (m.id == a) {
      EXPECT_EQ(m.from, IncidentStatus::Analyzing);
      EXPECT_EQ(m.to, IncidentStatus::Open);
    } else {
      EXPECT_EQ(m.id, b);
      EXPECT_EQ(m.from, IncidentStatus::Repairing);
      EXPECT_EQ(m.to, IncidentStatus::Failed);
    }
  }
  EXPECT_EQ(run(store.get_incident(a)).status, IncidentStatus::Open);
  EXPECT_EQ(run(store.get_incident(b)).status, IncidentStatus::Failed);
  EXPECT_EQ(run(store.get_incident(c)).status, IncidentStatus::Open);
  EXPECT_TRUE(run(store.recover_stuck_incidents()).empty());
}

}  // namespace incident_store_test
