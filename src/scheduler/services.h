// The scheduler as the HTTP API sees it: four service interfaces, the
// records they return and their errors. The server implements them over the
// job store, the runner, the webhook source and the model backend
// (core/scheduler_bridge.h, core/job_compiler.h); handlers hold them as
// shared handles in AppState and may call them from many tasks at once.
//
// Every error carries one text and displays as a fixed prefix followed by
// it; `text()` is the carried text without the prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scheduler/job.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::scheduler {

// One line of the job listing.
struct JobSummary {
  std::string id;
  std::string name;
  std::string trigger_summary;
  bool enabled = true;
  std::optional<types::Timestamp> last_fire_at;
  std::optional<types::Timestamp> next_fire_at;
  bool operator==(const JobSummary&) const = default;
};

// A job suggested from a plain-language description.
struct CompiledJob {
  ScheduledJob suggested_job;
  std::string rationale;  // "compiled to <trigger description> (job name: <name>)"
};

// The base of the four service errors: a kind, its display prefix and the
// carried text.
template <typename Kind>
class ServiceError : public types::Error {
 public:
  ServiceError(Kind kind, std::string_view prefix, std::string_view name, std::string text)
      : types::Error(std::string(prefix) + text), kind_(kind), name_(name), text_(std::move(text)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  types::Diag diagnostic() const override { return types::Diag::tuple(name_, {types::Diag::text(text_)}); }

 private:
  Kind kind_;
  std::string name_;
  std::string text_;
};

enum class SchedulerAdminErrorKind { Backend, NotFound };
// "backend: <text>", "not found: <text>".
class SchedulerAdminError final : public ServiceError<SchedulerAdminErrorKind> {
 public:
  using Kind = SchedulerAdminErrorKind;
  static SchedulerAdminError backend(std::string text);
  static SchedulerAdminError not_found(std::string text);

 private:
  using ServiceError::ServiceError;
};

enum class JobCreateErrorKind { InvalidJob, Repository };
// "invalid job: <text>", "repository: <text>".
class JobCreateError final : public ServiceError<JobCreateErrorKind> {
 public:
  using Kind = JobCreateErrorKind;
  static JobCreateError invalid_job(std::string text);
  static JobCreateError repository(std::string text);

 private:
  using ServiceError::ServiceError;
};

enum class WebhookFireErrorKind { Source };
// "source backend: <text>".
class WebhookFireError final : public ServiceError<WebhookFireErrorKind> {
 public:
  explicit WebhookFireError(std::string text);
};

enum class JobCompileErrorKind { Backend, Unparseable, InvalidArgument };
// "backend: <text>", "compiler returned unparseable job: <text>",
// "invalid argument: <text>".
class JobCompileError final : public ServiceError<JobCompileErrorKind> {
 public:
  using Kind = JobCompileErrorKind;
  static JobCompileError backend(std::string text);
  static JobCompileError unparseable(std::string text);
  static JobCompileError invalid_argument(std::string text);

 private:
  using ServiceError::ServiceError;
};

// Lists and fires jobs for the owner. Throws SchedulerAdminError.
class SchedulerAdmin {
 public:
  virtual ~SchedulerAdmin() = default;
  virtual boost::asio::awaitable<std::vector<JobSummary>> list_job_summaries(int64_t limit) = 0;
  // Returns once the whole firing has completed.
  virtual boost::asio::awaitable<void> fire_now(std::string job_id) = 0;
};

// Stores a job given in its JSON form. Throws JobCreateError.
class JobCreator {
 public:
  virtual ~JobCreator() = default;
  virtual boost::asio::awaitable<void> create(types::Json job) = 0;
};

// Hands a webhook body to every job registered on a route; returns how many
// events were sent. Throws WebhookFireError.
class WebhookFirer {
 public:
  virtual ~WebhookFirer() = default;
  virtual boost::asio::awaitable<uint64_t> fire(std::string route_id, types::Json body) = 0;
};

// Turns a plain-language description into a suggested job; stores nothing.
// Throws JobCompileError.
class JobCompiler {
 public:
  virtual ~JobCompiler() = default;
  virtual boost::asio::awaitable<CompiledJob> compile_job(std::string description) = 0;
};

// One line describing a trigger, as the job listing shows it:
//   cron `<expr>` (UTC) | every <secs>s | watch `<path>` | webhook `<route>` |
//   git push `<repo>`@`<branch>` | db poll `<query>` |
//   proactive every <secs>s — `<check prompt>`
std::string trigger_summary(const Trigger& trigger);
// The same with "webhook route `<route>`" for webhooks: the compiler's
// rationale.
std::string trigger_description(const Trigger& trigger);

}  // namespace kestrune::scheduler
