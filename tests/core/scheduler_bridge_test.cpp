// The scheduler's bridge services on a migrated store: the owner's listing
// and fire-now, job creation and webhook registration, webhook firing, the
// sessions of scheduled runs (read back with the sqlite3 program), the
// re-index executor, cron triggers, and one job run end to end through the
// agent runtime into a session and the audit chain.
#include "core/scheduler_bridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "audit/audit_error.h"
#include "audit/audit_reader.h"
#include "llm/mock.h"
#include "rag/retriever.h"
#include "scheduler/job_json.h"
#include "scheduler/runner_fakes.h"
#include "scheduler/runtime_executor.h"
#include "scheduler/sink_audit_appender.h"
#include "scheduler/store_fixture.h"
#include "scheduler/timing.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"

namespace kestrune::core {
namespace {

using namespace scheduler;
using namespace scheduler::testing;

// Fixed instant used by the runner's fake clock and the admin's now function, so horizons and due
// times below are offsets from it.
const types::Timestamp kNow = at(2025, 6, 1, 12);

// Runs f and returns the caught exception of type E; other exception types propagate.
template <typename E, typename F>
E thrown(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  // When nothing is thrown the failure is recorded and a logic_error is thrown, so the caller
  // never goes on with a default-made error.
  ADD_FAILURE() << "nothing thrown";
  throw std::logic_error("expected an error");
}

class BridgeTest : public ::testing::Test {
 protected:
  MigratedStore store;
  std::shared_ptr<SqliteJobRepository> repo = std::make_shared<SqliteJobRepository>(store.pool());
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();

  // Builds a runner on the shared repository. Run records go to the repository itself unless a
  // replacement run store is passed, which lets a test inject failing run writes; sleeps are
  // recorded, not taken, and the clock stays at kNow.
  std::shared_ptr<JobRunner> runner(std::shared_ptr<JobRunRepository> runs = nullptr) {
    JobRunnerParts parts;
    parts.jobs = repo;
    parts.runs = runs ? runs : repo;
    parts.executor = executor;
    parts.audit = std::make_shared<NullAuditAppender>();
    parts.sleeper = RecordedSleeps{}.sleeper();
    FakeClock clock;
    clock.set(kNow);
    parts.clock = clock.clock();
    return std::make_shared<JobRunner>(std::move(parts));
  }
  // Listing and fire-now admin over the same repository, with "now" fixed at kNow.
  RunnerSchedulerAdmin admin(std::shared_ptr<JobRunRepository> runs = nullptr) {
    return RunnerSchedulerAdmin(repo, runner(std::move(runs)), [] { return kNow; });
  }
  // Stores a make_job job with the given next fire time and enabled flag; the creation time
  // defaults to one fixed instant.
  void add(std::string id, Trigger trigger, std::optional<types::Timestamp> next = std::nullopt, bool enabled = true,
           types::Timestamp created = at(2024, 1, 1)) {
    ScheduledJob job = make_job(std::move(id), std::move(trigger), created);
    job.next_fire_at = next;
    job.enabled = enabled;
    run(repo->upsert(std::move(job)));
  }
};

// Of these eight jobs only four are listed: past-horizon is 3651 days out against a 3650-day
// limit, "off" is disabled, and webhook and file-watch triggers have no time to list.
TEST_F(BridgeTest, ListingShowsEnabledTimeJobsWithinTenYearsInDueOrder) {
  const auto day = std::chrono::hours(24);
  add("every-90", Trigger::Interval{90});
  add("disk", Trigger::Proactive{"disk full?", 300}, kNow.plus(std::chrono::hours(1)));
  add("at-horizon", Trigger::Cron{"0 0 8 * * *"}, kNow.plus(3650 * day));
  add("past-horizon", Trigger::Cron{"0 0 8 * * *"}, kNow.plus(3651 * day));
  add("off", Trigger::Interval{60}, std::nullopt, false);
  add("hook", Trigger::Webhook{"deploy"});
  add("files", Trigger::FileWatch{"/data"});
  // A job that has fired carries its last fire time into the summary's fifth member and its next
  // fire into the sixth.
  ScheduledJob fired = make_job("fired", Trigger::Interval{30});
  fired.last_fire_at = kNow;
  fired.next_fire_at = kNow.plus(std::chrono::seconds(30));
  run(repo->upsert(fired));

  auto a = admin();
  auto listed = run(a.list_job_summaries(100));
  // Order follows the next fire time, and the interval job with none is listed ahead of the timed
  // ones.
  std::vector<JobSummary> expected{
      {"every-90", "job", "every 90s", true, std::nullopt, std::nullopt},
      {"fired", "job", "every 30s", true, kNow, kNow.plus(std::chrono::seconds(30))},
      {"disk", "job", "proactive every 300s \u2014 `disk full?`", true, std::nullopt, kNow.plus(std::chrono::hours(1))},
      {"at-horizon", "job", "cron `0 0 8 * * *` (UTC)", true, std::nullopt, kNow.plus(3650 * day)},
  };
  EXPECT_EQ(listed, expected);
  // The limit truncates the list; zero, negative values and INT64_MIN, which has no positive
  // counterpart, all yield an empty list rather than an error.
  EXPECT_EQ(run(a.list_job_summaries(2)).size(), 2u);
  for (int64_t limit : {int64_t{0}, int64_t{-3}, INT64_MIN}) {
    EXPECT_TRUE(run(a.list_job_summaries(limit)).empty()) << limit;
  }
}

TEST_F(BridgeTest, ListingStoreFailureIsBackendWithTheStoreText) {
  // With the table renamed every job query fails, so the store's own "no such table" text must
  // surface.
  store.exec("ALTER TABLE scheduled_jobs RENAME TO scheduled_jobs_gone");
  auto a = admin();
  auto e = thrown<SchedulerAdminError>([&] { run(a.list_job_summaries(10)); });
  EXPECT_EQ(e.kind(), SchedulerAdminError::Kind::Backend);
  const std::string text = e.what();
  // The two "backend: " prefixes are one from the admin error kind and one from the repository
  // error it wraps.
  EXPECT_EQ(text.rfind("backend: backend: ", 0), 0u) << text;
  EXPECT_NE(text.find("no such table: scheduled_jobs"), std::string::npos) << text;
}

TEST_F(BridgeTest, FireNowRunsDisabledJobsAndNamesMissingIds) {
  add("off", Trigger::Interval{60}, std::nullopt, false);
  auto a = admin();
  // fire_now ignores the enabled flag: the executor is called once and one run is recorded.
  run(a.fire_now("off"));
  EXPECT_EQ(executor->calls(), std::vector<std::string>{"off#1"});
  EXPECT_EQ(run(repo->list_runs("off", 10)).size(), 1u);

  // A missing id maps to NotFound; text() holds the bare id and what() adds the "not found: "
  // prefix.
  auto missing = thrown<SchedulerAdminError>([&] { run(a.fire_now("no-such-job")); });
  EXPECT_EQ(missing.kind(), SchedulerAdminError::Kind::NotFound);
  EXPECT_EQ(missing.text(), "no-such-job");
  EXPECT_STREQ(missing.what(), "not found: no-such-job");

  // A failure that is not a missing job keeps the runner's text.
  auto failing_runs = std::make_shared<FailingRuns>(repo, "off");
  auto broken = admin(failing_runs);
  auto backend = thrown<SchedulerAdminError>([&] { run(broken.fire_now("off")); });
  EXPECT_EQ(backend.kind(), SchedulerAdminError::Kind::Backend);
  EXPECT_STREQ(backend.what(), "backend: repository: backend: disk I/O error");
}

// Serializes a webhook-triggered job to the JSON form the creator reads.
types::Json webhook_job(std::string id, std::string route, bool enabled = true) {
  ScheduledJob job = make_job(std::move(id), Trigger::Webhook{std::move(route)});
  job.enabled = enabled;
  types::Json out = write_job(job);
  return out;
}

TEST_F(BridgeTest, CreatedWebhookJobsAreFiredAtOnce) {
  auto source = std::make_shared<WebhookSource>();
  auto channel = make_job_event_channel();
  run(source->start(channel.sender));
  RepositoryJobCreator creator(repo, source);
  SourceWebhookFirer firer(source);

  // fire returns how many events it delivered; with no route registered it delivers none and does
  // not fail.
  EXPECT_EQ(run(firer.fire("deploy", types::Json::object())), 0u);
  run(creator.create(webhook_job("ship", "deploy")));
  // A disabled webhook job is stored but not registered, so the next delivery reaches only "ship".
  run(creator.create(webhook_job("paused", "deploy", false)));
  EXPECT_FALSE(run(repo->get("paused")).enabled);  // stored, not registered
  EXPECT_EQ(run(firer.fire("deploy", types::Json{{"ref", "main"}})), 1u);
  run(creator.create(webhook_job("notify", "deploy")));
  // After "notify" joins the route one delivery yields two events; route names are matched
  // case-sensitively, so "Deploy" reaches none.
  EXPECT_EQ(run(firer.fire("deploy", types::Json{1, 2})), 2u);
  EXPECT_EQ(run(firer.fire("Deploy", types::Json::object())), 0u);
  // A job on the route already (registered from the store at start-up, or
  // created before) still gets one event per delivery when created again.
  source->register_route("deploy", "stored");
  run(creator.create(webhook_job("stored", "deploy")));
  run(creator.create(webhook_job("ship", "deploy")));
  // Three, not five: re-creating "stored" and "ship" does not register either twice on the route.
  EXPECT_EQ(run(firer.fire("deploy", types::Json::object())), 3u);

  // The three deliveries queued 1 + 2 + 3 = 6 events on the channel; within a delivery events
  // follow registration order: ship, notify, stored.
  std::vector<std::pair<std::string, types::Json>> events;
  for (int i = 0; i < 6; ++i) {
    auto event = run(channel.receiver.recv());
    ASSERT_TRUE(event);
    events.emplace_back(event->job_id, event->payload);
  }
  EXPECT_EQ(events[0], std::make_pair(std::string("ship"), types::Json{{"ref", "main"}}));
  EXPECT_EQ(events[1], std::make_pair(std::string("ship"), types::Json{1, 2}));
  EXPECT_EQ(events[2], std::make_pair(std::string("notify"), types::Json{1, 2}));
  EXPECT_EQ(events[3].first, "ship");
  EXPECT_EQ(events[4].first, "notify");
  EXPECT_EQ(events[5].first, "stored");
}

TEST_F(BridgeTest, CreationStoresWhatItReadsAndReportsReaderAndStoreTexts) {
  RepositoryJobCreator creator(repo, nullptr);
  // Stored as read: no trigger check, the given times kept.
  ScheduledJob odd = make_job("odd", Trigger::Interval{0});
  odd.next_fire_at = at(1999, 1, 1);
  run(creator.create(write_job(odd)));
  EXPECT_EQ(run(repo->get("odd")), odd);
  // Without a webhook source a webhook job is stored all the same.
  run(creator.create(webhook_job("hook", "deploy")));
  EXPECT_EQ(run(repo->get("hook")).id, "hook");

  // The reader's error for a missing field is passed through under the "invalid job: " prefix; a
  // JSON array is not a job at all.
  types::Json nameless = write_job(odd);
  nameless.erase("name");
  auto invalid = thrown<JobCreateError>([&] { run(creator.create(nameless)); });
  EXPECT_EQ(invalid.kind(), JobCreateError::Kind::InvalidJob);
  EXPECT_STREQ(invalid.what(), "invalid job: missing field `name`");
  auto array = thrown<JobCreateError>([&] { run(creator.create(types::Json::array())); });
  EXPECT_EQ(array.kind(), JobCreateError::Kind::InvalidJob);

  // Every job insert now aborts, so the error kind switches to Repository and the trigger's text
  // is kept inside the repository prefix.
  store.exec("CREATE TRIGGER refuse_jobs BEFORE INSERT ON scheduled_jobs BEGIN SELECT RAISE(ABORT, 'jobs full'); END");
  auto stored = thrown<JobCreateError>([&] { run(creator.create(webhook_job("late", "deploy"))); });
  EXPECT_EQ(stored.kind(), JobCreateError::Kind::Repository);
  EXPECT_EQ(std::string(stored.what()).rfind("repository: backend: ", 0), 0u) << stored.what();
  EXPECT_NE(std::string(stored.what()).find("jobs full"), std::string::npos) << stored.what();
}

TEST_F(BridgeTest, FiringFailuresCarryTheSourceTextOnce) {
  auto source = std::make_shared<WebhookSource>();
  source->register_route("deploy", "ship");
  SourceWebhookFirer firer(source);
  // Firing before start fails; text() is the bare source message and what() adds "source backend:
  // " once.
  auto unstarted = thrown<WebhookFireError>([&] { run(firer.fire("deploy", nullptr)); });
  EXPECT_EQ(unstarted.text(), "webhook source not started");
  EXPECT_STREQ(unstarted.what(), "source backend: webhook source not started");

  {
    auto channel = make_job_event_channel();
    // The channel goes out of scope here, so the source keeps a sender whose receiver is gone and
    // the next delivery fails.
    run(source->start(channel.sender));
  }  // the receiver is gone
  auto dropped = thrown<WebhookFireError>([&] { run(firer.fire("deploy", nullptr)); });
  EXPECT_STREQ(dropped.what(), "source backend: event receiver dropped");
}

// ---------------------------------------------------------------------------
// Sessions of scheduled runs

class SessionFactoryTest : public BridgeTest {
 protected:
  // Writes sessions and messages through SQLite repositories on the test store's pool.
  RepositoryJobSessionFactory factory{std::make_shared<storage::SqliteSessionRepository>(store.pool()),
                                      std::make_shared<storage::SqliteMessageRepository>(store.pool())};
  // Runs a statement through the sqlite3 program against the store and returns its output, rows
  // separated by newlines.
  std::string sql(const std::string& statement) { return sqlite3_tool(store, statement); }
};

TEST_F(SessionFactoryTest, StoresTheConversationInOrderWithOneTextBlockEach) {
  ScheduledJob job = make_job("nightly-1", Trigger::Cron{"0 0 2 * * *"});
  job.name = "nightly";
  std::vector<types::Message> seed{types::Message::user("what happened?"),
                                   types::Message::assistant("let me look", {{"c1", "shell", "{}"}}),
                                   types::Message::tool("c1", "all quiet"), types::Message::assistant("Nothing.")};
  // Forty more messages make 44, enough that a shared timestamp would show up in the
  // distinct-created_at count below.
  for (int i = 0; i < 40; ++i) seed.push_back(types::Message::assistant("line " + std::to_string(i)));
  // The prompt argument is not written: the stored rows come from the seed messages alone.
  std::string id = run(factory.open_session(job, "ignored", seed));
  // The id must be a lowercase version-4 UUID: version digit 4 and variant digit 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  // Title is "scheduled: " plus the job name, user id is "scheduler:" plus the job id, and the
  // model defaults to "scheduler".
  EXPECT_EQ(sql("SELECT title || '|' || model || '|' || user_id || '|' || status FROM sessions WHERE id = '" + id + "'"),
            "scheduled: nightly|scheduler|scheduler:nightly-1|active");
  // Each message becomes one text block: the assistant's tool call and the tool result's call id
  // are not kept in content.
  std::string rows = sql("SELECT role || ' ' || content FROM messages WHERE session_id = '" + id +
                         "' ORDER BY created_at, id");
  std::string expected =
      "user [{\"type\":\"text\",\"text\":\"what happened?\"}]\n"
      "assistant [{\"type\":\"text\",\"text\":\"let me look\"}]\n"
      "tool [{\"type\":\"text\",\"text\":\"all quiet\"}]\n"
      "assistant [{\"type\":\"text\",\"text\":\"Nothing.\"}]";
  for (int i = 0; i < 40; ++i) expected += "\nassistant [{\"type\":\"text\",\"text\":\"line " + std::to_string(i) + "\"}]";
  EXPECT_EQ(rows, expected);
  // 44 distinct timestamps for 44 rows show each message gets its own created_at, so ORDER BY
  // created_at keeps insertion order.
  EXPECT_EQ(sql("SELECT count(DISTINCT created_at) FROM messages WHERE session_id = '" + id + "'"), "44");
  EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE session_id = '" + id + "' AND id GLOB 'msg_*'"), "44");
}

// The model is taken from the payload's "model" member only when it is a string, and an empty
// string is kept as empty. A number, a non-object payload or null fall back to "scheduler".
TEST_F(SessionFactoryTest, ModelComesFromAStringPayloadMember) {
  struct Case {
    types::Json payload;
    std::string model;
  };
  const Case cases[] = {
      {types::Json{{"prompt", "p"}}, "scheduler"},
      {types::Json{{"prompt", "p"}, {"model", ""}}, ""},
      {types::Json{{"model", "gpt-x"}}, "gpt-x"},
      {types::Json{{"model", 42}}, "scheduler"},
      {types::Json("model"), "scheduler"},
      {types::Json(nullptr), "scheduler"},
  };
  for (const auto& c : cases) {
    ScheduledJob job = make_job("m", Trigger::Interval{60});
    job.payload = c.payload;
    std::string id = run(factory.open_session(job, "p", {}));
    EXPECT_EQ(sql("SELECT model FROM sessions WHERE id = '" + id + "'"), c.model) << types::to_json_text(c.payload);
  }
}

TEST_F(SessionFactoryTest, WriteFailuresNameTheirStepAndKeepWhatWasWritten) {
  ScheduledJob job = make_job("w", Trigger::Interval{60});
  // Only the second seed message contains "boom", so the append stops there.
  store.exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON messages WHEN NEW.content LIKE '%boom%' "
      "BEGIN SELECT RAISE(ABORT, 'no boom'); END");
  std::vector<types::Message> seed{types::Message::user("fine"), types::Message::assistant("boom"),
                                   types::Message::assistant("never")};
  try {
    run(factory.open_session(job, "fine", seed));
    ADD_FAILURE() << "append accepted";
  } catch (const SessionWriteError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("message append: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("no boom"), std::string::npos) << e.what();
  }
  // The session row and the first message stay written; nothing is rolled back and "never" is not
  // stored.
  EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE user_id = 'scheduler:w'"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM messages m JOIN sessions s ON s.id = m.session_id WHERE s.user_id = "
                "'scheduler:w'"),
            "1");

  // Now the session insert itself fails, before any message, and the error names that step
  // instead.
  store.exec("CREATE TRIGGER refuse_sessions BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'no room'); END");
  try {
    run(factory.open_session(job, "fine", seed));
    ADD_FAILURE() << "session accepted";
  } catch (const SessionWriteError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("session create: ", 0), 0u) << e.what();
  }
}

// ---------------------------------------------------------------------------
// Re-indexing and cron triggers

TEST(RagReindexExecutor, ReadsItsPayloadAndReportsTheRetriever) {
  // Payload checks run in order: collection_id must be a string before path is looked at, so a
  // path-only payload reports the collection. A numeric id or a null path count as missing.
  auto retriever = std::make_shared<rag::InMemoryRetriever>();
  RagReindexExecutor executor(retriever);
  const std::string no_collection = "rag_reindex payload missing string `collection_id`";
  const std::string no_path = "rag_reindex payload missing string `path`";
  struct Case {
    types::Json payload;
    std::string error;
  };
  const Case cases[] = {
      {types::Json("notes"), no_collection},
      {types::Json(nullptr), no_collection},
      {types::Json{{"path", "/docs/a.md"}}, no_collection},
      {types::Json{{"collection_id", 5}, {"path", "/docs/a.md"}}, no_collection},
      {types::Json{{"collection_id", "notes"}}, no_path},
      {types::Json{{"collection_id", "notes"}, {"path", nullptr}}, no_path},
  };
  for (const auto& c : cases) {
    ScheduledJob job = make_job("r", Trigger::Interval{60});
    job.payload = c.payload;
    try {
      run(executor.execute(job, 1));
      ADD_FAILURE() << "accepted " << types::to_json_text(c.payload);
    } catch (const ExecutionError& e) {
      EXPECT_EQ(e.what(), c.error) << types::to_json_text(c.payload);
    }
  }
  // None of the refused payloads created a collection.
  EXPECT_TRUE(run(retriever->list_collections()).empty());

  storage::testing::TempDir dir;
  const std::string file = dir.file("a.md");
  // Three lines give three chunks, as the output text reports.
  std::ofstream(file) << "alpha\nbeta\ngamma\n";
  ScheduledJob job = make_job("r", Trigger::Interval{60});
  job.payload = types::Json{{"kind", "rag_reindex"}, {"collection_id", "notes"}, {"path", file}};
  EXPECT_EQ(run(executor.execute(job, 2)),
            (JobOutput{"reindexed 3 chunk(s) from " + file + " into notes", std::nullopt}));
  rag::SearchQuery query;
  query.collection_id = "notes";
  query.query = "beta";
  query.top_k = 5;
  // Only the chunk holding "beta" matches the query.
  EXPECT_EQ(run(retriever->search(query)).hits.size(), 1u);
  // Read again: the document is replaced, not added.
  std::ofstream(file) << "alpha\n";
  // Rewritten to one line the file yields one chunk, and the collection still holds a single
  // document.
  EXPECT_EQ(run(executor.execute(job, 1)).output, "reindexed 1 chunk(s) from " + file + " into notes");
  EXPECT_EQ(run(retriever->list_collections()).at(0).document_count, 1u);

  // A missing file fails with the read error wrapped as an invalid argument, and the OS reason
  // follows the path.
  job.payload["path"] = dir.file("missing.md");
  try {
    run(executor.execute(job, 1));
    ADD_FAILURE() << "accepted a missing file";
  } catch (const ExecutionError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("rag reindex: invalid argument: read " + dir.file("missing.md") + ": ", 0), 0u)
        << e.what();
  }
}

TEST(CronTrigger, KeepsTheExpressionOrGivesTheParserMessage) {
  // A valid expression is kept verbatim inside the trigger.
  EXPECT_EQ(cron_trigger("0 0 8 * * *"), Trigger(Trigger::Cron{"0 0 8 * * *"}));
  // An invalid one yields CronParse whose text is the prefix plus a non-empty parser message.
  auto e = thrown<TriggerError>([] { (void)cron_trigger("every day"); });
  EXPECT_EQ(e.kind(), TriggerError::Kind::CronParse);
  EXPECT_EQ(std::string(e.what()).rfind("cron parse: ", 0), 0u) << e.what();
  EXPECT_GT(std::string(e.what()).size(), std::string("cron parse: ").size());
}

// ---------------------------------------------------------------------------
// End to end

TEST_F(BridgeTest, APromptJobRunsIntoASessionAndTheAuditChain) {
  auto sessions = std::make_shared<storage::SqliteSessionRepository>(store.pool());
  auto messages = std::make_shared<storage::SqliteMessageRepository>(store.pool());
  // The mock backend answers every request with "Backups are fine.", so that text becomes the run
  // output and the assistant message.
  auto config = std::make_shared<const agent::AgentConfig>(
      "mock", std::make_shared<llm::MockBackend>("Backups are fine."), std::make_shared<const agent::Toolbox>());
  auto factory = std::make_shared<RepositoryJobSessionFactory>(sessions, messages);
  // Audit rows are chained with an HMAC under this key, checked at the end.
  auto sink = std::make_shared<const audit::SqliteAuditSink>("bridge-test-key", store.pool(), false);
  JobRunnerParts parts;
  parts.jobs = repo;
  parts.runs = repo;
  // The composite executor hands the prompt job to the runtime executor, which opens the run's
  // session through the factory.
  parts.executor = std::make_shared<CompositeExecutor>(std::make_shared<RuntimeExecutor>(config, factory));
  parts.audit = std::make_shared<SinkAuditAppender>(sink);
  auto job_runner = std::make_shared<JobRunner>(std::move(parts));
  ScheduledJob job = make_job("backups", Trigger::Interval{3600});
  job.name = "backup check";
  job.payload = types::Json{{"prompt", "Are the backups fine?"}};
  run(repo->upsert(job));

  // Built without a now function, unlike the fixture's admin.
  RunnerSchedulerAdmin a(repo, job_runner);
  run(a.fire_now("backups"));

  // The run row carries the status, the reply as output preview and the id of the session it
  // wrote.
  auto runs = run(repo->list_runs("backups", 10));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, JobRunStatus::Succeeded);
  EXPECT_EQ(runs[0].output_preview, "Backups are fine.");
  ASSERT_TRUE(runs[0].session_id);
  const std::string& session = *runs[0].session_id;
  EXPECT_EQ(sqlite3_tool(store, "SELECT title || '|' || user_id FROM sessions WHERE id = '" + session + "'"),
            "scheduled: backup check|scheduler:backups");
  EXPECT_EQ(sqlite3_tool(store, "SELECT role || ' ' || content FROM messages WHERE session_id = '" + session +
                                    "' ORDER BY created_at"),
            "user [{\"type\":\"text\",\"text\":\"Are the backups fine?\"}]\n"
            "assistant [{\"type\":\"text\",\"text\":\"Backups are fine.\"}]");

  // Reads every audit row of the audit tenant; a single job run must add exactly one.
  auto rows = run(audit::fetch_audit_rows(store.pool(), std::string(audit::kAuditTenantId), std::nullopt,
                                          std::nullopt, -1));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entry.action, "scheduler.job_run");
  // The audit entry points back at the run by its id.
  EXPECT_EQ(rows[0].entry.details["run_id"], runs[0].id);
  // The chain verifies from the genesis value only with the sink's key, so any other key raises
  // AuditError.
  EXPECT_NO_THROW(audit::walk_audit_chain("bridge-test-key", audit::kGenesisHmac, rows));
  EXPECT_THROW(audit::walk_audit_chain("other-key", audit::kGenesisHmac, rows), audit::AuditError);
}

}  // namespace
}  // namespace kestrune::core
