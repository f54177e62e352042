// The job store and the run store: scheduled jobs in `scheduled_jobs` and
// one row per attempt in `scheduled_job_runs`.
//
// Both interfaces are implemented by SqliteJobRepository, a stateless
// wrapper around the store's pool: share one instance (behind either
// interface) between any number of tasks. Each operation holds one pooled
// connection for its duration; upsert and insert_run run in a transaction.
// Nothing is validated, computed or retried here: the store keeps what it is
// given (triggers are checked by timing.h's validate, fire times by the
// runner).
//
// Stored forms: JSON columns are compact JSON (a trigger as "type" followed
// by its fields, a retry policy in declaration order); instants are written
// by storage::encode_timestamp ("+00:00", fraction only when not zero) and
// read in any form storage::read_timestamp accepts. Orders and cut-offs
// compare the texts.
//
// Errors: every operation throws RepositoryError. Backend carries the
// database layer's message, or "json: " and the model reader's message for a
// JSON column that parses but does not fit the job model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scheduler/job.h"
#include "storage/db.h"
#include "types/error.h"
#include "types/time.h"

namespace kestrune::scheduler {

class RepositoryError : public types::Error {
 public:
  enum class Kind {
    NotFound,  // "not found: <id>"
    Conflict,  // "conflict: <text>" (no store produces it today)
    Backend,   // "backend: <text>"
  };

  static RepositoryError not_found(std::string id);
  static RepositoryError conflict(std::string text);
  static RepositoryError backend(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The carried text, without the prefix.
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

 private:
  RepositoryError(Kind kind, std::string message);
  Kind kind_;
  std::string message_;
};

// Statuses of a run, in declaration order; stored as their lower-case names.
enum class JobRunStatus { Pending, Running, Succeeded, Failed, Cancelled };

std::string_view to_string(JobRunStatus status);
// Byte for byte; nullopt for any other text ("Running" included).
std::optional<JobRunStatus> parse_job_run_status(std::string_view text);

// One attempt of one firing.
struct JobRun {
  int64_t id = 0;  // assigned by the store on insert
  std::string job_id;
  JobRunStatus status = JobRunStatus::Pending;
  uint32_t attempt = 1;  // stored as a signed 32-bit value, clamped to 2147483647
  std::optional<types::Timestamp> started_at;
  std::optional<types::Timestamp> finished_at;
  std::optional<std::string> session_id;
  std::optional<std::string> error_message;
  std::optional<std::string> output_preview;
  types::Timestamp created_at;
  bool operator==(const JobRun&) const = default;
};

class JobRepository {
 public:
  virtual ~JobRepository() = default;

  // Inserts the job, or overwrites every column of the row with its id but
  // `created_at` (the first insert's value stays). `updated_at` is the job's
  // own value.
  virtual boost::asio::awaitable<void> upsert(ScheduledJob job) = 0;
  // NotFound carrying `id` when no row has it.
  virtual boost::asio::awaitable<ScheduledJob> get(std::string id) = 0;
  // Enabled time-triggered jobs (cron, interval, proactive) whose
  // `next_fire_at` is unset or not after `now`: earliest next fire time
  // first, a job without one placed by its `created_at`; at most `limit`
  // of them. Event-triggered jobs never count against the limit.
  virtual boost::asio::awaitable<std::vector<ScheduledJob>> due(types::Timestamp now, uint64_t limit) = 0;
  // Sets `last_fire_at`, `next_fire_at` (NULL when absent) and lets SQL
  // stamp `updated_at`. NotFound when no row has `id`.
  virtual boost::asio::awaitable<void> set_fire_times(std::string id, types::Timestamp last,
                                                      std::optional<types::Timestamp> next) = 0;
  // Every job, enabled or not, oldest `created_at` first, ties by id.
  virtual boost::asio::awaitable<std::vector<ScheduledJob>> list(uint64_t limit) = 0;
  // Deletes the job and, through the cascade, its runs. NotFound when no
  // row has `id`.
  virtual boost::asio::awaitable<void> remove(std::string id) = 0;
  // Enabled jobs whose trigger is file_watch, webhook, git_push or db_poll.
  virtual boost::asio::awaitable<std::vector<ScheduledJob>> list_reactive() = 0;
  // Turns a time-triggered job off once it has nothing further to fire
  // (its schedule has run out, or its cron expression does not parse):
  // `enabled` false, `last_fire_at` = last, `next_fire_at` NULL, SQL stamps
  // `updated_at`. NotFound when no row has `id`.
  virtual boost::asio::awaitable<void> disable(std::string id, types::Timestamp last) = 0;
};

class JobRunRepository {
 public:
  virtual ~JobRunRepository() = default;

  // Stores the run (its `id` ignored) and returns it with the id the
  // database assigned. Backend for a job id without a job row.
  virtual boost::asio::awaitable<JobRun> insert_run(JobRun run) = 0;
  // Overwrites the status; each given optional replaces its column, an
  // absent one keeps what is stored. NotFound carrying "run:<id>" when no
  // row has the id.
  virtual boost::asio::awaitable<void> update_run(int64_t id, JobRunStatus status,
                                                  std::optional<types::Timestamp> finished_at,
                                                  std::optional<std::string> error_message,
                                                  std::optional<std::string> output_preview,
                                                  std::optional<std::string> session_id) = 0;
  // The job's runs, most recently inserted first, at most `limit`.
  virtual boost::asio::awaitable<std::vector<JobRun>> list_runs(std::string job_id, uint64_t limit) = 0;
};

class SqliteJobRepository final : public JobRepository, public JobRunRepository {
 public:
  explicit SqliteJobRepository(storage::StorePool pool);

  boost::asio::awaitable<void> upsert(ScheduledJob job) override;
  boost::asio::awaitable<ScheduledJob> get(std::string id) override;
  boost::asio::awaitable<std::vector<ScheduledJob>> due(types::Timestamp now, uint64_t limit) override;
  boost::asio::awaitable<void> set_fire_times(std::string id, types::Timestamp last,
                                              std::optional<types::Timestamp> next) override;
  boost::asio::awaitable<std::vector<ScheduledJob>> list(uint64_t limit) override;
  boost::asio::awaitable<void> remove(std::string id) override;
  boost::asio::awaitable<std::vector<ScheduledJob>> list_reactive() override;
  boost::asio::awaitable<void> disable(std::string id, types::Timestamp last) override;

  boost::asio::awaitable<JobRun> insert_run(JobRun run) override;
  boost::asio::awaitable<void> update_run(int64_t id, JobRunStatus status, std::optional<types::Timestamp> finished_at,
                                          std::optional<std::string> error_message,
                                          std::optional<std::string> output_preview,
                                          std::optional<std::string> session_id) override;
  boost::asio::awaitable<std::vector<JobRun>> list_runs(std::string job_id, uint64_t limit) override;

 private:
  storage::StorePool pool_;
};

// The text of `due`'s statement, for the store's benchmark.
extern const std::string_view kDueJobsSql;

}  // namespace kestrune::scheduler
