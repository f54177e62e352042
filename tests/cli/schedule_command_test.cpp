// `kestrune schedule` on a store under a temporary data directory, run as
// a program, and the texts of its views.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cli/run_binary.h"
#include "cli/schedule_views.h"
#include "http/fixture_server.h"

namespace schedule_command_test {

using kestrune::testing::RunOptions;
using kestrune::testing::RunResult;
using kestrune::testing::run_kestrune;
namespace cli = kestrune::cli;
namespace scheduler = kestrune::scheduler;
using kestrune::types::Timestamp;

// Parses an RFC 3339 text into a Timestamp by dereferencing the optional that parse_rfc3339
// returns, so every text passed here has to parse.
Timestamp at(const char* text) { return *kestrune::types::parse_rfc3339(text); }

// Builds a job with no description and fixed next-fire, created and updated times, so the rendered
// views below can be compared as exact strings.
scheduler::ScheduledJob job(std::string id, std::string name, scheduler::Trigger trigger, bool enabled) {
  scheduler::ScheduledJob j{std::move(id), std::move(name), std::nullopt, std::move(trigger)};
  j.enabled = enabled;
  j.next_fire_at = at("2026-03-01T14:05:59Z");
  j.created_at = at("2026-01-01T00:00:00Z");
  j.updated_at = at("2026-01-02T10:30:00Z");
  return j;
}

TEST(ScheduleViews, TableAndDetailTexts) {
  using T = scheduler::Trigger;
  // The name given here is replaced on the next line; only the 25-character name is rendered.
  auto paused = job("job_0123456789abcdef0123456789abcdef", "a name of twenty-five ch", T{T::Cron{"0 0 8 * * *"}}, false);
  paused.name = "twenty-five characters..."; // 25 characters
  ASSERT_EQ(paused.name.size(), 25u);
  // Proactive takes a prompt and an interval in seconds, which the table shows as "every 300s".
  auto active = job("job_fedcba9876543210fedcba9876543210", "digest", T{T::Proactive{"look around", 300}}, true);
  // The failed run carries an attempt, a finish time and an error; the detail view shows the
  // error, not output_preview, in its OUTPUT column.
  scheduler::JobRun failed;
  failed.id = 7;
  failed.status = scheduler::JobRunStatus::Failed;
  failed.attempt = 2;
  failed.finished_at = at("2026-02-01T09:15:42Z");
  failed.error_message = "provider timed out";
  failed.output_preview = "partial";
  // Only id and status are set on the running run, and the detail view shows attempt 1 and "-" for
  // its finish and output.
  scheduler::JobRun running;
  running.id = 8;
  running.status = scheduler::JobRunStatus::Running;

  // The NAME column holds 20 characters, so the 25-character name becomes its first 19
  // ("twenty-five charact") plus an ellipsis. IDs are cut to 12 characters ("job_" plus 8 hex
  // digits). A paused job shows "-" for next fire, and a job with no run shows "-" for its last
  // result.
  EXPECT_EQ(cli::render_job_table({{paused, std::nullopt}, {active, failed}}),
            "ID             NAME                 TRIGGER                      NEXT FIRE         STATUS   LAST RESULT\n"
            "job_01234567   twenty-five charact\u2026 cron `0 0 8 * * *` (UTC)     -                 paused   -\n"
            "job_fedcba98   digest               proactive every 300s         2026-03-01 14:05Z active   failed\n");

  // Adds the fields that only the detail view shows: the prompt keeps its surrounding spaces, and
  // sinks are joined with ", ".
  paused.description = "morning";
  paused.payload = {{"prompt", "  hi  "}};
  paused.sinks = {"inbox:owner", "feishu:chat-x"};
  // Runs are listed in the order given, newest first.
  EXPECT_EQ(cli::render_job_detail(paused, {running, failed}),
            "id:           job_0123456789abcdef0123456789abcdef\n"
            "name:         twenty-five characters...\n"
            "description:  morning\n"
            "trigger:      cron `0 0 8 * * *` (UTC)\n"
            "status:       paused\n"
            "next fire:    2026-03-01 14:05Z\n"
            "last fire:    -\n"
            "prompt:         hi  \n"
            "sinks:        inbox:owner, feishu:chat-x\n"
            "created:      2026-01-01 00:00Z\n"
            "updated:      2026-01-02 10:30Z\n"
            "\n"
            "recent runs (newest first):\n"
            "  RUN      STATUS     ATTEMPT  FINISHED          OUTPUT\n"
            "  8        running    1        -                 -\n"
            "  7        failed     2        2026-02-01 09:15Z provider timed out\n");
  // With no runs, everything after the "updated:" line is a blank line and "no runs recorded yet".
  EXPECT_EQ(cli::render_job_detail(active, {}).substr(cli::render_job_detail(active, {}).find("updated:")),
            "updated:      2026-01-02 10:30Z\n\nno runs recorded yet\n");
  // Fractional seconds are dropped, not rounded: 59.25 becomes 59.
  EXPECT_EQ(cli::format_rfc3339_seconds(at("2026-03-01T14:05:59.25Z")), "2026-03-01T14:05:59Z");
  EXPECT_EQ(cli::describe_trigger(T{T::GitPush{"https://g/r.git", "main"}}), "git push `https://g/r.git`@`main`");
  // An id shorter than 12 characters is returned unchanged.
  EXPECT_EQ(cli::short_job_id("job_1"), "job_1");
}

// A data directory with a signing key; the store is <dir>/kestrune/data.db.
class ScheduleStore {
 public:
  // mkdtemp fills in the XXXXXX and creates the directory with a fresh name for each store, so
  // tests do not share data.
  ScheduleStore() {
    char tpl[] = "/tmp/kestrune-schedule-XXXXXX";
    dir_ = mkdtemp(tpl);
  }
  // Removes the whole tree, including the store and anything the runs wrote under it.
  ~ScheduleStore() { std::filesystem::remove_all(dir_); }
  RunResult run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt,
                bool with_key = true) const {
    RunOptions o;
    // XDG_DATA_HOME and HOME both point at the temporary directory, which puts the store at
    // <dir>/kestrune/data.db, the path sql() reads.
    o.env = {{"XDG_DATA_HOME", dir_}, {"HOME", dir_}, {"KESTRUNE_AUTH__USERNAME", "u"},
             {"KESTRUNE_AUTH__PASSWORD", "p"}};
    // with_key = false leaves the signing key unset, the case the keyless check relies on.
    if (with_key) o.env["KESTRUNE_AUDIT_SIGNING_KEY"] = "schedule-test-key";
    o.stdin_text = std::move(stdin_text);
    // Every call runs a `schedule` subcommand; callers pass only what follows it.
    args.insert(args.begin(), "schedule");
    return run_kestrune(args, o);
  }
  // Reads the store with the sqlite3 program, which prints rows as '|'-separated fields, one row
  // per line.
  std::string sql(const std::string& statement) const {
    return kestrune::testing::sqlite3_output(dir_ + "/kestrune/data.db", statement);
  }
  // Creates a job and returns its id.
  std::string create(const std::string& name) const {
    // The create call's own result is checked here, so a failed create is reported where it
    // happened.
    auto r = run({"create", "--name", name, "--cron", "0 0 8 * * *", "--prompt", "p"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The output starts with "created " (8 characters), followed by the 36-character id ("job_"
    // plus 32 hex digits).
    return r.out.substr(8, 36);
  }

 private:
  std::string dir_;
};

TEST(ScheduleCommand, CreateStoresTheJobAndItsAuditRecord) {
  ScheduleStore s;
  // The name and cron expression are passed with surrounding spaces, the description is only
  // spaces, and the prompt has spaces too. The stored row shows the name and expression trimmed,
  // the description as NULL and the prompt kept as given.
  auto created = s.run({"create", "--name", "  morning  ", "--cron", " 0 0 8 * * * ", "--prompt", "  brief me ",
                        "--description", "   ", "--sink", "inbox:owner", "--sink", "feishu:chat-x"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::smatch m;
  // The six-field expression "0 0 8 * * *" gives a next fire at 08:00:00 UTC on some date, so only
  // the date part is left open.
  ASSERT_TRUE(std::regex_match(created.out, m,
                               std::regex("created (job_[0-9a-f]{32}) \\(morning\\) \u2014 next fire "
                                          "(\\d{4}-\\d\\d-\\d\\d)T08:00:00\\+00:00\n")))
      << created.out;
  const std::string id = m[1];
  // The retry_policy column holds the defaults: 3 attempts, 30 s initial backoff, multiplier 2.0,
  // capped at 3600 s.
  EXPECT_EQ(s.sql("SELECT name, description IS NULL, trigger, payload, retry_policy, sinks, enabled FROM "
                  "scheduled_jobs"),
            "morning|1|{\"type\":\"cron\",\"expr\":\"0 0 8 * * *\"}|{\"prompt\":\"  brief me \"}|"
            "{\"max_attempts\":3,\"initial_backoff_secs\":30,\"multiplier\":2.0,\"max_backoff_secs\":3600}|"
            "[\"inbox:owner\",\"feishu:chat-x\"]|1\n");
  // A create writes one audit record, with actor cli:owner and the trimmed name and expression as
  // details.
  EXPECT_EQ(s.sql("SELECT actor, action, resource, details FROM audit_log"),
            "cli:owner|schedule.create|" + id + "|{\"name\":\"morning\",\"cron\":\"0 0 8 * * *\"}\n");

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // Only the start of this message is fixed; the parser's own explanation follows it.
  const std::string cron_text =
      "Error: invalid cron expression '0 8 * * *': cron parse: ";
  for (const Refusal& r : std::vector<Refusal>{
           {{"create", "--name", "   ", "--cron", "0 0 8 * * *", "--prompt", "p"}, "Error: --name must not be empty\n"},
           {{"create", "--name", "n", "--cron", "0 0 8 * * *", "--prompt", " \t"}, "Error: --prompt must not be empty\n"},
           {{"create", "--name", "n", "--cron", "0 8 * * *", "--prompt", "p"}, cron_text},
       }) {
    auto out = s.run(r.args);
    EXPECT_EQ(out.status, 1);
    // rfind(prefix, 0) == 0 checks that the error text starts with the expected message.
    EXPECT_EQ(out.err.rfind(r.err, 0), 0u) << out.err;
  }
  // None of the refused creates added a row.
  EXPECT_EQ(s.sql("SELECT count(*) FROM scheduled_jobs"), "1\n");

  // Without a usable key every subcommand stops before touching a job.
  auto keyless = s.run({"list"}, std::nullopt, false);
  // The missing key is reported with status 1, and nothing is printed on standard output.
  EXPECT_EQ(keyless.status, 1);
  EXPECT_NE(keyless.err.find("refusing to sign the audit chain with the well-known dev key"), std::string::npos)
      << keyless.err;
  EXPECT_EQ(keyless.out, "");
}

TEST(ScheduleCommand, ListShowPauseResumeAndPrefixes) {
  ScheduleStore s;
  // An empty store prints a hint instead of a header-only table.
  EXPECT_EQ(s.run({"list"}).out, "no scheduled jobs \u2014 create one with `kestrune schedule create`\n");
  const std::string first = s.create("first");
  const std::string second = s.create("second");
  // Writes a failed run for the first job straight into the store, so list and show have a last
  // result to display; as the first row, its run id is 1.
  s.sql("INSERT INTO scheduled_job_runs (job_id, status, attempt, finished_at, error_message, output_preview) "
        "VALUES ('" + first + "', 'failed', 2, '2026-02-01T09:15:42Z', 'boom', 'partial')");

  // With --limit 1, only the first job created appears.
  auto list = s.run({"list", "--limit", "1"});
  EXPECT_EQ(list.out.find(second.substr(0, 12)), std::string::npos) << "the oldest job only";
  // The 12-character short id is followed by the rest of its 15-wide ID column (three spaces) and
  // then the name.
  EXPECT_NE(list.out.find(first.substr(0, 12) + "   first"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("failed"), std::string::npos) << list.out;

  // The prefix is passed with surrounding spaces, which are trimmed before matching; the detail
  // still shows the full id.
  auto show = s.run({"show", "  " + first.substr(0, 12) + " "});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out.rfind("id:           " + first + "\n", 0), 0u) << show.out;
  EXPECT_NE(show.out.find("  1        failed     2        2026-02-01 09:15Z boom\n"), std::string::npos) << show.out;

  auto paused = s.run({"pause", first.substr(0, 12)});
  EXPECT_EQ(paused.out, "paused " + first + " (first)\n");
  auto shown = s.run({"show", first});
  EXPECT_NE(shown.out.find("status:       paused"), std::string::npos);
  // After pausing, the table shows "-" for next fire, but the detail still shows the stored time.
  EXPECT_EQ(shown.out.find("next fire:    -"), std::string::npos) << "the stored time stays on the detail";
  auto resumed = s.run({"resume", first});
  // Resuming reports a new next fire at 08:00:00 UTC.
  EXPECT_TRUE(std::regex_match(resumed.out, std::regex("resumed " + first + " \\(first\\) \u2014 next fire "
                                                       "\\d{4}-\\d\\d-\\d\\dT08:00:00\\+00:00\n")))
      << resumed.out;
  EXPECT_EQ(s.sql("SELECT action, details FROM audit_log WHERE resource = '" + first + "' ORDER BY id"),
            "schedule.create|{\"name\":\"first\",\"cron\":\"0 0 8 * * *\"}\nschedule.pause|{\"name\":\"first\"}\n"
            "schedule.resume|{\"name\":\"first\"}\n");

  // Two ids sharing a prefix; a full id that prefixes another is exact.
  s.sql("UPDATE scheduled_jobs SET id = 'job_abcd' WHERE id = '" + first + "'");
  // After these two updates, "job_ab" is a prefix of both ids, and "job_abcd" is both a full id
  // and a prefix of "job_abcd2".
  s.sql("UPDATE scheduled_jobs SET id = 'job_abcd2' WHERE id = '" + second + "'");
  auto ambiguous = s.run({"show", "job_ab"});
  // An ambiguous prefix lists every match with its name and fails.
  EXPECT_EQ(ambiguous.err,
            "Error: 'job_ab' is ambiguous \u2014 it matches 2 jobs:\n  job_abcd (first)\n  job_abcd2 (second)\n"
            "Use a longer prefix or the full id.\n");
  // An exact id match wins over a longer id that it prefixes.
  EXPECT_EQ(s.run({"show", "job_abcd"}).out.rfind("id:           job_abcd\n", 0), 0u);
  EXPECT_EQ(s.run({"pause", "job_x"}).err,
            "Error: no scheduled job matches 'job_x' \u2014 run `kestrune schedule list` to see ids\n");
  // An id that is only spaces is trimmed to empty and refused before any lookup.
  EXPECT_EQ(s.run({"pause", "  "}).err,
            "Error: job id must not be empty \u2014 run `kestrune schedule list` to see ids\n");
}

TEST(ScheduleCommand, DeleteAsksFirst) {
  ScheduleStore s;
  const std::string id = s.create("doomed");
  // Each answer other than yes keeps the job and exits with status 0. The question goes to
  // standard error, so standard output holds only the outcome.
  for (const char* answer : {"n\n", "maybe\n", "\n"}) {
    auto kept = s.run({"delete", id}, std::string(answer));
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out, "aborted \u2014 nothing deleted\n");
    EXPECT_EQ(kept.err, "Delete scheduled job 'doomed' (" + id + ") and its run history? [y/N] ");
  }
  // Reaching the end of input without an answer is treated as an error, with status 1, and still
  // deletes nothing.
  auto closed = s.run({"delete", id});  // standard input is /dev/null: at its end
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(s.sql("SELECT count(*) FROM scheduled_jobs"), "1\n");
  // Adds a run, so the delete below is shown to remove the run history as well.
  s.sql("INSERT INTO scheduled_job_runs (job_id, status) VALUES ('" + id + "', 'succeeded')");
  // The answer " YES " is accepted after trimming and without regard to case, and a 12-character
  // prefix is enough to name the job.
  auto deleted = s.run({"delete", id.substr(0, 12)}, std::string(" YES \n"));
  EXPECT_EQ(deleted.out, "deleted " + id + " (doomed)\n");
  EXPECT_EQ(s.sql("SELECT count(*) FROM scheduled_jobs; SELECT count(*) FROM scheduled_job_runs;"), "0\n0\n");
  // Only the newest audit record is checked: the delete is recorded.
  EXPECT_EQ(s.sql("SELECT action FROM audit_log ORDER BY id DESC LIMIT 1"), "schedule.delete\n");
}

TEST(ScheduleCommand, RunNowAsksTheServerWithTheOwnerCredentials) {
  ScheduleStore s;
  const std::string id = s.create("fire me");
  kestrune::fixture::FixtureServer server;
  using kestrune::fixture::ScriptedResponse;
  // The four answers are used in order, one for each run-now call below: accepted, unknown job,
  // scheduler not wired, and rejected credentials.
  server.enqueue(ScriptedResponse::text(202, R"({"run":1})"));
  server.enqueue(ScriptedResponse::text(404, ""));
  server.enqueue(ScriptedResponse::text(503, ""));
  server.enqueue(ScriptedResponse::text(401, "who?"));
  // The base URL has extra slashes, yet the target checked below starts with a single one.
  auto fired = s.run({"run-now", id.substr(0, 12), "--server", server.url("//")});
  EXPECT_EQ(fired.out, "fired " + id + " (fire me) \u2014 `kestrune schedule show " + id.substr(0, 12) +
                           "` shows the run result\n")
      << fired.err;
  auto request = server.wait_request(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/admin/scheduler/jobs/" + id + "/fire-now");
  // The Basic credentials come from KESTRUNE_AUTH__USERNAME and KESTRUNE_AUTH__PASSWORD, which
  // ScheduleStore::run sets to "u" and "p".
  EXPECT_EQ(request.header("authorization"), "Basic dTpw");
  EXPECT_EQ(s.run({"run-now", id, "--server", server.url()}).err,
            "Error: the server does not know job '" + id +
                "' \u2014 run `kestrune schedule list` and check both CLI and server point at the same database\n");
  EXPECT_EQ(s.run({"run-now", id, "--server", server.url()}).err,
            "Error: the server's scheduler is not wired (503) \u2014 restart `kestrune serve` and check its startup "
            "logs\n");
  // For a status without a message of its own, the status line and the response body are shown as
  // they are.
  EXPECT_EQ(s.run({"run-now", id, "--server", server.url()}).err, "Error: API returned 401 Unauthorized: who?\n");
  // A loopback URL on a port from unused_port, where the connection is expected to fail.
  const std::string down = "http://127.0.0.1:" + std::to_string(kestrune::fixture::unused_port());
  auto unreachable = s.run({"run-now", id, "--server", down});
  EXPECT_EQ(unreachable.err.rfind("Error: could not reach " + down + " \u2014 is `kestrune serve` running there?\n", 0),
            0u)
      << unreachable.err;
  // Only the create wrote to the audit log; none of the five run-now calls did.
  EXPECT_EQ(s.sql("SELECT count(*) FROM audit_log"), "1\n") << "run-now writes no record";
}

}  // namespace schedule_command_test
