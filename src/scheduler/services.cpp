/*
 * Builds the scheduler service errors and renders a trigger as one line of text. Each named
 * constructor pairs a kind with the prefix its display text starts with and the name its
 * diagnostic tuple carries. describe_trigger holds the shared per-alternative formatting. The two
 * public functions built on it differ only in the word placed before a webhook route.
 */
#include "scheduler/services.h"

#include <fmt/format.h>

namespace kestrune::scheduler {

SchedulerAdminError SchedulerAdminError::backend(std::string text) {
  return SchedulerAdminError(Kind::Backend, "backend: ", "Backend", std::move(text));
}

SchedulerAdminError SchedulerAdminError::not_found(std::string text) {
  return SchedulerAdminError(Kind::NotFound, "not found: ", "NotFound", std::move(text));
}

JobCreateError JobCreateError::invalid_job(std::string text) {
  return JobCreateError(Kind::InvalidJob, "invalid job: ", "InvalidJob", std::move(text));
}

JobCreateError JobCreateError::repository(std::string text) {
  return JobCreateError(Kind::Repository, "repository: ", "Repository", std::move(text));
}

// The single Source kind puts "WebhookFireError" in its diagnostic, whereas the other errors use
// the kind's own name there.
WebhookFireError::WebhookFireError(std::string text)
    : ServiceError(WebhookFireErrorKind::Source, "source backend: ", "WebhookFireError", std::move(text)) {}

JobCompileError JobCompileError::backend(std::string text) {
  return JobCompileError(Kind::Backend, "backend: ", "Backend", std::move(text));
}

JobCompileError JobCompileError::unparseable(std::string text) {
  return JobCompileError(Kind::Unparseable, "compiler returned unparseable job: ", "Unparseable", std::move(text));
}

JobCompileError JobCompileError::invalid_argument(std::string text) {
  return JobCompileError(Kind::InvalidArgument, "invalid argument: ", "InvalidArgument", std::move(text));
}

namespace {

// std::visit with if constexpr picks one format per trigger alternative at compile time. The final
// branch takes whatever alternative the earlier tests did not match and formats it from
// interval_secs and check_prompt.
std::string describe_trigger(const Trigger& trigger, std::string_view webhook_word) {
  return std::visit(
      [&](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Trigger::Cron>) {
          // A cron expression "0 9 * * *" becomes "cron `0 9 * * *` (UTC)".
          return fmt::format("cron `{}` (UTC)", t.expr);
        } else if constexpr (std::is_same_v<T, Trigger::Interval>) {
          // An interval of 300 seconds becomes "every 300s".
          return fmt::format("every {}s", t.secs);
        } else if constexpr (std::is_same_v<T, Trigger::FileWatch>) {
          return fmt::format("watch `{}`", t.path);
        } else if constexpr (std::is_same_v<T, Trigger::Webhook>) {
          // Route "deploy" becomes "webhook `deploy`" in the summary and "webhook route `deploy`"
          // in the description.
          return fmt::format("{} `{}`", webhook_word, t.route_id);
        } else if constexpr (std::is_same_v<T, Trigger::GitPush>) {
          return fmt::format("git push `{}`@`{}`", t.repo_url, t.branch);
        } else if constexpr (std::is_same_v<T, Trigger::DbPoll>) {
          return fmt::format("db poll `{}`", t.query);
        } else {
          return fmt::format("proactive every {}s \u2014 `{}`", t.interval_secs, t.check_prompt);
        }
      },
      trigger.variant());
}

}  // namespace

std::string trigger_summary(const Trigger& trigger) { return describe_trigger(trigger, "webhook"); }

std::string trigger_description(const Trigger& trigger) { return describe_trigger(trigger, "webhook route"); }

}  // namespace kestrune::scheduler
