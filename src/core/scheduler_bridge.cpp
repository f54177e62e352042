/*
 * Implements the scheduler's service interfaces over the job repository, the runner, the webhook
 * source, the session and message repositories and the retriever. Each method catches the lower
 * layer's own exception type inside its try block and records a translated error. It throws that
 * error only after the try block has ended. Exceptions of other types pass through unchanged.
 * cron_trigger only validates the expression and wraps it.
 */
#include "core/scheduler_bridge.h"

#include <fmt/format.h>

#include "async/awaitable.h"
#include "scheduler/cron.h"
#include "scheduler/job_json.h"
#include "scheduler/timing.h"
#include "storage/error.h"
#include "types/content_block.h"
#include "types/ids.h"

namespace kestrune::core {

using scheduler::JobCreateError;
using scheduler::SchedulerAdminError;

// ---------------------------------------------------------------------------
// Admin

RunnerSchedulerAdmin::RunnerSchedulerAdmin(std::shared_ptr<scheduler::JobRepository> jobs,
                                           std::shared_ptr<scheduler::JobRunner> runner, Clock clock)
    : jobs_(std::move(jobs)), runner_(std::move(runner)), clock_(clock ? std::move(clock) : &types::Timestamp::now) {}

boost::asio::awaitable<std::vector<scheduler::JobSummary>> RunnerSchedulerAdmin::list_job_summaries(int64_t limit) {
  // An empty Clock given to the constructor falls back to Timestamp::now.
  const types::Timestamp now = clock_();
  // Past the last representable instant every stored time lies before it.
  const types::Timestamp horizon =
      now.plus(kJobListingHorizon)
          .value_or(*types::Timestamp::from_civil(9999, 12, 31, 23, 59, 59, 999'999'999));
  // A zero or negative limit, for example -5, is passed to the store as 0.
  const uint64_t effective = limit > 0 ? static_cast<uint64_t>(limit) : 0;
  std::vector<scheduler::ScheduledJob> jobs;
  std::optional<SchedulerAdminError> failure;
  try {
    jobs = co_await jobs_->due(horizon, effective);
  } catch (const scheduler::RepositoryError& e) {
    failure = SchedulerAdminError::backend(e.display());
  }
  if (failure) throw *failure;
  std::vector<scheduler::JobSummary> out;
  out.reserve(jobs.size());
  // Ids and names are moved out, because `jobs` is discarded after this loop; the trigger is
  // turned into its summary text.
  for (auto& job : jobs) {
    out.push_back(scheduler::JobSummary{std::move(job.id), std::move(job.name), scheduler::trigger_summary(job.trigger),
                                        job.enabled, job.last_fire_at, job.next_fire_at});
  }
  co_return out;
}

boost::asio::awaitable<void> RunnerSchedulerAdmin::fire_now(std::string job_id) {
  std::optional<std::string> failure;
  try {
    // The request is handed a copy, so `job_id` is still there for a NotFound error.
    std::string id = job_id;
    co_await runner_->fire_now(std::move(id));
  } catch (const std::exception& e) {
    // Cancellation is rethrown as it is, so the caller's cancel is never reported as a backend
    // failure.
    if (async::is_cancellation(std::current_exception())) throw;
    failure = e.what();
  }
  if (!failure) co_return;
  // A plain substring match: "job abc not found" becomes NotFound carrying the requested id, not
  // the text.
  if (failure->find("not found") != std::string::npos) throw SchedulerAdminError::not_found(std::move(job_id));
  throw SchedulerAdminError::backend(std::move(*failure));
}

// ---------------------------------------------------------------------------
// Creator and firer

RepositoryJobCreator::RepositoryJobCreator(std::shared_ptr<scheduler::JobRepository> jobs,
                                           std::shared_ptr<scheduler::WebhookSource> webhooks)
    : jobs_(std::move(jobs)), webhooks_(std::move(webhooks)) {}

boost::asio::awaitable<void> RepositoryJobCreator::create(types::Json value) {
  std::optional<scheduler::ScheduledJob> job;
  try {
    job.emplace(scheduler::read_job(value));
  } catch (const scheduler::JobFormatError& e) {
    throw JobCreateError::invalid_job(e.display());
  }
  std::optional<JobCreateError> failure;
  try {
    // The upsert gets a copy because `job` is still read afterwards for webhook registration.
    scheduler::ScheduledJob stored = *job;
    co_await jobs_->upsert(std::move(stored));
  } catch (const scheduler::RepositoryError& e) {
    failure = JobCreateError::repository(e.display());
  }
  if (failure) throw *failure;
  const auto* webhook = job->trigger.get_if<scheduler::Trigger::Webhook>();
  // Registration happens only after a successful upsert, and only for an enabled job with a
  // webhook trigger when a webhook source was given.
  if (job->enabled && webhook && webhooks_) webhooks_->register_route(webhook->route_id, job->id);
}

SourceWebhookFirer::SourceWebhookFirer(std::shared_ptr<scheduler::WebhookSource> webhooks)
    : webhooks_(std::move(webhooks)) {}

boost::asio::awaitable<uint64_t> SourceWebhookFirer::fire(std::string route_id, types::Json body) {
  std::optional<scheduler::WebhookFireError> failure;
  uint64_t sent = 0;
  try {
    sent = co_await webhooks_->fire(std::move(route_id), std::move(body));
  } catch (const scheduler::SourceError& e) {
    // Backend errors keep only message(); every other kind keeps the full display() text.
    failure.emplace(e.kind() == scheduler::SourceError::Kind::Backend ? e.message() : e.display());
  }
  if (failure) throw *failure;
  co_return sent;
}

// ---------------------------------------------------------------------------
// Sessions of scheduled runs

SessionWriteError::SessionWriteError(std::string text, std::exception_ptr cause)
    : types::Error(std::move(text), std::move(cause)) {}

types::Diag SessionWriteError::diagnostic() const {
  return types::Diag::tuple("SessionWriteError", {types::Diag::text(display())});
}

RepositoryJobSessionFactory::RepositoryJobSessionFactory(std::shared_ptr<storage::SessionRepository> sessions,
                                                         std::shared_ptr<storage::MessageRepository> messages)
    : sessions_(std::move(sessions)), messages_(std::move(messages)) {}

namespace {

// Now, or a microsecond after `previous` when the clock has not moved past
// it: stored texts then sort in insertion order.
types::Timestamp stamp_after(const types::Timestamp& previous) {
  // Example: if `previous` is 10:00:00.000005 and the clock still reads the same value, the result
  // is 10:00:00.000006. If adding the microsecond overflows, `previous` is returned unchanged.
  auto now = types::Timestamp::now();
  if (now > previous) return now;
  return previous.plus(std::chrono::microseconds(1)).value_or(previous);
}

// A missing or non-string "model" gives "scheduler", while a string that is present but empty is
// kept as it is.
std::string session_model(const types::Json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("model");
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return "scheduler";
}

}  // namespace

boost::asio::awaitable<std::string> RepositoryJobSessionFactory::open_session(const scheduler::ScheduledJob& job,
                                                                              std::string prompt,
                                                                              const std::vector<types::Message>& seed) {
  (void)prompt;  // the seed messages carry what is stored
  storage::SessionRecord session;
  session.id = types::new_uuid_v4();
  session.user_id = scheduler::scheduler_identity(job.id);
  session.title = "scheduled: " + job.name;
  session.model = session_model(job.payload);
  session.status = storage::SessionStatus::Active;
  session.created_at = types::Timestamp::now();
  session.updated_at = session.created_at;
  // The id is copied before `session` is moved into the insert.
  const std::string session_id = session.id;
  // Each message is stamped from this value through stamp_after, so the first message is stamped
  // strictly after the session's creation time.
  types::Timestamp stamp = session.created_at;

  std::exception_ptr failure;
  try {
    co_await sessions_->insert_session(std::move(session));
  } catch (const storage::StorageError&) {
    failure = std::current_exception();
  }
  // The text takes the first entry of the storage failure's error chain, and the failure itself is
  // kept as the cause.
  if (failure) throw SessionWriteError("session create: " + types::error_chain(failure).front(), failure);

  // A failure partway through leaves the session and the messages already inserted in place;
  // nothing is removed.
  for (const auto& message : seed) {
    storage::MessageRecord record;
    record.id = types::new_message_id();
    record.session_id = session_id;
    record.role = message.role;
    // Each seed message is stored as a single text block holding its content.
    record.content.push_back(types::TextBlock{message.content});
    stamp = stamp_after(stamp);
    record.created_at = stamp;
    try {
      co_await messages_->insert_message(std::move(record));
    } catch (const storage::StorageError&) {
      failure = std::current_exception();
    }
    if (failure) throw SessionWriteError("message append: " + types::error_chain(failure).front(), failure);
  }
  co_return session_id;
}

// ---------------------------------------------------------------------------
// Re-indexing

namespace {

// Returns nullopt when the payload is not an object, or when the key is missing or holds something
// other than a string.
std::optional<std::string> payload_text(const types::Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

RagReindexExecutor::RagReindexExecutor(std::shared_ptr<rag::Retriever> retriever)
    : retriever_(std::move(retriever)) {}

// `attempt` is ignored, so every retry runs the same ingest. Both payload checks throw before
// anything is read.
boost::asio::awaitable<scheduler::JobOutput> RagReindexExecutor::execute(const scheduler::ScheduledJob& job,
                                                                         uint32_t attempt) {
  (void)attempt;
  auto collection = payload_text(job.payload, "collection_id");
  if (!collection) throw scheduler::ExecutionError("rag_reindex payload missing string `collection_id`");
  auto path = payload_text(job.payload, "path");
  if (!path) throw scheduler::ExecutionError("rag_reindex payload missing string `path`");
  std::optional<std::string> failure;
  size_t chunks = 0;
  try {
    // The retriever gets copies, because `*collection` and `*path` are still needed for the output
    // text.
    std::string c = *collection;
    std::string p = *path;
    chunks = co_await retriever_->ingest_path(std::move(c), std::move(p));
  } catch (const rag::RagError& e) {
    failure = "rag reindex: " + e.display();
  }
  if (failure) throw scheduler::ExecutionError(std::move(*failure));
  // Example: 12 chunks from "docs/a.md" into "c1" gives "reindexed 12 chunk(s) from docs/a.md into
  // c1".
  co_return scheduler::JobOutput{fmt::format("reindexed {} chunk(s) from {} into {}", chunks, *path, *collection),
                                 std::nullopt};
}

scheduler::Trigger cron_trigger(std::string_view expression) {
  std::string expr(expression);
  try {
    (void)scheduler::CronSchedule::parse(expr);
  } catch (const scheduler::CronParseError& e) {
    throw scheduler::TriggerError::cron_parse(e.display());
  }
  return scheduler::Trigger(scheduler::Trigger::Cron{std::move(expr)});
}

}  // namespace kestrune::core
