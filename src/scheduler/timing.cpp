/*
 * Computes a trigger's next fire time and validates triggers, reporting problems as TriggerError.
 * Only cron, interval and proactive triggers get a next fire time; every other kind yields none.
 * Both next_fire_after and validate parse cron through parse_cron, so a bad expression surfaces as
 * CronParse in either. The display of a CronParse error is "cron parse: " plus the parser's
 * message, and its diagnostic carries that message alone.
 */
#include "scheduler/timing.h"

#include "scheduler/cron.h"

namespace kestrune::scheduler {

namespace {

// CronParse's entry is a prefix that the parser message is appended to; the other entries are
// complete display texts.
const char* fixed_text(TriggerError::Kind kind) {
  switch (kind) {
    case TriggerError::Kind::CronParse: return "cron parse: ";
    case TriggerError::Kind::InvalidInterval: return "interval must be > 0 seconds";
    case TriggerError::Kind::EmptyFileWatchPath: return "file watch path must be non-empty";
    case TriggerError::Kind::EmptyWebhookRoute: return "webhook route_id must be non-empty";
    case TriggerError::Kind::EmptyGitRepoUrl: return "git repo_url must be non-empty";
    case TriggerError::Kind::EmptyDbPollQuery: return "db poll query must be non-empty";
    case TriggerError::Kind::EmptyCheckPrompt: return "proactive check prompt must be non-empty";
    case TriggerError::Kind::InvalidProactiveInterval: return "proactive interval must be > 0 seconds";
  }
  // Reached only for a value outside the named enumerators, since the switch returns for each of
  // them.
  return "";
}

const char* kind_name(TriggerError::Kind kind) {
  switch (kind) {
    case TriggerError::Kind::CronParse: return "CronParse";
    case TriggerError::Kind::InvalidInterval: return "InvalidInterval";
    case TriggerError::Kind::EmptyFileWatchPath: return "EmptyFileWatchPath";
    case TriggerError::Kind::EmptyWebhookRoute: return "EmptyWebhookRoute";
    case TriggerError::Kind::EmptyGitRepoUrl: return "EmptyGitRepoUrl";
    case TriggerError::Kind::EmptyDbPollQuery: return "EmptyDbPollQuery";
    case TriggerError::Kind::EmptyCheckPrompt: return "EmptyCheckPrompt";
    case TriggerError::Kind::InvalidProactiveInterval: return "InvalidProactiveInterval";
  }
  return "";
}

// `after` plus whole seconds, keeping the fraction; none past the limits.
std::optional<types::Timestamp> add_seconds(const types::Timestamp& after, uint64_t secs) {
  // Intervals above kMaxTriggerIntervalSecs produce no next fire time rather than a far-future
  // one. For example, 10:00:00.250 plus 90 s gives 10:01:30.250, keeping the fraction.
  if (secs > kMaxTriggerIntervalSecs) return std::nullopt;
  // Any instant lies within ±2^39 s of the epoch, so this sum cannot overflow.
  return types::Timestamp::from_unix(after.unix_seconds() + static_cast<int64_t>(secs), after.subsec_nanos());
}

CronSchedule parse_cron(const std::string& expr) {
  try {
    return CronSchedule::parse(expr);
  } catch (const CronParseError& e) {
    // Converts the parser's error so callers see only TriggerError; the parser message becomes
    // both the display suffix and the diagnostic detail.
    throw TriggerError::cron_parse(e.display());
  }
}

}  // namespace

TriggerError::TriggerError(Kind kind, std::string display, std::string detail)
    : types::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

// Fixed-text kinds carry an empty detail, and their diagnostic is the bare kind name.
TriggerError::TriggerError(Kind kind) : TriggerError(kind, fixed_text(kind), "") {}

TriggerError TriggerError::cron_parse(std::string parser_message) {
  std::string display = fixed_text(Kind::CronParse) + parser_message;
  return TriggerError(Kind::CronParse, std::move(display), std::move(parser_message));
}

types::Diag TriggerError::diagnostic() const {
  if (kind_ == Kind::CronParse) return types::Diag::tuple("CronParse", {types::Diag::text(detail_)});
  return types::Diag::tuple(kind_name(kind_));
}

std::optional<types::Timestamp> next_fire_after(const Trigger& trigger, const types::Timestamp& after) {
  // The expression is reparsed on every call, so a stored expression that no longer parses throws
  // TriggerError here.
  if (const auto* cron = trigger.get_if<Trigger::Cron>()) return parse_cron(cron->expr).next_after(after);
  if (const auto* interval = trigger.get_if<Trigger::Interval>()) return add_seconds(after, interval->secs);
  if (const auto* proactive = trigger.get_if<Trigger::Proactive>()) {
    return add_seconds(after, proactive->interval_secs);
  }
  // FileWatch, Webhook, GitPush and DbPoll triggers have no time-based schedule and reach this
  // line.
  return std::nullopt;
}

void validate(const Trigger& trigger) {
  using K = TriggerError::Kind;
  switch (trigger.kind()) {
    // Parsing is the whole check for cron; the resulting schedule is discarded.
    case TriggerKind::Cron: (void)parse_cron(trigger.get_if<Trigger::Cron>()->expr); return;
    case TriggerKind::Interval:
      // Zero is the only interval rejected here. Values above kMaxTriggerIntervalSecs pass
      // validation but then yield no next fire time.
      if (trigger.get_if<Trigger::Interval>()->secs == 0) throw TriggerError(K::InvalidInterval);
      return;
    case TriggerKind::FileWatch:
      if (trigger.get_if<Trigger::FileWatch>()->path.empty()) throw TriggerError(K::EmptyFileWatchPath);
      return;
    case TriggerKind::Webhook:
      if (trigger.get_if<Trigger::Webhook>()->route_id.empty()) throw TriggerError(K::EmptyWebhookRoute);
      return;
    case TriggerKind::GitPush:
      if (trigger.get_if<Trigger::GitPush>()->repo_url.empty()) throw TriggerError(K::EmptyGitRepoUrl);
      return;
    case TriggerKind::DbPoll:
      if (trigger.get_if<Trigger::DbPoll>()->query.empty()) throw TriggerError(K::EmptyDbPollQuery);
      return;
    case TriggerKind::Proactive: {
      const auto& p = *trigger.get_if<Trigger::Proactive>();
      // The prompt is tested before the interval, so a trigger failing both checks reports
      // EmptyCheckPrompt.
      if (p.check_prompt.empty()) throw TriggerError(K::EmptyCheckPrompt);
      if (p.interval_secs == 0) throw TriggerError(K::InvalidProactiveInterval);
      return;
    }
  }
}

}  // namespace kestrune::scheduler
