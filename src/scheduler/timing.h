// When a trigger fires next, and what makes a trigger well formed.
//
// Pure functions of their arguments: no clock, no storage, no state.
#pragma once

#include <optional>
#include <string>

#include "scheduler/job.h"
#include "types/error.h"
#include "types/time.h"

namespace kestrune::scheduler {

class TriggerError : public types::Error {
 public:
  // Declaration order follows the trigger variants they check.
  enum class Kind {
    CronParse,                 // "cron parse: <parser message>"
    InvalidInterval,           // "interval must be > 0 seconds"
    EmptyFileWatchPath,        // "file watch path must be non-empty"
    EmptyWebhookRoute,         // "webhook route_id must be non-empty"
    EmptyGitRepoUrl,           // "git repo_url must be non-empty"
    EmptyDbPollQuery,          // "db poll query must be non-empty"
    EmptyCheckPrompt,          // "proactive check prompt must be non-empty"
    InvalidProactiveInterval,  // "proactive interval must be > 0 seconds"
  };

  static TriggerError cron_parse(std::string parser_message);
  explicit TriggerError(Kind kind);

  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  TriggerError(Kind kind, std::string display, std::string detail);
  Kind kind_;
  std::string detail_;
};

// The longest interval an addition supports: the whole seconds in
// 2^63 - 1 milliseconds.
inline constexpr uint64_t kMaxTriggerIntervalSecs = 9223372036854775ull;

// The next fire time strictly after `after`:
//   * Cron: the earliest matching whole second after `after` (none when the
//     expression's years run out); a text that does not parse throws
//     TriggerError CronParse;
//   * Interval, Proactive: `after` plus the seconds, fraction kept; none
//     when the seconds exceed kMaxTriggerIntervalSecs or the result leaves
//     the instant type's range;
//   * FileWatch, Webhook, GitPush, DbPoll: none.
std::optional<types::Timestamp> next_fire_after(const Trigger& trigger, const types::Timestamp& after);

// Throws the TriggerError of the first rule the trigger breaks: a cron
// expression must parse, intervals must be above 0, texts must not be empty
// (blanks pass; a git branch has no rule; a proactive trigger's prompt is
// checked before its interval).
void validate(const Trigger& trigger);

}  // namespace kestrune::scheduler
