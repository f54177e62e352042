// Scheduled jobs in memory: what runs (a JSON payload an executor reads),
// when (one trigger of seven kinds), how a failing run is retried, where its
// result is pushed, and the job's bookkeeping times.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/json.h"
#include "types/time.h"

namespace kestrune::scheduler {

// The trigger kinds in declaration order. Their wire names ("cron",
// "interval", ...) are what the JSON forms and the job store's SQL use.
enum class TriggerKind { Cron, Interval, FileWatch, Webhook, GitPush, DbPoll, Proactive };

inline constexpr TriggerKind kTriggerKinds[] = {TriggerKind::Cron,    TriggerKind::Interval, TriggerKind::FileWatch,
                                                TriggerKind::Webhook, TriggerKind::GitPush,  TriggerKind::DbPoll,
                                                TriggerKind::Proactive};

std::string_view wire_name(TriggerKind kind);
std::optional<TriggerKind> trigger_kind_from_wire(std::string_view name);

// Cron, interval and proactive triggers have fire times; the other four
// fire only through events (or a manual fire).
bool is_time_based(TriggerKind kind);

// When a job fires. Exactly one of seven variants.
class Trigger {
 public:
  // A six-field cron expression, seconds first, evaluated in UTC (an
  // optional seventh field gives the year).
  struct Cron {
    std::string expr;
    bool operator==(const Cron&) const = default;
  };
  // Seconds between firings.
  struct Interval {
    uint64_t secs = 0;
    bool operator==(const Interval&) const = default;
  };
  // A file-system path whose changes fire the job.
  struct FileWatch {
    std::string path;
    bool operator==(const FileWatch&) const = default;
  };
  // The route identifier of the public webhook that fires the job.
  struct Webhook {
    std::string route_id;
    bool operator==(const Webhook&) const = default;
  };
  struct GitPush {
    std::string repo_url;
    std::string branch;
    bool operator==(const GitPush&) const = default;
  };
  // An SQL query.
  struct DbPoll {
    std::string query;
    bool operator==(const DbPoll&) const = default;
  };
  // A check prompt asked every `interval_secs` seconds.
  struct Proactive {
    std::string check_prompt;
    uint64_t interval_secs = 0;
    bool operator==(const Proactive&) const = default;
  };

  // Alternatives in the order of TriggerKind.
  using Variant = std::variant<Cron, Interval, FileWatch, Webhook, GitPush, DbPoll, Proactive>;

  Trigger(Cron v) : v_(std::move(v)) {}
  Trigger(Interval v) : v_(v) {}
  Trigger(FileWatch v) : v_(std::move(v)) {}
  Trigger(Webhook v) : v_(std::move(v)) {}
  Trigger(GitPush v) : v_(std::move(v)) {}
  Trigger(DbPoll v) : v_(std::move(v)) {}
  Trigger(Proactive v) : v_(std::move(v)) {}

  TriggerKind kind() const { return static_cast<TriggerKind>(v_.index()); }
  std::string_view wire_name() const { return scheduler::wire_name(kind()); }
  bool is_time_based() const { return scheduler::is_time_based(kind()); }

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  bool operator==(const Trigger&) const = default;

 private:
  Variant v_;
};

// Attempts and waits of one firing.
struct RetryPolicy {
  uint32_t max_attempts = 0;          // the first attempt included; 0 counts as 1
  uint64_t initial_backoff_secs = 0;  // wait before the second attempt
  double multiplier = 0.0;            // factor applied to the wait for each further attempt
  uint64_t max_backoff_secs = 0;      // ceiling of any single wait
  bool operator==(const RetryPolicy&) const = default;
};

// 3 attempts, 30 s, 2.0, 3600 s: the policy of jobs the system builds
// itself. JSON input never falls back to it.
RetryPolicy default_retry_policy();

struct ScheduledJob {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  Trigger trigger;
  // Stored and passed on unchanged; executors read "prompt", "kind", "model".
  types::Json payload{};
  RetryPolicy retry_policy{};
  // Push targets, "kind:target" each; compared whole with sink names.
  std::vector<std::string> sinks{};
  bool enabled = true;
  std::optional<types::Timestamp> next_fire_at{};
  std::optional<types::Timestamp> last_fire_at{};
  types::Timestamp created_at{};
  types::Timestamp updated_at{};

  bool operator==(const ScheduledJob&) const = default;
};

// "scheduler:<id>": the actor of a job's audit entries and the session and
// user id of its agent turns.
std::string scheduler_identity(std::string_view job_id);

}  // namespace kestrune::scheduler
