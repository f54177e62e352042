/*
 * Stores scheduled jobs and their run records in SQLite through a connection pool. Every public
 * method runs one closure on the pool via run_db, which turns database-layer errors into Backend
 * RepositoryErrors. Job rows keep trigger, payload, retry policy and sinks as compact JSON text
 * written by the job_json writers. Reading a row parses that text back, and a parse failure
 * becomes Backend "json: ...". Updates and deletes that touch no row raise NotFound, and the due
 * and reactive listings filter by trigger kind both in SQL and again on the decoded job.
 */
#include "scheduler/job_store.h"

#include <limits>

#include "scheduler/job_json.h"
#include "scheduler/translate_error.h"
#include "storage/connection.h"
#include "storage/repositories/row_codec.h"
#include "storage/repositories/timestamps.h"

namespace kestrune::scheduler {

using storage::Connection;
using storage::Statement;
using types::Json;

// ---------------------------------------------------------------------------
// Errors

namespace {

// The prefix goes before the message in the display text. For example, not_found("j1") displays
// "not found: j1".
const char* prefix_of(RepositoryError::Kind kind) {
  switch (kind) {
    case RepositoryError::Kind::NotFound: return "not found: ";
    case RepositoryError::Kind::Conflict: return "conflict: ";
    case RepositoryError::Kind::Backend: return "backend: ";
  }
  return "";
}

const char* name_of(RepositoryError::Kind kind) {
  switch (kind) {
    case RepositoryError::Kind::NotFound: return "NotFound";
    case RepositoryError::Kind::Conflict: return "Conflict";
    case RepositoryError::Kind::Backend: return "Backend";
  }
  return "";
}

}  // namespace

// message_ keeps the bare text without its prefix, so the diagnostic shows NotFound("j1") rather
// than repeating "not found: ".
RepositoryError::RepositoryError(Kind kind, std::string message)
    : types::Error(prefix_of(kind) + message), kind_(kind), message_(std::move(message)) {}

RepositoryError RepositoryError::not_found(std::string id) { return RepositoryError(Kind::NotFound, std::move(id)); }
RepositoryError RepositoryError::conflict(std::string text) { return RepositoryError(Kind::Conflict, std::move(text)); }
RepositoryError RepositoryError::backend(std::string text) { return RepositoryError(Kind::Backend, std::move(text)); }

types::Diag RepositoryError::diagnostic() const {
  return types::Diag::tuple(name_of(kind_), {types::Diag::text(message_)});
}

namespace {
// Each name's index is the JobRunStatus value it stands for. to_string and parse_job_run_status
// both rely on this order.
constexpr std::string_view kStatusNames[] = {"pending", "running", "succeeded", "failed", "cancelled"};
}  // namespace

std::string_view to_string(JobRunStatus status) { return kStatusNames[static_cast<size_t>(status)]; }

// A linear scan over the five names: any other text, including differently-cased text, gives
// nullopt.
std::optional<JobRunStatus> parse_job_run_status(std::string_view text) {
  for (size_t i = 0; i < std::size(kStatusNames); ++i) {
    if (kStatusNames[i] == text) return static_cast<JobRunStatus>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Statements

namespace {

// The positional placeholders follow the bind_all order in upsert. On an id conflict every column
// except created_at is replaced, so a job's creation time survives later saves.
constexpr std::string_view kUpsertSql =
    "INSERT INTO scheduled_jobs\n"
    "                (id, name, description, trigger, payload, retry_policy, sinks,\n"
    "                 enabled, next_fire_at, last_fire_at, created_at, updated_at)\n"
    "             VALUES (?,?,?,?,?,?,?,?,?,?,?,?)\n"
    "             ON CONFLICT (id) DO UPDATE SET\n"
    "                name = excluded.name,\n"
    "                description = excluded.description,\n"
    "                trigger = excluded.trigger,\n"
    "                payload = excluded.payload,\n"
    "                retry_policy = excluded.retry_policy,\n"
    "                sinks = excluded.sinks,\n"
    "                enabled = excluded.enabled,\n"
    "                next_fire_at = excluded.next_fire_at,\n"
    "                last_fire_at = excluded.last_fire_at,\n"
    "                updated_at = excluded.updated_at";

constexpr std::string_view kGetSql = "SELECT * FROM scheduled_jobs WHERE id = ?";

// ?1 is the id, ?2 the last fire time, ?3 the next. An absent next time stores NULL. updated_at
// comes from SQLite's own clock at whole-second precision, not from the caller.
constexpr std::string_view kSetFireTimesSql =
    "UPDATE scheduled_jobs\n"
    "             SET last_fire_at = ?2, next_fire_at = ?3, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')\n"
    "             WHERE id = ?1";

// Disabling also clears next_fire_at, so the job no longer matches the due query even if it is
// re-enabled later without a new time.
constexpr std::string_view kDisableSql =
    "UPDATE scheduled_jobs\n"
    "             SET enabled = 0, last_fire_at = ?2, next_fire_at = NULL,\n"
    "                 updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')\n"
    "             WHERE id = ?1";

// Sorting by id after created_at keeps jobs created in the same instant in a stable order across
// calls.
constexpr std::string_view kListSql =
    "SELECT * FROM scheduled_jobs\n"
    "             ORDER BY created_at, id\n"
    "             LIMIT ?1";

constexpr std::string_view kDeleteSql = "DELETE FROM scheduled_jobs WHERE id = ?1";

// This query has no LIMIT. Every enabled event-triggered job is returned.
constexpr std::string_view kListReactiveSql =
    "SELECT * FROM scheduled_jobs\n"
    "             WHERE enabled IS TRUE\n"
    "               AND json_extract(trigger, '$.type') IN ('file_watch','webhook','git_push','db_poll')";

// RETURNING id hands back the row id SQLite assigns, and insert_run reads it from the single
// result row.
constexpr std::string_view kInsertRunSql =
    "INSERT INTO scheduled_job_runs\n"
    "                (job_id, status, attempt, started_at, finished_at,\n"
    "                 session_id, error_message, output_preview, created_at)\n"
    "             VALUES (?,?,?,?,?,?,?,?,?)\n"
    "             RETURNING id";

// COALESCE keeps the stored value whenever the bound argument is NULL, so an absent field leaves
// the column as it is and cannot clear it. Only status is always overwritten.
constexpr std::string_view kUpdateRunSql =
    "UPDATE scheduled_job_runs\n"
    "             SET status = ?2,\n"
    "                 finished_at = COALESCE(?3, finished_at),\n"
    "                 error_message = COALESCE(?4, error_message),\n"
    "                 output_preview = COALESCE(?5, output_preview),\n"
    "                 session_id = COALESCE(?6, session_id)\n"
    "             WHERE id = ?1";

// The newest runs come first, since ids increase with each insert.
constexpr std::string_view kListRunsSql =
    "SELECT * FROM scheduled_job_runs\n"
    "             WHERE job_id = ?1\n"
    "             ORDER BY id DESC\n"
    "             LIMIT ?2";

constexpr std::string_view kJsonPrefix = "json: ";

// Limits are bound as signed 64-bit values; larger ones as the largest.
int64_t sql_limit(uint64_t limit) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(limit > kMax ? kMax : limit);
}

// Serialisation failures are reported as Backend "json: <what>" and never escape as the JSON
// library's own exception.
std::string compact_json(const Json& value) {
  try {
    return types::to_json_text(value);
  } catch (const std::exception& e) {
    throw RepositoryError::backend(std::string(kJsonPrefix) + e.what());
  }
}

RepositoryError database_failure(const storage::DbError& e) { return RepositoryError::backend(e.display()); }

// Runs a pool job; database-layer failures become Backend.
template <typename F>
auto run_db(const storage::StorePool& pool, F job) {
  // The pool runs the closure and yields its result. translate_error maps any storage::DbError to
  // Backend carrying the DbError's display text.
  auto call = pool.run_raw(std::move(job));
  return translate_error<storage::DbError>(std::move(call), &database_failure);
}

template <typename T, typename Read>
T read_model(const Json& value, Read read) {
  try {
    return read(value);
  } catch (const JobFormatError& e) {
    throw RepositoryError::backend(std::string(kJsonPrefix) + e.display());
  }
}

// Columns are looked up by name, so the order of SELECT * does not matter. The JSON columns are
// decoded first, so a corrupt one fails the row before any plain column is read.
ScheduledJob row_to_job(const Statement& st) {
  using storage::column_index;
  Trigger trigger = read_model<Trigger>(storage::read_json_column(st, column_index(st, "trigger")), read_trigger);
  Json payload = storage::read_json_column(st, column_index(st, "payload"));
  RetryPolicy policy =
      read_model<RetryPolicy>(storage::read_json_column(st, column_index(st, "retry_policy")), read_retry_policy);
  auto sinks =
      read_model<std::vector<std::string>>(storage::read_json_column(st, column_index(st, "sinks")), read_sinks);
  std::string id = st.get_text(column_index(st, "id"));
  std::string name = st.get_text(column_index(st, "name"));
  auto description = st.get<std::optional<std::string>>(column_index(st, "description"));
  // Any nonzero integer counts as enabled.
  bool enabled = st.get_int(column_index(st, "enabled")) != 0;
  auto next = storage::read_optional_timestamp(st, column_index(st, "next_fire_at"));
  auto last = storage::read_optional_timestamp(st, column_index(st, "last_fire_at"));
  auto created = storage::read_timestamp(st, column_index(st, "created_at"));
  auto updated = storage::read_timestamp(st, column_index(st, "updated_at"));
  return ScheduledJob{std::move(id),   std::move(name), std::move(description), std::move(trigger),
                      std::move(payload), policy,       std::move(sinks),       enabled,
                      next,               last,         created,                updated};
}

std::vector<ScheduledJob> read_jobs(Statement& st) {
  std::vector<ScheduledJob> out;
  while (st.step()) out.push_back(row_to_job(st));
  return out;
}

// The kind split is applied again on the decoded trigger. due keeps only time-based jobs and
// list_reactive only event-based ones.
std::vector<ScheduledJob> keep_kinds(std::vector<ScheduledJob> jobs, bool time_based) {
  std::vector<ScheduledJob> out;
  out.reserve(jobs.size());
  for (auto& j : jobs) {
    if (j.trigger.is_time_based() == time_based) out.push_back(std::move(j));
  }
  return out;
}

JobRun row_to_run(const Statement& st) {
  using storage::column_index;
  std::string status_text = st.get_text(column_index(st, "status"));
  auto status = parse_job_run_status(status_text);
  // A status text outside the five names fails the whole listing with Backend "unknown status
  // <text>".
  if (!status) throw RepositoryError::backend("unknown status " + status_text);
  auto attempt = st.get<int32_t>(column_index(st, "attempt"));
  JobRun run;
  run.status = *status;
  // A negative stored attempt is read as 0, since the field is unsigned.
  run.attempt = attempt < 0 ? 0u : static_cast<uint32_t>(attempt);
  run.id = st.get_int(column_index(st, "id"));
  run.job_id = st.get_text(column_index(st, "job_id"));
  run.started_at = storage::read_optional_timestamp(st, column_index(st, "started_at"));
  run.finished_at = storage::read_optional_timestamp(st, column_index(st, "finished_at"));
  run.session_id = st.get<std::optional<std::string>>(column_index(st, "session_id"));
  run.error_message = st.get<std::optional<std::string>>(column_index(st, "error_message"));
  run.output_preview = st.get<std::optional<std::string>>(column_index(st, "output_preview"));
  run.created_at = storage::read_timestamp(st, column_index(st, "created_at"));
  return run;
}

// An absent instant stays absent, so the column receives NULL rather than encoded text.
std::optional<std::string> encode_optional(const std::optional<types::Timestamp>& t) {
  if (!t) return std::nullopt;
  return storage::encode_timestamp(*t);
}

}  // namespace

// Event-triggered jobs always match the time condition (their next fire time
// is NULL); the kind filter stands before the LIMIT so they never crowd out
// due time-triggered jobs.
const std::string_view kDueJobsSql =
    "SELECT * FROM scheduled_jobs\n"
    "             WHERE enabled IS TRUE\n"
    "               AND (next_fire_at IS NULL OR next_fire_at <= ?1)\n"
    "               AND json_extract(trigger, '$.type') IN ('cron','interval','proactive')\n"
    "             ORDER BY COALESCE(next_fire_at, created_at)\n"
    "             LIMIT ?2";

SqliteJobRepository::SqliteJobRepository(storage::StorePool pool) : pool_(std::move(pool)) {}

boost::asio::awaitable<void> SqliteJobRepository::upsert(ScheduledJob job) {
  // Conversions first: a failure leaves the store untouched.
  std::string trigger = compact_json(write_trigger(job.trigger));
  std::string payload = compact_json(job.payload);
  std::string policy = compact_json(write_retry_policy(job.retry_policy));
  std::string sinks = compact_json(write_sinks(job.sinks));
  // The closure captures job and the encoded texts by reference. They stay alive because the
  // co_await below finishes before upsert returns.
  auto work = [&](Connection& c) {
    storage::Transaction tx(c);
    c.prepare(kUpsertSql)
        .bind_all(job.id, job.name, job.description, trigger, payload, policy, sinks, job.enabled,
                  encode_optional(job.next_fire_at), encode_optional(job.last_fire_at),
                  storage::encode_timestamp(job.created_at), storage::encode_timestamp(job.updated_at))
        .execute();
    tx.commit();
  };
  co_await run_db(pool_, std::move(work));
}

boost::asio::awaitable<ScheduledJob> SqliteJobRepository::get(std::string id) {
  // A missing row returns nullopt from inside the pool, and the NotFound is raised after the
  // await.
  auto work = [&](Connection& c) -> std::optional<ScheduledJob> {
    auto st = c.prepare(kGetSql);
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return row_to_job(st);
  };
  auto job = co_await run_db(pool_, std::move(work));
  if (!job) throw RepositoryError::not_found(std::move(id));
  co_return std::move(*job);
}

boost::asio::awaitable<std::vector<ScheduledJob>> SqliteJobRepository::due(types::Timestamp now, uint64_t limit) {
  // The timestamp is encoded and the limit clamped before the closure is handed to the pool, so
  // only plain values are captured.
  auto work = [now_text = storage::encode_timestamp(now), limit = sql_limit(limit)](Connection& c) {
    auto st = c.prepare(kDueJobsSql);
    st.bind_all(now_text, limit);
    return read_jobs(st);
  };
  co_return keep_kinds(co_await run_db(pool_, std::move(work)), true);
}

boost::asio::awaitable<void> SqliteJobRepository::set_fire_times(std::string id, types::Timestamp last,
                                                                 std::optional<types::Timestamp> next) {
  auto work = [&](Connection& c) {
    return c.prepare(kSetFireTimesSql)
        .bind_all(id, storage::encode_timestamp(last), encode_optional(next))
        .execute();
  };
  // execute gives the number of changed rows. A count of 0 means no job has this id.
  if (co_await run_db(pool_, std::move(work)) == 0) throw RepositoryError::not_found(std::move(id));
}

boost::asio::awaitable<std::vector<ScheduledJob>> SqliteJobRepository::list(uint64_t limit) {
  auto work = [limit = sql_limit(limit)](Connection& c) {
    auto st = c.prepare(kListSql);
    st.bind(1, limit);
    return read_jobs(st);
  };
  co_return co_await run_db(pool_, std::move(work));
}

boost::asio::awaitable<void> SqliteJobRepository::remove(std::string id) {
  auto work = [&](Connection& c) { return c.prepare(kDeleteSql).bind_all(id).execute(); };
  // Removing an unknown id raises NotFound instead of succeeding silently.
  if (co_await run_db(pool_, std::move(work)) == 0) throw RepositoryError::not_found(std::move(id));
}

boost::asio::awaitable<std::vector<ScheduledJob>> SqliteJobRepository::list_reactive() {
  auto work = [](Connection& c) {
    auto st = c.prepare(kListReactiveSql);
    return read_jobs(st);
  };
  co_return keep_kinds(co_await run_db(pool_, std::move(work)), false);
}

boost::asio::awaitable<void> SqliteJobRepository::disable(std::string id, types::Timestamp last) {
  auto work = [&](Connection& c) {
    return c.prepare(kDisableSql).bind_all(id, storage::encode_timestamp(last)).execute();
  };
  // As with set_fire_times, an unknown id shows up as zero changed rows.
  if (co_await run_db(pool_, std::move(work)) == 0) throw RepositoryError::not_found(std::move(id));
}

boost::asio::awaitable<JobRun> SqliteJobRepository::insert_run(JobRun run) {
  // Attempts are stored as a signed 32-bit column. For example, 4000000000 is stored as
  // 2147483647, while the returned run keeps the caller's value.
  constexpr uint32_t kMaxStoredAttempt = std::numeric_limits<int32_t>::max();
  auto work = [&](Connection& c) {
    storage::Transaction tx(c);
    auto st = c.prepare(kInsertRunSql);
    st.bind_all(run.job_id, to_string(run.status), std::min(run.attempt, kMaxStoredAttempt),
                encode_optional(run.started_at), encode_optional(run.finished_at), run.session_id,
                run.error_message, run.output_preview, storage::encode_timestamp(run.created_at));
    // step_one reads the single row that RETURNING produces.
    st.step_one();
    int64_t id = st.get_int(storage::column_index(st, "id"));
    // The statement is reset so it is no longer running when the transaction commits.
    st.reset();
    tx.commit();
    return id;
  };
  // Only id is filled in from the database. All other fields come back exactly as the caller
  // passed them.
  run.id = co_await run_db(pool_, std::move(work));
  co_return run;
}

boost::asio::awaitable<void> SqliteJobRepository::update_run(int64_t id, JobRunStatus status,
                                                             std::optional<types::Timestamp> finished_at,
                                                             std::optional<std::string> error_message,
                                                             std::optional<std::string> output_preview,
                                                             std::optional<std::string> session_id) {
  auto work = [&](Connection& c) {
    return c.prepare(kUpdateRunSql)
        .bind_all(id, to_string(status), encode_optional(finished_at), error_message, output_preview, session_id)
        .execute();
  };
  // The NotFound text carries a "run:" prefix, e.g. "not found: run:42", so it can be told apart
  // from a missing job id.
  if (co_await run_db(pool_, std::move(work)) == 0) throw RepositoryError::not_found("run:" + std::to_string(id));
}

boost::asio::awaitable<std::vector<JobRun>> SqliteJobRepository::list_runs(std::string job_id, uint64_t limit) {
  // job_id is captured by reference, which is valid because the awaited pool call finishes within
  // this coroutine.
  auto work = [&job_id, limit = sql_limit(limit)](Connection& c) {
    auto st = c.prepare(kListRunsSql);
    st.bind_all(job_id, limit);
    std::vector<JobRun> out;
    while (st.step()) out.push_back(row_to_run(st));
    return out;
  };
  co_return co_await run_db(pool_, std::move(work));
}

}  // namespace kestrune::scheduler
