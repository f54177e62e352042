/*
 * Maps each trigger kind to its wire name by using the enum's value as an index into a name table,
 * and back by a linear scan. It also sorts kinds into time-based and event-based, gives the
 * system's default retry policy, and builds the scheduler identity text.
 */
#include "scheduler/job.h"

namespace kestrune::scheduler {

namespace {
// The order must match TriggerKind's declaration order, because wire_name indexes this table by
// the enum's value.
constexpr std::string_view kWireNames[] = {"cron", "interval", "file_watch", "webhook", "git_push", "db_poll",
                                           "proactive"};
}  // namespace

std::string_view wire_name(TriggerKind kind) { return kWireNames[static_cast<size_t>(kind)]; }

// The match is exact and case-sensitive. Any other text, such as "Cron" or "", gives nullopt.
std::optional<TriggerKind> trigger_kind_from_wire(std::string_view name) {
  for (TriggerKind k : kTriggerKinds) {
    if (wire_name(k) == name) return k;
  }
  return std::nullopt;
}

bool is_time_based(TriggerKind kind) {
  return kind == TriggerKind::Cron || kind == TriggerKind::Interval || kind == TriggerKind::Proactive;
}

RetryPolicy default_retry_policy() { return RetryPolicy{3, 30, 2.0, 3600}; }

std::string scheduler_identity(std::string_view job_id) {
  std::string out = "scheduler:";
  out += job_id;
  return out;
}

}  // namespace kestrune::scheduler
