/*
 * Checks that SinkAuditAppender puts each job run's audit entry into the SQLite audit chain, and
 * that writer failures become AuditAppendError. The first test fires a job that fails once and
 * then succeeds. It reads back both audit rows and verifies the chain with the sink's key, while a
 * different key is rejected. The second test makes the store refuse inserts through a SQL trigger,
 * then passes an actor with an embedded NUL byte, which is refused before anything is stored.
 */
#include "scheduler/sink_audit_appender.h"

#include <gtest/gtest.h>

#include "audit/audit_error.h"
#include "audit/audit_reader.h"
#include "runner_fakes.h"
#include "store_fixture.h"

namespace kestrune::scheduler {
namespace {

using namespace testing;

TEST(SinkAuditAppender, RunsEnterTheChainAndVerify) {
  MigratedStore store;
  auto repo = std::make_shared<SqliteJobRepository>(store.pool());
  auto sink = std::make_shared<const audit::SqliteAuditSink>("scheduler-test-key", store.pool(), false);
  JobRunnerParts parts;
  parts.jobs = repo;
  parts.runs = repo;
  parts.executor = std::make_shared<ScriptedExecutor>(
      std::vector{ScriptedExecutor::fail("first try failed"), ScriptedExecutor::ok("done")});
  parts.audit = std::make_shared<SinkAuditAppender>(sink);
  // The recorded sleeper keeps the retry wait from pausing the test.
  parts.sleeper = RecordedSleeps{}.sleeper();
  auto runner = std::make_shared<JobRunner>(std::move(parts));
  run(repo->upsert(make_job("daily-report", Trigger::Interval{60})));
  run(runner->fire_now("daily-report"));

  auto rows = run(audit::fetch_audit_rows(store.pool(), std::string(audit::kAuditTenantId), std::nullopt,
                                          std::nullopt, -1));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NO_THROW(audit::walk_audit_chain("scheduler-test-key", audit::kGenesisHmac, rows));
  EXPECT_THROW(audit::walk_audit_chain("another key", audit::kGenesisHmac, rows), audit::AuditError);
  for (const auto& row : rows) {
    EXPECT_EQ(row.entry.actor, "scheduler:daily-report");
    EXPECT_EQ(row.entry.action, "scheduler.job_run");
    EXPECT_EQ(row.entry.resource, "job:daily-report");
  }
  EXPECT_EQ(rows[0].entry.details["status"], "failed");
  EXPECT_EQ(rows[0].entry.details["error"], "first try failed");
  EXPECT_EQ(rows[1].entry.details["status"], "succeeded");
  auto runs = run(repo->list_runs("daily-report", 10));
  ASSERT_EQ(runs.size(), 2u);
  // list_runs returns newest first, so runs[0] is the second, successful attempt, which matches
  // the second audit row.
  EXPECT_EQ(rows[1].entry.details["run_id"], runs[0].id);
}

TEST(SinkAuditAppender, AWriterFailureIsItsDisplayText) {
  MigratedStore store;
  store.exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  SinkAuditAppender appender(std::make_shared<const audit::SqliteAuditSink>("k", store.pool(), false));
  audit::AuditEntry entry;
  entry.actor = "scheduler:x";
  entry.action = "scheduler.job_run";
  entry.resource = "job:x";
  entry.details = types::Json::object();
  try {
    run(appender.append(entry));
    ADD_FAILURE() << "append accepted";
  } catch (const AuditAppendError& e) {
    // rfind at position 0 tests for a prefix: the text must start with "db: " and carry the
    // trigger's message.
    EXPECT_EQ(e.display().rfind("db: ", 0), 0u) << e.display();
    EXPECT_NE(e.display().find("audit refused"), std::string::npos) << e.display();
  }
  // An entry the writer refuses before touching the store.
  entry.actor = std::string("scheduler:\0x", 12);
  try {
    run(appender.append(entry));
    ADD_FAILURE() << "append accepted";
  } catch (const AuditAppendError& e) {
    EXPECT_EQ(e.display().rfind("canonical encoding failed: ", 0), 0u) << e.display();
  }
}

}  // namespace
}  // namespace kestrune::scheduler
