// Serve step 14: the scheduler, when [scheduler].enabled is set, and the
// plain-language job compiler in every case.
//
// With the scheduler: the executors (one agent turn per job by default,
// "rag_reindex" over an in-memory document index that starts empty), the
// job stores, the audit appender (over a sink of its own when an audit
// signing key is set, else the null appender), the job-event channel, the
// webhook source (a failed start stops serve: "scheduler webhook source
// start: {}") with the routes of the enabled webhook jobs already stored (so
// they keep firing after a restart), the file-watch source ([scheduler.file_watch].enabled; a
// failure is logged), the runner task (stopped at shutdown, before the
// file-watch source goes), and the AppState services: webhook_firer,
// job_creator, jobs, webhook_token_verifier, webhook_tokens.
//
// The skill packs' jobs: "pack.anomaly" (over an anomaly registry with an
// in-memory sink, empty at every start) and "pack.watch" executors after
// "rag_reindex", then the pack anomaly and pack watch boot scans with their
// job upserts, before the runner starts (core/pack_jobs.h).
//
// In every case: webhook tokens still stored in clear are rewritten into
// digests (also with the scheduler off: a token at rest stays a secret),
// and the NlJobCompiler over ctx.llm and ctx.default_model
// (AppState.job_compiler).
#include <algorithm>
#include <chrono>

#include "async/task.h"
#include "audit/sqlite_sink.h"
#include "core/job_compiler.h"
#include "core/pack_jobs.h"
#include "core/scheduler_bridge.h"
#include "core/serve_steps.h"
#include "log/log.h"
#include "rag/retriever.h"
#include "scheduler/file_watch_source.h"
#include "scheduler/runtime_executor.h"
#include "scheduler/sink_audit_appender.h"
#include "scheduler/webhook_tokens.h"
#include "types/utf8.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kSchedulerTarget = "kestrune_core";
constexpr std::string_view kBridgeTarget = "kestrune_core::scheduler_bridge";

// The longest tick the runner's timer arithmetic holds (in nanoseconds from
// its start): a century. Longer settings tick once a century.
constexpr uint64_t kLongestTickSecs = 100ull * 365 * 24 * 3600;

// The key rule of the audit step: set, UTF-8 and not empty.
std::optional<std::string> audit_signing_key(const ServeContext& ctx) {
  auto key = ctx.env(ctx.settings.audit.signing_key_env);
  if (!key || key->empty() || !types::is_valid_utf8(*key)) return std::nullopt;
  return key;
}

std::shared_ptr<scheduler::SchedulerAuditAppender> scheduler_audit_appender(const ServeContext& ctx) {
  auto key = audit_signing_key(ctx);
  if (!key) {
    log::warn(kSchedulerTarget,
              "serve: scheduler audit appender = NullAuditAppender (no signing key); scheduler runs will NOT enter "
              "the audit chain");
    return std::make_shared<scheduler::NullAuditAppender>();
  }
  const bool redact = audit::audit_redact_pii_switch(ctx.env(audit::kAuditRedactPiiEnv));
  if (redact) {
    log::info(kSchedulerTarget, "serve: audit PII redaction ENABLED (KESTRUNE_AUDIT_REDACT_PII)");
  } else {
    log::warn(kSchedulerTarget, "serve: audit PII redaction DISABLED via KESTRUNE_AUDIT_REDACT_PII");
  }
  auto sink = std::make_shared<const audit::SqliteAuditSink>(std::move(*key), *ctx.pool, redact);
  return std::make_shared<scheduler::SinkAuditAppender>(std::move(sink));
}

// Tokens stored in clear become digests; a failure leaves the rest for the
// next start.
async::Task<void> hash_clear_tokens(const storage::StorePool& pool) {
  std::optional<std::string> failure;
  uint64_t count = 0;
  try {
    count = co_await scheduler::hash_clear_webhook_tokens(pool);
  } catch (const scheduler::WebhookTokenError& e) {
    failure = e.display();
  }
  if (failure) {
    log::warn(kSchedulerTarget, "SEC-19 webhook token hash backfill failed (non-fatal)", {{"error", *failure}});
  } else if (count > 0) {
    log::info(kBridgeTarget, "SEC-19: hashed pre-existing plaintext webhook tokens at rest", {{"count", count}});
  }
}

// The file-watch source, or none when it is off or did not start.
async::Task<std::shared_ptr<scheduler::FileWatchSource>> start_file_watch(
    const ServeContext& ctx, std::shared_ptr<scheduler::JobRepository> jobs, scheduler::JobEventSender sender) {
  const settings::FileWatchSettings& settings = ctx.settings.scheduler.file_watch;
  if (!settings.enabled) {
    log::info(kSchedulerTarget,
              "serve: file_watch source disabled (set [scheduler.file_watch].enabled = true to opt in)");
    co_return nullptr;
  }
  std::optional<std::string> failure;
  std::shared_ptr<scheduler::FileWatchSource> source;
  try {
    source = co_await scheduler::bootstrap_file_watch_source(settings, std::move(jobs), std::move(sender));
  } catch (const types::Error& e) {
    failure = e.display();
  }
  if (failure) {
    log::error(kSchedulerTarget, "serve: file_watch source bootstrap failed; continuing without it",
               {{"error", *failure}});
  }
  co_return source;
}

// Enabled webhook jobs stored by an earlier run answer their routes again.
// A failure is logged; those jobs then fire once re-created.
async::Task<void> register_stored_webhooks(scheduler::JobRepository& jobs, scheduler::WebhookSource& webhooks) {
  std::optional<std::string> failure;
  std::vector<scheduler::ScheduledJob> reactive;
  try {
    reactive = co_await jobs.list_reactive();
  } catch (const scheduler::RepositoryError& e) {
    failure = e.display();
  }
  if (failure) {
    log::warn(kBridgeTarget, "serve: webhook list_reactive failed; stored webhook jobs are not registered",
              {{"error", *failure}});
    co_return;
  }
  uint64_t routes = 0;
  for (const auto& job : reactive) {
    const auto* hook = job.trigger.get_if<scheduler::Trigger::Webhook>();
    if (!hook) continue;
    webhooks.register_route(hook->route_id, job.id);
    ++routes;
  }
  if (routes > 0) log::info(kBridgeTarget, "serve: webhook routes registered from stored jobs", {{"routes", routes}});
}

async::Task<void> wire_scheduler(ServeContext& ctx) {
  const storage::StorePool& pool = *ctx.pool;

  // Executors: every job runs as one agent turn on its prompt, stored in a
  // session of its own.
  auto base_config = std::make_shared<const agent::AgentConfig>(ctx.agent_settings, ctx.llm, ctx.toolbox);
  auto session_factory = std::make_shared<RepositoryJobSessionFactory>(ctx.sessions, ctx.messages);
  auto runtime_executor = std::make_shared<scheduler::RuntimeExecutor>(base_config, session_factory);
  auto documents = std::make_shared<rag::InMemoryRetriever>();
  auto anomalies = std::make_shared<anomaly::SharedAnomalyRegistry>(
      anomaly::create_anomaly_registry(std::make_unique<anomaly::MemoryAnomalySink>()));
  auto executor = std::make_shared<scheduler::CompositeExecutor>(
      scheduler::CompositeExecutor(runtime_executor)
          .with("rag_reindex", std::make_shared<RagReindexExecutor>(documents))
          .with("pack.anomaly", std::make_shared<PackAnomalyExecutor>(anomalies, pool))
          .with("pack.watch", std::make_shared<PackWatchExecutor>(pool)));

  auto job_store = std::make_shared<scheduler::SqliteJobRepository>(pool);
  co_await wire_pack_anomaly_jobs(pool, *job_store, *anomalies);
  co_await wire_pack_watch_jobs(pool, *job_store);
  auto audit_appender = scheduler_audit_appender(ctx);

  auto channel = scheduler::make_job_event_channel();
  auto webhooks = std::make_shared<scheduler::WebhookSource>();
  std::optional<std::string> start_failure;
  try {
    co_await webhooks->start(channel.sender);
  } catch (const scheduler::SourceError& e) {
    start_failure = e.display();
  }
  if (start_failure) throw types::Error("scheduler webhook source start: " + *start_failure);
  co_await register_stored_webhooks(*job_store, *webhooks);

  auto file_watch = co_await start_file_watch(ctx, job_store, channel.sender);

  scheduler::JobRunnerParts parts;
  parts.jobs = job_store;
  parts.runs = job_store;
  parts.executor = executor;
  parts.audit = audit_appender;
  auto runner = std::make_shared<scheduler::JobRunner>(std::move(parts));
  const uint64_t tick_secs = ctx.settings.scheduler.tick_interval_secs;
  const std::chrono::seconds period(static_cast<int64_t>(std::min(tick_secs, kLongestTickSecs)));
  // The runner holds the only receiver; the senders live in the sources.
  auto receiver = std::move(channel.receiver);
  channel.sender.reset();
  auto runner_task = async::spawn_task(ctx.executor, runner->run(period, std::move(receiver)));
  log::info(kSchedulerTarget, "serve: scheduler JobRunner spawned", {{"tick_secs", tick_secs}});
  ctx.on_shutdown.push_back([runner_task, file_watch]() mutable -> async::Task<void> {
    runner_task.abort();
    try {
      co_await runner_task.join();
    } catch (...) {
      // Aborted: the runner ends with a cancellation.
    }
    file_watch.reset();
  });

  auto firer = std::make_shared<SourceWebhookFirer>(webhooks);
  auto creator = std::make_shared<RepositoryJobCreator>(job_store, webhooks);
  auto admin = std::make_shared<RunnerSchedulerAdmin>(job_store, runner);
  auto tokens = std::make_shared<scheduler::SqliteWebhookTokenStore>(pool);
  ctx.fill_state([firer, creator, admin, tokens](api::AppState& s) {
    s.webhook_firer = firer;
    s.job_creator = creator;
    s.jobs = admin;
    s.webhook_token_verifier = tokens;
    s.webhook_tokens = tokens;
  });
}

}  // namespace

async::Task<void> scheduler_step(ServeContext& ctx) {
  if (ctx.settings.scheduler.enabled) {
    co_await wire_scheduler(ctx);
  } else {
    log::info(kSchedulerTarget, "serve: scheduler disabled (set [scheduler].enabled = true to opt in)");
  }
  co_await hash_clear_tokens(*ctx.pool);

  auto compiler = std::make_shared<NlJobCompiler>(ctx.default_model, ctx.llm);
  ctx.fill_state([compiler](api::AppState& s) { s.job_compiler = compiler; });
  log::info(kSchedulerTarget, "serve: NlJobCompiler wired", {{"model", ctx.default_model}});
}

}  // namespace kestrune::core
