/*
 * Exercises SqliteJobRepository against a migrated SQLite store from the fixture. It checks both
 * the rows the repository writes, read back with raw SQL through store.text and store.count, and
 * the values it decodes on the way back. The fixture wraps upsert, get and insert_run in run() so
 * each test drives the coroutines to completion. failure() turns a RepositoryError into its
 * display text so error messages compare as plain strings. The tests cover upsert's rule of
 * keeping the first created_at, not-found errors, run removal with their job, fire-time updates,
 * the ordering and limits of list, due and list_reactive, decoding of malformed or foreign rows,
 * and the run table.
 */
#include "scheduler/job_store.h"

#include <limits>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace kestrune::scheduler {
namespace {

using namespace testing;
using types::Json;

// Each test gets a fresh migrated database and a repository over its pool; repo is declared after
// store because members initialise in declaration order, so the pool exists when repo is built.
struct JobStoreTest : ::testing::Test {
  MigratedStore store;
  SqliteJobRepository repo{store.pool()};

  void upsert(ScheduledJob job) { run(repo.upsert(std::move(job))); }
  ScheduledJob get(std::string id) { return run(repo.get(std::move(id))); }
  // Keeps the order the repository returned, so ordering assertions compare plain string vectors.
  std::vector<std::string> ids(const std::vector<ScheduledJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  }
  // Returns the RepositoryError display text, or an empty string when the work completes;
  // exceptions of any other type pass through and fail the test.
  template <typename T>
  std::string failure(asio::awaitable<T> work) {
    try {
      (void)run(std::move(work));
    } catch (const RepositoryError& e) {
      return e.display();
    }
    return "";
  }
  // Inserts a Running run for job_id with start and creation times fixed at 2024-05-01 10:00 and
  // returns the id the store assigned; the job row must already exist, as RunFailures shows the
  // foreign-key error otherwise.
  int64_t add_run(const std::string& job_id, uint32_t attempt = 1) {
    JobRun r;
    r.job_id = job_id;
    r.status = JobRunStatus::Running;
    r.attempt = attempt;
    r.started_at = at(2024, 5, 1, 10);
    r.created_at = at(2024, 5, 1, 10);
    return run(repo.insert_run(r)).id;
  }
};

// The JSON columns are stored compact with keys in field order, and the multiplier set from the
// integer 2 is written as 2.0. An unset description becomes SQL NULL and enabled is stored as the
// integer 1. Timestamps are written as RFC 3339 text with +00:00, showing .500 for half a second
// and no fraction when it is zero.
TEST_F(JobStoreTest, StoredFormsAndUpsertKeepsTheFirstCreatedAt) {
  auto first = make_job("j1", Trigger::GitPush{"https://g/r.git", "main"}, at(2024, 1, 1));
  // The spaces in this source text vanish from the column, because the payload is re-serialised
  // compactly on storage.
  first.payload = types::parse_json(R"({"prompt": "hi", "kind": "x", "a": [1, 2.5]})");
  first.retry_policy.multiplier = 2;
  upsert(first);
  EXPECT_EQ(store.text("SELECT trigger FROM scheduled_jobs"),
            R"({"type":"git_push","repo_url":"https://g/r.git","branch":"main"})");
  EXPECT_EQ(store.text("SELECT payload FROM scheduled_jobs"), R"({"prompt":"hi","kind":"x","a":[1,2.5]})");
  EXPECT_EQ(store.text("SELECT retry_policy FROM scheduled_jobs"),
            R"({"max_attempts":3,"initial_backoff_secs":30,"multiplier":2.0,"max_backoff_secs":3600})");
  EXPECT_EQ(store.text("SELECT sinks FROM scheduled_jobs"), "[]");
  EXPECT_EQ(store.count("SELECT description IS NULL FROM scheduled_jobs"), 1);
  EXPECT_EQ(store.text("SELECT typeof(enabled) || enabled FROM scheduled_jobs"), "integer1");
  EXPECT_EQ(get("j1"), first);

  auto second = make_job("j1", Trigger::Interval{60}, at(2025, 6, 1));
  second.name = "renamed";
  second.description = "now described";
  second.sinks = {"inbox:owner"};
  second.enabled = false;
  second.next_fire_at = at(2025, 6, 1, 0, 0, 0, 500000000);
  second.last_fire_at = at(2025, 5, 31);
  second.updated_at = at(2025, 6, 2);
  upsert(second);
  auto stored = get("j1");
  // The second upsert on id j1 replaces every field except created_at, which keeps the first row's
  // 2024-01-01.
  auto expected = second;
  expected.created_at = at(2024, 1, 1);
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(store.text("SELECT next_fire_at FROM scheduled_jobs"), "2025-06-01T00:00:00.500+00:00");
  EXPECT_EQ(store.text("SELECT last_fire_at FROM scheduled_jobs"), "2025-05-31T00:00:00+00:00");
  EXPECT_EQ(store.text("SELECT sinks FROM scheduled_jobs"), R"(["inbox:owner"])");
}

// Each not-found error names the missing key; a run is named "run:<id>" so it cannot be confused
// with a job id.
TEST_F(JobStoreTest, MissingRowsAreNotFoundWithTheirIds) {
  EXPECT_EQ(failure(repo.get("nope")), "not found: nope");
  EXPECT_EQ(failure(repo.remove("nope")), "not found: nope");
  EXPECT_EQ(failure(repo.set_fire_times("nope", at(2024, 1, 1), std::nullopt)), "not found: nope");
  EXPECT_EQ(failure(repo.update_run(42, JobRunStatus::Failed, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt)),
            "not found: run:42");
}

// Removing job a also deletes its two runs, leaving only b's row and b's single run.
TEST_F(JobStoreTest, DeleteTakesTheRunsAlong) {
  upsert(make_job("a", Trigger::Interval{60}));
  upsert(make_job("b", Trigger::Interval{60}));
  add_run("a");
  add_run("a");
  add_run("b");
  run(repo.remove("a"));
  EXPECT_EQ(store.count("SELECT count(*) FROM scheduled_job_runs"), 1);
  EXPECT_EQ(store.count("SELECT count(*) FROM scheduled_jobs"), 1);
}

// set_fire_times writes last_fire_at and next_fire_at, where a nullopt next clears the column to
// NULL, and refreshes updated_at while leaving enabled untouched. The GLOB shows updated_at is
// written in whole seconds with a Z suffix, unlike the +00:00 form used for fire times.
TEST_F(JobStoreTest, SetFireTimesTouchesOnlyItsColumns) {
  auto job = make_job("a", Trigger::Interval{60});
  job.enabled = false;
  job.next_fire_at = at(2024, 5, 1);
  upsert(job);
  run(repo.set_fire_times("a", at(2024, 5, 2, 10), std::nullopt));
  auto stored = get("a");
  EXPECT_EQ(stored.last_fire_at, at(2024, 5, 2, 10));
  EXPECT_EQ(stored.next_fire_at, std::nullopt);
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(store.count("SELECT next_fire_at IS NULL FROM scheduled_jobs"), 1);
  EXPECT_TRUE(store.count("SELECT updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z'"
                          " FROM scheduled_jobs"));
  run(repo.set_fire_times("a", at(2024, 5, 2, 10), at(2024, 5, 2, 10, 1)));
  EXPECT_EQ(store.text("SELECT next_fire_at FROM scheduled_jobs"), "2024-05-02T10:01:00+00:00");
}

// list orders by created_at, and the tie on 2024-01-02 goes to id, so a comes before b. It
// includes disabled jobs, returns nothing for limit 0, and the largest uint64 limit still returns
// all four rows.
TEST_F(JobStoreTest, ListOrderAndLimits) {
  upsert(make_job("b", Trigger::Interval{1}, at(2024, 1, 2)));
  upsert(make_job("c", Trigger::Webhook{"r"}, at(2024, 1, 1)));
  upsert(make_job("a", Trigger::Interval{1}, at(2024, 1, 2)));
  auto disabled = make_job("d", Trigger::Interval{1}, at(2024, 1, 3));
  disabled.enabled = false;
  upsert(disabled);
  EXPECT_EQ(ids(run(repo.list(0))), std::vector<std::string>{});
  EXPECT_EQ(ids(run(repo.list(2))), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ids(run(repo.list(std::numeric_limits<uint64_t>::max()))),
            (std::vector<std::string>{"c", "a", "b", "d"}));
}

// Only enabled jobs with event-driven triggers (webhook, file watch, git push, db poll) come back;
// the cron job and the disabled webhook are left out. The order is not part of the contract
// checked here, hence the sort.
TEST_F(JobStoreTest, ListReactiveKeepsEnabledEventJobs) {
  upsert(make_job("cron", Trigger::Cron{"0 0 8 * * *"}));
  upsert(make_job("hook", Trigger::Webhook{"deploy"}));
  upsert(make_job("file", Trigger::FileWatch{"/data/in"}));
  upsert(make_job("git", Trigger::GitPush{"u", "b"}));
  upsert(make_job("db", Trigger::DbPoll{"SELECT 1"}));
  auto off = make_job("off", Trigger::Webhook{"deploy"});
  off.enabled = false;
  upsert(off);
  auto got = ids(run(repo.list_reactive()));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"db", "file", "git", "hook"}));
}

// due returns only enabled, time-triggered jobs. Those without a next_fire_at sort first: here
// ran-out, created in February, precedes cron-new, created in March. The rest follow in
// next_fire_at order, with 11:00 before 12:00.
TEST_F(JobStoreTest, DueReturnsTimeTriggeredJobsInFireOrder) {
  const auto now = at(2024, 5, 1, 12);
  // Forty enabled event-driven jobs, all older than the due jobs: they must
  // not use up the limit.
  for (int i = 0; i < 40; ++i) {
    upsert(make_job("hook" + std::to_string(i), Trigger::Webhook{"r"}, at(2020, 1, 1, 0, 0, i)));
  }
  auto interval = make_job("interval", Trigger::Interval{60}, at(2024, 1, 1));
  interval.next_fire_at = at(2024, 5, 1, 11);
  upsert(interval);
  EXPECT_EQ(ids(run(repo.due(now, 32))), std::vector<std::string>{"interval"});

  auto never_fired = make_job("cron-new", Trigger::Cron{"0 0 8 * * *"}, at(2024, 3, 1));
  upsert(never_fired);
  auto proactive = make_job("proactive", Trigger::Proactive{"p", 60}, at(2024, 1, 1));
  proactive.next_fire_at = at(2024, 5, 1, 12);  // exactly now: due
  upsert(proactive);
  auto future = make_job("future", Trigger::Interval{60});
  // One millisecond after now, so not yet due: the comparison includes now itself but keeps
  // sub-second precision.
  future.next_fire_at = at(2024, 5, 1, 12, 0, 0, 1000000);
  upsert(future);
  auto disabled = make_job("disabled", Trigger::Interval{60});
  disabled.enabled = false;
  disabled.next_fire_at = at(2024, 1, 1);
  upsert(disabled);
  auto fired_out = make_job("ran-out", Trigger::Cron{"0 0 0 * * * 2020"}, at(2024, 2, 1));
  fired_out.last_fire_at = at(2024, 2, 1);
  upsert(fired_out);  // no further fire time: due at once by the store's rule

  EXPECT_EQ(ids(run(repo.due(now, 32))),
            (std::vector<std::string>{"ran-out", "cron-new", "interval", "proactive"}));
  // A limit of 2 keeps the head of the fire order, so the two jobs without a next fire time win
  // over the interval and proactive jobs.
  EXPECT_EQ(ids(run(repo.due(now, 2))), (std::vector<std::string>{"ran-out", "cron-new"}));
  EXPECT_EQ(ids(run(repo.due(now, 0))), std::vector<std::string>{});
}

// Each case breaks the row with raw SQL in its own fresh store, so one case's damage cannot reach
// the next. list must then fail with a Backend-kind RepositoryError whose display carries the JSON
// decoder's message.
TEST_F(JobStoreTest, RowsThatDoNotFitTheModelFailListingsWithBackend) {
  upsert(make_job("good", Trigger::Interval{60}));
  struct Case {
    const char* name;
    const char* sql;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"foreign trigger type", R"(UPDATE scheduled_jobs SET trigger = '{"type":"hourly"}')",
       "backend: json: unknown variant `hourly`, expected one of `cron`, `interval`, `file_watch`, `webhook`, "
       "`git_push`, `db_poll`, `proactive`"},
      {"missing field", R"(UPDATE scheduled_jobs SET trigger = '{"type":"cron"}')",
       "backend: json: missing field `expr`"},
      {"negative attempts",
       R"(UPDATE scheduled_jobs SET retry_policy = '{"max_attempts":-1,"initial_backoff_secs":1,"multiplier":1,"max_backoff_secs":1}')",
       "backend: json: invalid value: integer `-1`, expected u32"},
      {"sinks not strings", R"(UPDATE scheduled_jobs SET sinks = '[1]')",
       "backend: json: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    MigratedStore fresh;
    SqliteJobRepository r{fresh.pool()};
    run(r.upsert(make_job("good", Trigger::Interval{60})));
    fresh.exec(c.sql);
    try {
      (void)run(r.list(10));
      ADD_FAILURE() << c.name;
    } catch (const RepositoryError& e) {
      EXPECT_EQ(e.kind(), RepositoryError::Kind::Backend) << c.name;
      EXPECT_EQ(e.display(), c.message) << c.name;
    }
  }
  // Text that is not JSON, and a value of another storage class: the
  // database layer's decode message, naming the column.
  for (const char* sql : {"UPDATE scheduled_jobs SET payload = 'not json'", "UPDATE scheduled_jobs SET payload = x'7b7d'"}) {
    MigratedStore fresh;
    SqliteJobRepository r{fresh.pool()};
    run(r.upsert(make_job("good", Trigger::Interval{60})));
    fresh.exec(sql);
    try {
      (void)run(r.list(10));
      ADD_FAILURE() << sql;
    } catch (const RepositoryError& e) {
      EXPECT_EQ(e.kind(), RepositoryError::Kind::Backend);
      // Only the column name is checked, since the rest of the text comes from the database layer.
      EXPECT_NE(e.display().find("payload"), std::string::npos) << e.display();
    }
  }
  // One bad row fails listings, not the get of another id.
  upsert(make_job("bad", Trigger::Interval{60}, at(2024, 2, 1)));
  store.exec(R"(UPDATE scheduled_jobs SET trigger = '{"type":"hourly"}' WHERE id = 'bad')");
  // list reads every row, so the one bad row fails it, while get of "good" reads only that row and
  // succeeds.
  EXPECT_NE(failure(repo.list(10)), "");
  EXPECT_EQ(get("good").id, "good");
}

// The inserted row holds timestamps as space-separated text, Unix seconds, a Julian day number and
// RFC 3339 with an offset. get turns each into the same UTC timestamp type, so 10:00:00.25+02:00
// becomes 08:00:00.25 UTC. The retry policy given as a JSON array decodes by position, and the
// omitted sinks and enabled columns take their defaults. Reading does not rewrite the row, so
// created_at still holds the Julian number afterwards.
TEST_F(JobStoreTest, TimestampsWrittenByOtherToolsDecode) {
  // Written by the sqlite3 tool in every form the store accepts.
  sqlite3_tool(store,
               "INSERT INTO scheduled_jobs (id, name, trigger, payload, retry_policy, next_fire_at, last_fire_at, "
               "created_at, updated_at) VALUES ('t', 'n', '{\"type\":\"interval\",\"secs\":5}', 'null', "
               "'[1,2,3,4]', '2024-05-01 08:00:00', 1714550400, 2460431.5, '2024-05-01T10:00:00.25+02:00');");
  auto job = get("t");
  EXPECT_EQ(job.next_fire_at, at(2024, 5, 1, 8));
  EXPECT_EQ(job.last_fire_at, at(2024, 5, 1, 8));
  EXPECT_EQ(job.created_at, at(2024, 5, 1));
  EXPECT_EQ(job.updated_at, at(2024, 5, 1, 8, 0, 0, 250000000));
  EXPECT_EQ(job.trigger, Trigger(Trigger::Interval{5}));
  EXPECT_EQ(job.retry_policy, (RetryPolicy{1, 2, 3.0, 4}));
  EXPECT_TRUE(job.payload.is_null());
  EXPECT_TRUE(job.sinks.empty());  // the column default
  EXPECT_TRUE(job.enabled);
  EXPECT_EQ(store.text("SELECT created_at FROM scheduled_jobs WHERE id = 't'"), "2460431.5");
}

// Run ids increase with each insert, and list_runs returns the newest id first: r2, then r1,
// although both share one started_at. It honours limits 0, 1 and the uint64 maximum, and returns
// an empty list for a job with no runs.
TEST_F(JobStoreTest, RunsInsertUpdateAndList) {
  upsert(make_job("a", Trigger::Interval{60}));
  int64_t r1 = add_run("a");
  int64_t r2 = add_run("a", 2);
  EXPECT_GT(r2, r1);
  EXPECT_EQ(store.text("SELECT started_at FROM scheduled_job_runs WHERE id = " + std::to_string(r1)),
            "2024-05-01T10:00:00+00:00");

  store.exec("INSERT INTO sessions (id, user_id, model, status, created_at, updated_at) "
             "VALUES ('s1', 'u', 'm', 'active', 'x', 'x')");
  run(repo.update_run(r1, JobRunStatus::Succeeded, at(2024, 5, 1, 10, 0, 1), std::nullopt, std::string("out"),
                      std::string("s1")));
  // A later update without output or session keeps both.
  run(repo.update_run(r1, JobRunStatus::Failed, at(2024, 5, 1, 10, 0, 2), std::string("boom"), std::nullopt,
                      std::nullopt));
  auto runs = run(repo.list_runs("a", 10));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, r2);
  EXPECT_EQ(runs[0].attempt, 2u);
  EXPECT_EQ(runs[0].finished_at, std::nullopt);
  // r1 ends Failed with the second update's finish time and error, yet keeps output "out" and
  // session "s1" from the first update, because nullopt leaves those columns alone.
  JobRun expected{r1, "a", JobRunStatus::Failed, 1, at(2024, 5, 1, 10), at(2024, 5, 1, 10, 0, 2),
                  "s1", "boom", "out", at(2024, 5, 1, 10)};
  EXPECT_EQ(runs[1], expected);

  EXPECT_EQ(run(repo.list_runs("a", 0)).size(), 0u);
  EXPECT_EQ(run(repo.list_runs("a", 1)).front().id, r2);
  EXPECT_EQ(run(repo.list_runs("nobody", 10)).size(), 0u);
  EXPECT_EQ(run(repo.list_runs("a", std::numeric_limits<uint64_t>::max())).size(), 2u);
}

// An attempt above 2147483647 is written as 2147483647, and a stored -3 reads back as 0. A stored
// 4294967296 is past the uint32 range, and reading it fails with a backend error rather than
// clamping.
TEST_F(JobStoreTest, RunAttemptsAreClampedBothWays) {
  upsert(make_job("a", Trigger::Interval{60}));
  int64_t id = add_run("a", std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(store.count("SELECT attempt FROM scheduled_job_runs WHERE id = " + std::to_string(id)), 2147483647);
  store.exec("UPDATE scheduled_job_runs SET attempt = -3");
  EXPECT_EQ(run(repo.list_runs("a", 1)).front().attempt, 0u);
  store.exec("UPDATE scheduled_job_runs SET attempt = 4294967296");
  EXPECT_EQ(failure(repo.list_runs("a", 1)).rfind("backend: ", 0), 0u);
}

// Inserting a run for a job id with no row fails with a backend error carrying the database's
// FOREIGN KEY message and stores nothing. Status text is matched exactly, so capitalised "Running"
// is rejected just like the unknown "timeout".
TEST_F(JobStoreTest, RunFailures) {
  // A job id without a job row: Backend (foreign key), nothing stored.
  JobRun orphan;
  orphan.job_id = "ghost";
  orphan.status = JobRunStatus::Running;
  orphan.created_at = at(2024, 1, 1);
  auto text = failure(repo.insert_run(orphan));
  EXPECT_EQ(text.rfind("backend: ", 0), 0u) << text;
  EXPECT_NE(text.find("FOREIGN KEY"), std::string::npos) << text;
  EXPECT_EQ(store.count("SELECT count(*) FROM scheduled_job_runs"), 0);

  upsert(make_job("a", Trigger::Interval{60}));
  add_run("a");
  for (const char* status : {"Running", "timeout"}) {
    store.exec(std::string("UPDATE scheduled_job_runs SET status = '") + status + "'");
    EXPECT_EQ(failure(repo.list_runs("a", 10)), std::string("backend: unknown status ") + status);
  }
}

}  // namespace
}  // namespace kestrune::scheduler
