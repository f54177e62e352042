// The services that connect the scheduler's core (runner, job store, webhook
// source) with the HTTP API, the session store, the audit chain and
// retrieval. Each is a small implementation of an interface its user holds
// as a shared handle; each holds only shared handles, takes no lock of its
// own, writes no log line and runs on its caller's task. Failures are
// returned to the caller, never retried.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rag/retriever.h"
#include "scheduler/executor.h"
#include "scheduler/job.h"
#include "scheduler/job_store.h"
#include "scheduler/runner.h"
#include "scheduler/services.h"
#include "scheduler/webhook_source.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"
#include "types/error.h"
#include "types/time.h"

namespace kestrune::core {

// The owner's job listing and fire-now, over the job store and the runner.
//   * list_job_summaries: the store's `due` up to now + 3650 days, limit
//     below 1 giving none: enabled time-based jobs only, earliest first;
//   * fire_now: the runner's whole firing on the caller's task (a disabled
//     job fires too); a failure whose text mentions "not found" is NotFound
//     carrying the requested id, any other Backend carrying the text.
class RunnerSchedulerAdmin final : public scheduler::SchedulerAdmin {
 public:
  using Clock = std::function<types::Timestamp()>;
  RunnerSchedulerAdmin(std::shared_ptr<scheduler::JobRepository> jobs, std::shared_ptr<scheduler::JobRunner> runner,
                       Clock clock = {});

  boost::asio::awaitable<std::vector<scheduler::JobSummary>> list_job_summaries(int64_t limit) override;
  boost::asio::awaitable<void> fire_now(std::string job_id) override;

 private:
  std::shared_ptr<scheduler::JobRepository> jobs_;
  std::shared_ptr<scheduler::JobRunner> runner_;
  Clock clock_;
};

// The horizon of the job listing: 3650 days.
inline constexpr std::chrono::seconds kJobListingHorizon{315'360'000};

// Stores a job read from its JSON form as it is (no trigger check, no id or
// fire time filled in), then registers an enabled webhook job on the
// webhook source (when there is one) so deliveries reach it at once.
// Registration appends: re-creating a job lists it again.
class RepositoryJobCreator final : public scheduler::JobCreator {
 public:
  RepositoryJobCreator(std::shared_ptr<scheduler::JobRepository> jobs,
                       std::shared_ptr<scheduler::WebhookSource> webhooks);

  boost::asio::awaitable<void> create(types::Json job) override;

 private:
  std::shared_ptr<scheduler::JobRepository> jobs_;
  std::shared_ptr<scheduler::WebhookSource> webhooks_;  // may be null
};

// Fires a webhook route through the source; the error carries the source's
// text without its "source backend: " prefix.
class SourceWebhookFirer final : public scheduler::WebhookFirer {
 public:
  explicit SourceWebhookFirer(std::shared_ptr<scheduler::WebhookSource> webhooks);

  boost::asio::awaitable<uint64_t> fire(std::string route_id, types::Json body) override;

 private:
  std::shared_ptr<scheduler::WebhookSource> webhooks_;
};

// Stores a scheduled run's conversation as a new chat session: id a
// hyphenated v4 UUID, user "scheduler:<job id>", title "scheduled: <name>",
// model the payload's string "model" (empty allowed) else "scheduler"; each
// seed message one text block with its text, stamped strictly later than
// the message before it so the conversation lists in order. Errors (what()):
// "session create: <storage error>", "message append: <storage error>" (the
// session and earlier messages stay).
class RepositoryJobSessionFactory final : public scheduler::JobSessionFactory {
 public:
  RepositoryJobSessionFactory(std::shared_ptr<storage::SessionRepository> sessions,
                              std::shared_ptr<storage::MessageRepository> messages);

  boost::asio::awaitable<std::string> open_session(const scheduler::ScheduledJob& job, std::string prompt,
                                                   const std::vector<types::Message>& seed) override;

 private:
  std::shared_ptr<storage::SessionRepository> sessions_;
  std::shared_ptr<storage::MessageRepository> messages_;
};

// A failed session write; what() is the whole text.
class SessionWriteError : public types::Error {
 public:
  SessionWriteError(std::string text, std::exception_ptr cause);
  types::Diag diagnostic() const override;
};

// The executor of payload kind "rag_reindex": string members
// "collection_id" and "path"; the file is read into the collection again
// (rag::Retriever::ingest_path). Output "reindexed <n> chunk(s) from <path>
// into <collection>"; errors "rag_reindex payload missing string
// `collection_id`", "... `path`", "rag reindex: <retrieval error>".
class RagReindexExecutor final : public scheduler::JobExecutor {
 public:
  explicit RagReindexExecutor(std::shared_ptr<rag::Retriever> retriever);

  boost::asio::awaitable<scheduler::JobOutput> execute(const scheduler::ScheduledJob& job, uint32_t attempt) override;

 private:
  std::shared_ptr<rag::Retriever> retriever_;
};

// A cron trigger holding a copy of `expression` once the parser accepts it;
// TriggerError CronParse ("cron parse: <parser message>") otherwise.
scheduler::Trigger cron_trigger(std::string_view expression);

}  // namespace kestrune::core
