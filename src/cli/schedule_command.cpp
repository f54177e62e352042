/*
 * Implements `kestrune schedule`. Each subcommand first opens the configured SQLite store and
 * applies migrations, then works on job rows through SqliteJobRepository. Create, pause, resume
 * and delete each append one "cli:owner" audit record after the store write succeeds. A job is
 * named on the command line by its full id or a unique prefix, through resolve_job_id. Repository
 * failures are rethrown as scheduler store errors and trigger failures as "compute next fire" or
 * invalid-cron errors. `run-now` only reads the store and posts to a running server's admin route
 * instead.
 */
#include "cli/schedule_command.h"

#include <limits>
#include <variant>

#include <fmt/format.h>

#include "cli/audit_signing.h"
#include "cli/schedule_views.h"
#include "cli/settings_loading.h"
#include "cli/text_input.h"
#include "core/in_context.h"
#include "http/status.h"
#include "remote/client.h"
#include "remote/console_io.h"
#include "scheduler/timing.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "scheduler/sink_audit_appender.h"
#include "term/command_support.h"
#include "term/picker_support.h"
#include "types/ids.h"

namespace kestrune::cli {

namespace {

using scheduler::ScheduledJob;
using ScheduleCmd = ScheduleCommand;
using types::Json;
using types::Timestamp;

// Gives full RFC 3339 text with automatic fraction digits and a numeric UTC suffix, unlike the
// minute form the table uses; a job with no next fire prints "-".
std::string fire_text(const std::optional<Timestamp>& t) {
  return t ? types::format_rfc3339(*t, types::FractionDigits::Auto, types::UtcSuffix::PlusZero) : "-";
}

Json name_details(const ScheduledJob& job) {
  Json details = Json::object();
  details["name"] = job.name;
  return details;
}

// Store calls: their errors read "scheduler store: {}".
template <class T>
async::Task<T> store(boost::asio::awaitable<T> op) {
  // Only RepositoryError is translated; any other exception from the awaited operation passes
  // through unchanged.
  try {
    co_return co_await std::move(op);
  } catch (const scheduler::RepositoryError& e) {
    throw term::scheduler_store_error(e);
  }
}

// The optional result goes as is into next_fire_at; a TriggerError becomes the "compute next fire:
// ..." error.
std::optional<Timestamp> next_fire(const scheduler::Trigger& trigger, const Timestamp& now) {
  try {
    return scheduler::next_fire_after(trigger, now);
  } catch (const scheduler::TriggerError& e) {
    throw compute_next_fire_error(e);
  }
}

async::Task<void> create_job(scheduler::JobRepository& jobs, scheduler::SchedulerAuditAppender& audit,
                             ScheduleCmd::Create create, term::Console& console) {
  // Name and prompt are checked after trimming, so whitespace-only values are rejected; the prompt
  // is then stored as given.
  std::string name = trimmed(create.name);
  if (name.empty()) throw types::Error("--name must not be empty");
  if (trimmed(create.prompt).empty()) throw types::Error("--prompt must not be empty");
  // The trimmed cron is validated, stored and audited, while the error text quotes the expression
  // as typed.
  std::string cron = trimmed(create.cron);
  scheduler::Trigger trigger{scheduler::Trigger::Cron{cron}};
  try {
    scheduler::validate(trigger);
  } catch (const scheduler::TriggerError& e) {
    throw invalid_cron_error(create.cron, e);
  }
  std::string uuid = types::new_uuid_v4();
  // Dashes are removed from the UUID text, so the id is "job_" plus the remaining characters,
  // which short_job_id cuts to 12.
  std::erase(uuid, '-');
  ScheduledJob job{"job_" + uuid, name, std::nullopt, trigger};
  if (create.description) {
    std::string description = trimmed(*create.description);
    // A description that trims to empty is dropped, leaving the field unset rather than blank.
    if (!description.empty()) job.description = std::move(description);
  }
  job.payload = Json::object();
  job.payload["prompt"] = create.prompt;
  job.retry_policy = scheduler::default_retry_policy();
  job.sinks = std::move(create.sinks);
  job.enabled = true;
  // One `now` feeds next fire, created_at and updated_at, so a new job's two stamps are equal.
  Timestamp now = Timestamp::now();
  job.next_fire_at = next_fire(job.trigger, now);
  job.created_at = now;
  job.updated_at = now;
  // The job is stored before the audit append; if the append fails, the job still exists and the
  // command reports the audit error.
  co_await store(jobs.upsert(job));
  Json details = Json::object();
  details["name"] = job.name;
  details["cron"] = cron;
  std::string action = "schedule.create";
  co_await record_cli_audit_event(audit, std::move(action), job.id, std::move(details));
  console.out(fmt::format("created {} ({}) \u2014 next fire {}\n", job.id, job.name, fire_text(job.next_fire_at)));
}

async::Task<void> list_jobs(scheduler::SqliteJobRepository& repo, uint64_t limit, term::Console& console) {
  // One extra query per job fetches only its latest run (limit 1), so N jobs cost N+1 store calls;
  // `limit` bounds jobs, not runs.
  std::vector<ScheduledJob> jobs = co_await store(repo.list(limit));
  std::vector<JobWithLastRun> rows;
  for (auto& job : jobs) {
    std::vector<scheduler::JobRun> runs = co_await store(repo.list_runs(job.id, 1));
    std::optional<scheduler::JobRun> last;
    if (!runs.empty()) last = std::move(runs.front());
    rows.emplace_back(std::move(job), std::move(last));
  }
  if (rows.empty()) {
    console.out("no scheduled jobs \u2014 create one with `kestrune schedule create`\n");
  } else {
    console.out(render_job_table(rows));
  }
}

async::Task<void> delete_job(scheduler::JobRepository& jobs, scheduler::SchedulerAuditAppender& audit, ScheduleCmd::Delete del,
                             term::Console& console) {
  // Resolving before the prompt lets the question show the full id and name, and an unknown id
  // fails without asking.
  ScheduledJob job = co_await resolve_job_id(jobs, del.id);
  if (!del.yes) {
    console.err(fmt::format("Delete scheduled job '{}' ({}) and its run history? [y/N] ", job.name, job.id));
    // Any answer that parse_yes_no, with a default of false, does not read as yes aborts without
    // touching the store.
    std::string answer = remote::read_stdin_line();
    if (!term::parse_yes_no(answer, false)) {
      console.out("aborted \u2014 nothing deleted\n");
      co_return;
    }
  }
  // The job is looked up again by full id after the wait, so one removed meanwhile fails here, and
  // the audit uses the current name.
  job = co_await resolve_job_id(jobs, job.id);
  co_await store(jobs.remove(job.id));
  std::string action = "schedule.delete";
  Json details = name_details(job);
  co_await record_cli_audit_event(audit, std::move(action), job.id, std::move(details));
  console.out(fmt::format("deleted {} ({})\n", job.id, job.name));
}

async::Task<void> run_job_now(scheduler::JobRepository& jobs, ScheduleCmd::RunNow run, term::Console& console) {
  // The local lookup turns a prefix into the full id the server route needs and rejects unknown
  // ids before any network call.
  ScheduledJob job = co_await resolve_job_id(jobs, run.id);
  // The owner's credentials go with the request (the route is an admin one).
  remote::RemoteClient client = remote::build_remote_client(run.server, types::process_env(), console);
  std::string method = "POST", path = "/v1/admin/scheduler/jobs/" + job.id + "/fire-now";
  std::optional<Json> no_body;
  std::optional<http::Response> response;
  try {
    response = co_await client.send(std::move(method), std::move(path), std::move(no_body));
  } catch (const http::HttpError&) {
    // Only an HttpError from sending gets the `kestrune serve` hint; other exceptions propagate
    // unchanged.
    types::rethrow_with_context(fmt::format("could not reach {} \u2014 is `kestrune serve` running there?", run.server));
  }
  uint16_t status = response->status();
  // Any 2xx counts as fired; the run result is not awaited, and the message points at `schedule
  // show` instead.
  if (status >= 200 && status <= 299) {
    console.out(fmt::format("fired {} ({}) \u2014 `kestrune schedule show {}` shows the run result\n", job.id, job.name,
                            short_job_id(job.id)));
    co_return;
  }
  // The local store just resolved this id, so a server 404 prompts the hint about both sides using
  // the same database.
  if (status == 404) {
    throw types::Error(fmt::format("the server does not know job '{}' \u2014 run `kestrune schedule list` and check "
                                   "both CLI and server point at the same database",
                                   job.id));
  }
  if (status == 503) {
    throw types::Error(
        "the server's scheduler is not wired (503) \u2014 restart `kestrune serve` and check its startup logs");
  }
  std::string body;
  // A body that cannot be read is reported as empty, so the status still reaches the user.
  try {
    body = co_await remote::read_body_text(*response);
  } catch (const http::HttpError&) {
    body.clear();
  }
  throw types::Error(fmt::format("API returned {}: {}", http::status_text(status), body));
}

}  // namespace

types::Error compute_next_fire_error(const std::exception& trigger_error) {
  return types::Error(fmt::format("compute next fire: {}", trigger_error.what()));
}

types::Error audit_append_for_error(std::string_view action, const std::exception& append_error) {
  return types::Error(fmt::format("audit append for {}: {}", action, append_error.what()));
}

types::Error invalid_cron_error(std::string_view cron, const std::exception& trigger_error) {
  return types::Error(fmt::format(
      "invalid cron expression '{}': {}. The scheduler uses 6-field cron (sec min hour day-of-month month "
      "day-of-week, evaluated in UTC) \u2014 e.g. '0 0 8 * * *' fires every day at 08:00:00 UTC.",
      cron, trigger_error.what()));
}

// An exact lookup comes first; only NotFound falls through to the prefix search, and other
// repository errors abort. With ids job_ab12… and job_ab34…, "job_ab" is ambiguous and both are
// listed, while "job_ab1" resolves to the first.
async::Task<ScheduledJob> resolve_job_id(scheduler::JobRepository& jobs, std::string input) {
  std::string id = trimmed(input);
  if (id.empty()) throw types::Error("job id must not be empty \u2014 run `kestrune schedule list` to see ids");
  try {
    co_return co_await jobs.get(id);
  } catch (const scheduler::RepositoryError& e) {
    if (e.kind() != scheduler::RepositoryError::Kind::NotFound) throw term::scheduler_store_error(e);
  }
  // Every job is searched, not only the oldest ones.
  std::vector<ScheduledJob> all = co_await store(jobs.list(std::numeric_limits<int64_t>::max()));
  std::vector<ScheduledJob> matches;
  for (auto& job : all) {
    if (job.id.starts_with(id)) matches.push_back(std::move(job));
  }
  if (matches.size() == 1) co_return std::move(matches.front());
  if (matches.empty()) {
    throw types::Error(fmt::format("no scheduled job matches '{}' \u2014 run `kestrune schedule list` to see ids", id));
  }
  std::vector<std::string> lines;
  for (const auto& job : matches) lines.push_back(fmt::format("{} ({})", job.id, job.name));
  throw types::Error(fmt::format("'{}' is ambiguous \u2014 it matches {} jobs:\n  {}\nUse a longer prefix or the full id.",
                                 id, matches.size(), fmt::join(lines, "\n  ")));
}

async::Task<ScheduledJob> set_schedule_job_enabled(scheduler::JobRepository& jobs,
                                                   scheduler::SchedulerAuditAppender& audit, std::string input,
                                                   bool enabled) {
  ScheduledJob job = co_await resolve_job_id(jobs, std::move(input));
  // Pausing leaves next_fire_at as it was (the table hides it for paused jobs); resuming
  // recomputes it from the current time.
  job.enabled = enabled;
  job.updated_at = Timestamp::now();
  if (enabled) job.next_fire_at = next_fire(job.trigger, Timestamp::now());
  co_await store(jobs.upsert(job));
  std::string action = enabled ? "schedule.resume" : "schedule.pause";
  Json details = name_details(job);
  co_await record_cli_audit_event(audit, std::move(action), job.id, std::move(details));
  co_return job;
}

async::Task<void> record_cli_audit_event(scheduler::SchedulerAuditAppender& audit, std::string action,
                                         std::string resource, types::Json details) {
  audit::AuditEntry entry;
  entry.tenant_id = "ten_local_owner";
  entry.actor = "cli:owner";
  // Copied rather than moved, because `action` is still needed to build the audit-append error
  // below.
  entry.action = action;
  entry.resource = std::move(resource);
  entry.details = std::move(details);
  entry.ts = Timestamp::now();
  try {
    co_await audit.append(std::move(entry));
  } catch (const scheduler::AuditAppendError& e) {
    throw audit_append_for_error(action, e);
  }
}

async::Task<void> run_schedule_command(toplevel::Schedule schedule, std::optional<std::string> config_path,
                                       term::Console& console) {
  // Every subcommand, run-now included, loads settings and opens and migrates the store before
  // dispatch, because run-now also resolves the id locally.
  settings::Settings settings = load_cli_settings(config_path);
  std::string open_context = "open SQLite store", migrate_context = "apply migrations";
  storage::StorePool pool = co_await core::in_context(
      std::move(open_context), storage::open_store(settings.database.url, settings.database.max_connections));
  // Migrations run before the repository is created, so it works on the current schema.
  co_await core::in_context(std::move(migrate_context), storage::run_migrations(pool));
  scheduler::SqliteJobRepository repo(pool);
  // The signing key from the audit settings goes to the local sink; CliAuditAppender wraps that
  // sink for the helpers above.
  std::string key = resolve_audit_signing_key(settings.audit);
  CliAuditAppender audit(local_audit_sink(pool, std::move(key)));

  auto& command = schedule.subcommand.value;
  if (auto* create = std::get_if<ScheduleCmd::Create>(&command)) {
    co_await create_job(repo, audit, std::move(*create), console);
  } else if (auto* list = std::get_if<ScheduleCmd::List>(&command)) {
    co_await list_jobs(repo, list->limit, console);
  } else if (auto* show = std::get_if<ScheduleCmd::Show>(&command)) {
    ScheduledJob job = co_await resolve_job_id(repo, show->id);
    // At most the 10 runs the repository returns are shown, in the order it returns them.
    std::vector<scheduler::JobRun> runs = co_await store(repo.list_runs(job.id, 10));
    console.out(render_job_detail(job, runs));
  } else if (auto* pause = std::get_if<ScheduleCmd::Pause>(&command)) {
    ScheduledJob job = co_await set_schedule_job_enabled(repo, audit, pause->id, false);
    console.out(fmt::format("paused {} ({})\n", job.id, job.name));
  } else if (auto* resume = std::get_if<ScheduleCmd::Resume>(&command)) {
    ScheduledJob job = co_await set_schedule_job_enabled(repo, audit, resume->id, true);
    console.out(fmt::format("resumed {} ({}) \u2014 next fire {}\n", job.id, job.name, fire_text(job.next_fire_at)));
  } else if (auto* del = std::get_if<ScheduleCmd::Delete>(&command)) {
    co_await delete_job(repo, audit, std::move(*del), console);
  } else {
    // This branch reads RunNow with std::get, which throws std::bad_variant_access if the command
    // holds any other alternative.
    co_await run_job_now(repo, std::move(std::get<ScheduleCmd::RunNow>(command)), console);
  }
}

}  // namespace kestrune::cli
