/*
 * Runs recurring agent loops, each bound to a session and driven by one async task per loop.
 * LoopController keeps a mutex-guarded map from loop id to a cancellation token, a leaving flag
 * and an optional record to re-arm. arm_loop_driver, stop_loop_driver and driver_exited keep that
 * map to at most one driver per id. Each driver checks its tick, TTL and token budgets, sleeps
 * until next_tick_at, then runs an execute-mode turn whose LoopToolState reports the agent's
 * loop_done, loop_pause or loop_next_tick calls. It then either writes its bookkeeping row or ends
 * the loop through the store, an audit entry and usually a final assistant message. The create,
 * cancel and resume routes write the store first and only then arm or stop a driver.
 */
#include "api/services/loops.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "api/error_mapping.h"
#include "api/services/audit_util.h"
#include "api/services/loop_tools.h"
#include "api/services/turn.h"
#include "async/race.h"
#include "async/task.h"
#include "audit/audit_entry.h"
#include "log/log.h"
#include "storage/error.h"
#include "types/ids.h"
#include "types/utf8.h"
#include "web/error.h"

namespace kestrune::api {

namespace {

using storage::LoopRecord;
using storage::LoopStatus;
using storage::Uuid;
using types::Json;

constexpr uint32_t kLoopFailureLimit = 4;  // a loop fails when its count goes above this
constexpr uint64_t kLoopMaxU32 = std::numeric_limits<uint32_t>::max();

std::string loop_id_text(const Uuid& id) { return types::uuid_to_string(id); }

// When the addition cannot be represented, t itself is returned, so the resulting time is "now"
// rather than an error.
types::Timestamp loop_plus_seconds(const types::Timestamp& t, uint64_t secs) {
  auto later = t.plus(std::chrono::seconds(static_cast<int64_t>(secs)));
  return later ? *later : t;
}

// Covers only the statuses reached through terminalise_loop. Pausing writes its own "loop.pause"
// action.
std::string_view loop_audit_action(LoopStatus status) {
  switch (status) {
    case LoopStatus::BudgetExhausted: return "loop.budget_exhausted";
    case LoopStatus::Done: return "loop.done";
    case LoopStatus::Cancelled: return "loop.cancel";
    case LoopStatus::Failed: return "loop.failed";
    default: return "loop.unknown";
  }
}

// splitmix64's finaliser.
uint64_t loop_hash_mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Two keys are drawn once per process from 16 random bytes, so hash values differ from run to run.
// Static-local initialisation makes the first call thread-safe.
const std::array<uint64_t, 2>& loop_hash_keys() {
  static const std::array<uint64_t, 2> keys = [] {
    auto bytes = types::random_uuid_bytes();
    std::array<uint64_t, 2> k{};
    std::memcpy(k.data(), bytes.data(), sizeof k);
    return k;
  }();
  return keys;
}

// Marked noreturn so the callers' catch blocks need no return value after it.
[[noreturn]] void throw_loop_storage(const storage::StorageError& e) { throw storage_error_to_api_error(e); }

}  // namespace

// ---------------------------------------------------------------------------
// Pure parts

uint32_t next_tick_delay_secs(const LoopRecord& r, const std::optional<double>& requested) {
  // Exponential backoff takes precedence over any requested delay. Example with interval 300: 1
  // failure gives 600, 3 give 2400, and 6 or more give 9600, because the shift stops at 5. The
  // product saturates at UINT32_MAX.
  if (r.consecutive_failures > 0) {
    uint64_t factor = uint64_t{1} << std::min<uint32_t>(r.consecutive_failures, 5);
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r.interval_secs} * factor, kLoopMaxU32));
  }
  // Only dynamic loops honour a request. NaN, infinity or a negative value falls back to the
  // minimum; otherwise the value is truncated and capped at UINT32_MAX, then clamped. Example with
  // min 10 and max 3600: 2.7 gives 10, 90.9 gives 90, and 1e12 gives 3600.
  if (r.pacing_kind == storage::PacingKind::Dynamic && requested) {
    uint32_t secs;
    double v = *requested;
    if (!std::isfinite(v) || v < 0) {
      secs = r.min_interval_secs;
    } else {
      secs = v >= static_cast<double>(kLoopMaxU32) ? static_cast<uint32_t>(kLoopMaxU32) : static_cast<uint32_t>(v);
    }
    // A stored row with min above max clamps to max.
    return std::min(std::max(secs, r.min_interval_secs), r.max_interval_secs);
  }
  // Reached for fixed pacing, and for dynamic pacing when the tick requested nothing.
  return r.interval_secs;
}

// This 8-character prefix is what the chat messages and the resume/cancel hints show.
std::string short_loop_id(const Uuid& id) { return loop_id_text(id).substr(0, 8); }

// last_error appears in the JSON only when the record holds one.
Json loop_to_json(const LoopRecord& r) {
  Json out = Json::object();
  out["id"] = loop_id_text(r.id);
  out["session_id"] = r.session_id;
  out["prompt"] = r.prompt;
  out["pacing_kind"] = std::string(storage::to_string(r.pacing_kind));
  out["interval_secs"] = r.interval_secs;
  out["min_interval_secs"] = r.min_interval_secs;
  out["max_interval_secs"] = r.max_interval_secs;
  out["max_ticks"] = r.max_ticks;
  out["ttl_secs"] = r.ttl_secs;
  out["max_total_tokens"] = r.max_total_tokens;
  out["status"] = std::string(storage::to_string(r.status));
  out["created_by"] = r.created_by;
  out["created_at"] = api_timestamp(r.created_at);
  out["expires_at"] = api_timestamp(r.expires_at);
  out["next_tick_at"] = api_timestamp(r.next_tick_at);
  out["ticks_run"] = r.ticks_run;
  out["consecutive_failures"] = r.consecutive_failures;
  if (r.last_error) out["last_error"] = *r.last_error;
  return out;
}

// ---------------------------------------------------------------------------
// Controller and registry

size_t LoopController::UuidHash::operator()(const Uuid& id) const noexcept {
  // Each 8-byte half of the id is mixed with its own key, and the two halves are folded through
  // the mixer twice.
  const auto& k = loop_hash_keys();
  uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return static_cast<size_t>(loop_hash_mix(loop_hash_mix(a ^ k[0]) ^ b ^ k[1]));
}

LoopController::LoopController(std::shared_ptr<storage::LoopRepository> loops, AppState state,
                               std::shared_ptr<storage::TokenUsageRepository> token_usage, async::Executor ex,
                               Options options)
    : loops_(std::move(loops)),
      state_(std::move(state)),
      token_usage_(std::move(token_usage)),
      ex_(std::move(ex)),
      options_(std::move(options)) {}

// Returns a shared_ptr because run_loop_driver calls shared_from_this, which needs the controller
// to be owned that way.
std::shared_ptr<LoopController> LoopController::create(std::shared_ptr<storage::LoopRepository> loops, AppState state,
                                                       std::shared_ptr<storage::TokenUsageRepository> token_usage,
                                                       async::Executor ex, Options options) {
  return std::shared_ptr<LoopController>(new LoopController(std::move(loops), std::move(state), std::move(token_usage),
                                                            std::move(ex), std::move(options)));
}

// The entry is inserted under the lock before the task is spawned, so a second arm for the same id
// cannot start a parallel driver. The entry keeps a copy of the token, which stop_loop_driver
// later cancels.
void LoopController::arm_loop_driver(LoopRecord record) {
  async::CancellationToken token;
  {
    std::lock_guard lk(mu_);
    auto it = drivers_.find(record.id);
    if (it != drivers_.end()) {
      if (it->second.leaving) {
        // The old driver is on its way out: this record starts once it has gone.
        it->second.rearm = std::move(record);
        return;
      }
      log::warn(kLoopsLogTarget, "driver already armed — skipping", {{"loop_id", loop_id_text(record.id)}});
      return;
    }
    drivers_.emplace(record.id, Entry{token, false, std::nullopt});
  }
  spawn_driver(std::move(record), std::move(token));
}

void LoopController::spawn_driver(LoopRecord record, async::CancellationToken token) {
  async::spawn_task(ex_, run_loop_driver(std::move(record), std::move(token)));
}

// The entry, including any record waiting to re-arm, is erased before cancelling. The exiting
// driver then finds no entry and driver_exited does nothing.
bool LoopController::stop_loop_driver(const Uuid& id) {
  std::optional<async::CancellationToken> token;
  {
    std::lock_guard lk(mu_);
    auto it = drivers_.find(id);
    if (it == drivers_.end()) return false;
    token = it->second.token;
    drivers_.erase(it);
  }
  token->cancel();
  return true;
}

void LoopController::mark_leaving(const Uuid& id, const async::CancellationToken& token) {
  std::lock_guard lk(mu_);
  auto it = drivers_.find(id);
  // The token comparison stops a finishing old driver from flagging an entry that now belongs to a
  // newer driver.
  if (it != drivers_.end() && it->second.token == token) it->second.leaving = true;
}

// Called by LoopDriverGuard on every exit. A waiting re-arm record takes over the slot with a
// fresh token, and the spawn happens outside the lock.
void LoopController::driver_exited(const Uuid& id, const async::CancellationToken& token) {
  std::optional<LoopRecord> rearm;
  async::CancellationToken next;
  {
    std::lock_guard lk(mu_);
    auto it = drivers_.find(id);
    if (it == drivers_.end() || !(it->second.token == token)) return;
    rearm = std::move(it->second.rearm);
    if (rearm) {
      it->second = Entry{next, false, std::nullopt};
    } else {
      drivers_.erase(it);
    }
  }
  if (rearm) spawn_driver(std::move(*rearm), std::move(next));
}

// Tokens are collected and cancelled after the lock is released, just as stop_loop_driver does.
void LoopController::stop_all_drivers() {
  std::vector<async::CancellationToken> tokens;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, entry] : drivers_) tokens.push_back(entry.token);
    drivers_.clear();
  }
  for (auto& t : tokens) t.cancel();
}

bool LoopController::has_driver(const Uuid& id) const {
  std::lock_guard lk(mu_);
  return drivers_.count(id) != 0;
}

size_t LoopController::driver_count() const {
  std::lock_guard lk(mu_);
  return drivers_.size();
}

// Deregisters the driver when its task ends, however it ends.
struct LoopDriverGuard {
  std::shared_ptr<LoopController> controller;
  Uuid id;
  async::CancellationToken token;
  LoopDriverGuard(std::shared_ptr<LoopController> c, const Uuid& i, async::CancellationToken t)
      : controller(std::move(c)), id(i), token(std::move(t)) {}
  LoopDriverGuard(const LoopDriverGuard&) = delete;
  LoopDriverGuard& operator=(const LoopDriverGuard&) = delete;
  // Runs on co_return, on an escaping exception, or when the coroutine frame is destroyed.
  ~LoopDriverGuard() { controller->driver_exited(id, token); }
};

// Rows already past expires_at are ended as TTL-exhausted without a driver; all others are armed.
// Returns the pair (armed, expired).
async::Task<std::pair<size_t, size_t>> LoopController::replay_loops_at_boot() {
  std::vector<LoopRecord> rows = co_await loops_->list_due_loops();
  const types::Timestamp at = now();
  size_t armed = 0;
  size_t expired = 0;
  for (auto& row : rows) {
    if (row.expires_at <= at) {
      ++expired;
      co_await exhaust_loop_budget(row, "ttl");
    } else {
      ++armed;
      arm_loop_driver(std::move(row));
    }
  }
  log::info(kLoopsLogTarget, "loop controller replay complete", {{"armed", armed}, {"expired", expired}});
  co_return std::pair{armed, expired};
}

// ---------------------------------------------------------------------------
// The driver

async::Task<void> LoopController::sleep_for(std::chrono::nanoseconds d) {
  // An injected sleep replaces the steady_timer when Options supplies one.
  if (options_.sleep) {
    co_await options_.sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

async::Task<void> LoopController::run_loop_driver(LoopRecord r, async::CancellationToken token) {
  // The guard is created first so that every exit path deregisters the driver.
  LoopDriverGuard guard(shared_from_this(), r.id, token);
  const std::string loop_id = loop_id_text(r.id);
  // Every way out but a cancellation first marks the entry as leaving.
  auto leave = [&] { mark_leaving(r.id, token); };
  try {
    for (;;) {
      // The budgets are checked in a fixed order at the top of every iteration: ticks first, then
      // TTL, then tokens.
      if (r.ticks_run >= r.max_ticks) {
        leave();
        co_await exhaust_loop_budget(r, "max_ticks");
        co_return;
      }
      if (now() >= r.expires_at) {
        leave();
        co_await exhaust_loop_budget(r, "ttl");
        co_return;
      }
      // A max_total_tokens of 0 disables the token budget. A failed usage query skips the check
      // for this iteration, and a negative count is treated as 0.
      if (r.max_total_tokens != 0 && token_usage_) {
        std::optional<int64_t> used;
        try {
          used = std::max<int64_t>(0, co_await token_usage_->session_tokens_since(r.session_id, r.created_at));
        } catch (const std::exception& e) {
          log::warn(kLoopsLogTarget, "token budget check failed — proceeding",
                    {{"loop_id", loop_id}, {"err", e.what()}});
        }
        if (used && static_cast<uint64_t>(*used) >= r.max_total_tokens) {
          leave();
          co_await exhaust_token_budget(r, *used);
          co_return;
        }
      }

      const types::Timestamp t = now();
      std::chrono::nanoseconds wait{0};
      // A next_tick_at already in the past means no wait, so a loop replayed late ticks at once.
      // The wait is capped at UINT32_MAX seconds.
      if (r.next_tick_at > t)
        wait = std::min<std::chrono::nanoseconds>(r.next_tick_at.since(t), std::chrono::seconds(kLoopMaxU32));
      // A false result means the token was cancelled. Whoever cancelled it already erased the
      // entry, so there is no leave().
      if (!co_await async::until_cancelled(token, sleep_for(wait))) co_return;

      // The sleep may have crossed expires_at, so TTL is checked again before spending a turn.
      if (now() >= r.expires_at) {
        leave();
        co_await exhaust_loop_budget(r, "ttl");
        co_return;
      }

      std::optional<TickOutcome> outcome = co_await run_loop_tick(r, token);
      // An empty outcome means cancellation while waiting for the turn's finalize report.
      if (!outcome) co_return;
      switch (outcome->kind) {
        case TickOutcome::Kind::Completed:
          ++r.ticks_run;
          r.consecutive_failures = 0;
          r.last_error.reset();
          break;
        case TickOutcome::Kind::Failed:
          ++r.ticks_run;
          ++r.consecutive_failures;
          r.last_error = outcome->text;
          log::warn(kLoopsLogTarget, "loop tick failed",
                    {{"loop_id", loop_id}, {"failures", r.consecutive_failures}, {"err", outcome->text}});
          break;
        // A skipped tick neither counts as a tick nor touches the failure count.
        case TickOutcome::Kind::Skipped:
          log::debug(kLoopsLogTarget, "tick skipped: turn in flight", {{"loop_id", loop_id}});
          break;
        case TickOutcome::Kind::Done:
          ++r.ticks_run;
          r.consecutive_failures = 0;
          leave();
          co_await finish_loop_by_agent(r, outcome->text);
          co_return;
        case TickOutcome::Kind::Paused:
          ++r.ticks_run;
          r.consecutive_failures = 0;
          leave();
          co_await pause_loop_by_agent(r, outcome->text);
          co_return;
        case TickOutcome::Kind::SessionGone:
          leave();
          co_await end_loop_for_session_gone(r);
          co_return;
      }

      // The fifth consecutive failure ends the loop, since the limit is 4.
      if (r.consecutive_failures > kLoopFailureLimit) {
        leave();
        co_await fail_loop(r);
        co_return;
      }
      // A requested delay is honoured only after a tick the agent completed cleanly.
      const uint32_t delay = next_tick_delay_secs(
          r, outcome->kind == TickOutcome::Kind::Completed ? outcome->requested_delay : std::nullopt);
      r.next_tick_at = loop_plus_seconds(now(), delay);
      bool updated = false;
      try {
        // A false result means the row took no update; the driver leaves and writes nothing more.
        updated =
            co_await loops_->record_loop_tick(r.id, r.next_tick_at, r.ticks_run, r.consecutive_failures, r.last_error);
      } catch (const std::exception& e) {
        log::error(kLoopsLogTarget, "loop bookkeeping write failed — parking driver",
                   {{"loop_id", loop_id}, {"err", e.what()}});
        // A failed bookkeeping write stops the driver without ending the loop in storage. The
        // guard still removes the registry entry.
        co_return;
      }
      if (!updated) {
        leave();
        co_return;
      }
    }
  } catch (const std::exception& e) {
    log::error(kLoopsLogTarget, "loop driver stopped", {{"loop_id", loop_id}, {"err", e.what()}});
  }
}

// Start failures are classified here: a missing or inactive session ends the loop, a turn already
// in flight skips the tick, and anything else counts as a failed tick carrying its message.
async::Task<std::optional<TickOutcome>> LoopController::run_loop_tick(const LoopRecord& r,
                                                                      async::CancellationToken token) {
  std::optional<TurnStarted> started;
  std::optional<TickOutcome> refused;
  try {
    LoopTickContext tick{r.id, r.pacing_kind == storage::PacingKind::Dynamic};
    started = co_await start_turn(state_, r.session_id, r.prompt, std::nullopt, TurnMode::Execute, tick);
  } catch (const TurnStartError& e) {
    switch (e.kind()) {
      case TurnStartError::Kind::SessionNotFound:
      case TurnStartError::Kind::SessionNotActive: refused = TickOutcome{TickOutcome::Kind::SessionGone, {}, {}}; break;
      case TurnStartError::Kind::TurnInFlight: refused = TickOutcome{TickOutcome::Kind::Skipped, {}, {}}; break;
      default: refused = TickOutcome{TickOutcome::Kind::Failed, e.what(), {}}; break;
    }
  } catch (const std::exception& e) {
    refused = TickOutcome{TickOutcome::Kind::Failed, e.what(), {}};
  }
  if (refused) co_return refused;

  // Ticks have no listener: the turn runs on unobserved.
  { auto events = std::move(started->events); }
  std::shared_ptr<LoopToolState> control = started->loop_control;
  // Waits for the turn's finalize report. Cancellation produces an empty optional, which the
  // driver treats as "stop".
  auto report = co_await async::until_cancelled(token, started->finalize.recv());
  if (!report) co_return std::nullopt;

  const std::optional<TurnFinalize>& finalize = *report;
  // Without a control state the snapshot is empty, and the tick counts as Completed with no
  // requested delay.
  LoopToolState::Snapshot seen = control ? control->snapshot() : LoopToolState::Snapshot{};
  // A tool intent counts only when the turn finished cleanly; otherwise the tick fails with one of
  // three reasons.
  if (!finalize || *finalize != TurnFinalize::RunFinished) {
    if (seen.intent) {
      log::debug(kLoopsLogTarget, "loop tool intent dropped: tick did not complete cleanly",
                 {{"loop_id", loop_id_text(r.id)}});
    }
    std::string why = !finalize                               ? "turn finalize never reported"
                      : *finalize == TurnFinalize::RunErrored ? "agent run errored"
                                                              : "agent task panicked";
    co_return TickOutcome{TickOutcome::Kind::Failed, std::move(why), {}};
  }
  // A recorded done or pause outranks any loop_next_tick request in the same tick.
  if (seen.intent) {
    auto kind = seen.intent->kind == LoopToolIntent::Kind::Done ? TickOutcome::Kind::Done : TickOutcome::Kind::Paused;
    co_return TickOutcome{kind, seen.intent->reason, {}};
  }
  co_return TickOutcome{TickOutcome::Kind::Completed, {}, seen.next_tick_delay};
}

// ---------------------------------------------------------------------------
// Endings

async::Task<void> LoopController::append_loop_audit(std::string actor, std::string action, const Uuid& id,
                                                    Json details) {
  // With no audit sink nothing is recorded. Append failures, whether returned or thrown, are only
  // logged.
  if (!state_.audit) co_return;
  audit::AuditEntry entry;
  entry.tenant_id = std::string(audit::kAuditTenantId);
  entry.ts = types::Timestamp::now();
  entry.actor = std::move(actor);
  entry.action = action;
  entry.resource = "loop:" + loop_id_text(id);
  entry.details = std::move(details);
  std::optional<std::string> failure;
  try {
    auto result = co_await state_.audit->append(std::move(entry));
    failure = result.error;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log::warn(kLoopsLogTarget, "loop audit append failed", {{"err", *failure}, {"action", action}});
}

async::Task<bool> LoopController::terminalise_loop(const LoopRecord& r, LoopStatus status,
                                                   std::optional<std::string> last_error, Json details) {
  bool changed = false;
  try {
    // finish_loop reports whether it changed the row. When it did not, there is no audit entry,
    // and the false result tells callers to post no final message.
    changed = co_await loops_->finish_loop(r.id, status, std::move(last_error));
  } catch (const std::exception& e) {
    log::error(kLoopsLogTarget, "loop terminalise failed", {{"loop_id", loop_id_text(r.id)}, {"err", e.what()}});
    co_return false;
  }
  if (!changed) co_return false;
  // session_id is added to every terminal audit detail object.
  if (details.is_object()) details["session_id"] = r.session_id;
  std::string action(loop_audit_action(status));
  co_await append_loop_audit(r.created_by, std::move(action), r.id, std::move(details));
  co_return true;
}

async::Task<void> LoopController::post_loop_final_message(const LoopRecord& r, std::string text) {
  try {
    // The note is stored as an assistant message in the loop's session; a failure is only logged.
    storage::MessageRecord record = message_record_from_chat(r.session_id, types::Message::assistant(std::move(text)));
    co_await state_.messages->insert_message(std::move(record));
  } catch (const std::exception& e) {
    log::warn(kLoopsLogTarget, "failed to post loop final message",
              {{"loop_id", loop_id_text(r.id)}, {"err", e.what()}});
  }
}

// Runs before the Done or Paused write so the stored ticks_run includes the final tick. The
// boolean result is ignored.
async::Task<void> LoopController::persist_final_tick_count(const LoopRecord& r) {
  try {
    (void)co_await loops_->record_loop_tick(r.id, r.next_tick_at, r.ticks_run, r.consecutive_failures, r.last_error);
  } catch (const std::exception& e) {
    log::warn(kLoopsLogTarget, "failed to persist final tick count",
              {{"loop_id", loop_id_text(r.id)}, {"err", e.what()}});
  }
}

async::Task<void> LoopController::exhaust_loop_budget(const LoopRecord& r, std::string_view kind) {
  // Any kind other than "ttl" is worded as max_ticks. Example: max_ticks 50 reached after 50 ticks
  // gives "max_ticks budget (50) exhausted after 50 ticks".
  std::string last_error = kind == "ttl" ? "ttl budget (" + std::to_string(r.ttl_secs) + "s) expired"
                                         : "max_ticks budget (" + std::to_string(r.max_ticks) + ") exhausted after " +
                                               std::to_string(r.ticks_run) + " ticks";
  Json details = Json::object();
  details["budget"] = std::string(kind);
  details["ticks_run"] = r.ticks_run;
  std::optional<std::string> stored = last_error;
  if (co_await terminalise_loop(r, LoopStatus::BudgetExhausted, std::move(stored), std::move(details))) {
    std::string text = "[loop " + short_loop_id(r.id) + "] stopped: " + last_error +
                       ". Create a new loop with a higher budget to continue.";
    co_await post_loop_final_message(r, std::move(text));
  }
}

async::Task<void> LoopController::exhaust_token_budget(const LoopRecord& r, int64_t used) {
  std::string last_error = "max_total_tokens budget (" + std::to_string(r.max_total_tokens) + ") exhausted — " +
                           std::to_string(used) + " tokens used in " + std::to_string(r.ticks_run) + " ticks";
  Json details = Json::object();
  details["budget"] = "max_total_tokens";
  details["tokens_spent"] = used;
  details["ticks_run"] = r.ticks_run;
  std::optional<std::string> stored = last_error;
  if (co_await terminalise_loop(r, LoopStatus::BudgetExhausted, std::move(stored), std::move(details))) {
    std::string text = "[loop " + short_loop_id(r.id) + "] stopped: " + last_error +
                       ". Create a new loop with a higher max_total_tokens to continue.";
    co_await post_loop_final_message(r, std::move(text));
  }
}

async::Task<void> LoopController::fail_loop(const LoopRecord& r) {
  // Uses the last tick's error text, or "unknown error" when none is stored.
  std::string last_error = r.last_error.value_or("unknown error");
  Json details = Json::object();
  details["consecutive_failures"] = r.consecutive_failures;
  details["ticks_run"] = r.ticks_run;
  std::optional<std::string> stored = last_error;
  if (co_await terminalise_loop(r, LoopStatus::Failed, std::move(stored), std::move(details))) {
    std::string text = "[loop " + short_loop_id(r.id) + "] failed after " + std::to_string(r.consecutive_failures) +
                       " consecutive tick failures; last error: " + last_error + ". Create a new loop to retry.";
    co_await post_loop_final_message(r, std::move(text));
  }
}

async::Task<void> LoopController::finish_loop_by_agent(const LoopRecord& r, std::string reason) {
  co_await persist_final_tick_count(r);
  Json details = Json::object();
  details["reason"] = reason;
  details["ticks_run"] = r.ticks_run;
  // Example: the reason "CI green" stores "loop_done: CI green". No chat message is posted on this
  // path.
  std::optional<std::string> last_error = reason.empty() ? std::string("loop_done") : "loop_done: " + reason;
  co_await terminalise_loop(r, LoopStatus::Done, std::move(last_error), std::move(details));
}

async::Task<void> LoopController::pause_loop_by_agent(const LoopRecord& r, std::string reason) {
  co_await persist_final_tick_count(r);
  bool changed = false;
  try {
    // A pause goes through pause_loop rather than finish_loop, so the row is kept for a later
    // resume.
    changed = co_await loops_->pause_loop(r.id, reason);
  } catch (const std::exception& e) {
    log::error(kLoopsLogTarget, "loop pause failed", {{"loop_id", loop_id_text(r.id)}, {"err", e.what()}});
    co_return;
  }
  if (!changed) co_return;
  Json details = Json::object();
  details["session_id"] = r.session_id;
  details["reason"] = reason;
  details["ticks_run"] = r.ticks_run;
  std::string action = "loop.pause";
  co_await append_loop_audit(r.created_by, std::move(action), r.id, std::move(details));
  const std::string s = short_loop_id(r.id);
  std::string text = "[loop " + s + "] ";
  if (reason.empty()) {
    text += "paused by the agent; it will not tick until resumed. ";
  } else {
    text += "paused: " + reason + ". It will not tick until resumed. ";
  }
  text += "Resume with `kestrune loop resume " + s + "` or cancel with `kestrune loop cancel " + s + "`.";
  co_await post_loop_final_message(r, std::move(text));
}

// Ends the loop as Cancelled and posts no message into the vanished session.
async::Task<void> LoopController::end_loop_for_session_gone(const LoopRecord& r) {
  Json details = Json::object();
  details["reason"] = "session_gone";
  std::optional<std::string> last_error = "session_gone";
  co_await terminalise_loop(r, LoopStatus::Cancelled, std::move(last_error), std::move(details));
}

// ---------------------------------------------------------------------------
// The routes' operations

async::Task<LoopRecord> LoopController::create_loop(CreateLoopRequest req, std::optional<std::string> owner) {
  // Defaults are interval 300s, 50 ticks, a TTL of 86400s, a pacing window of 10..3600s and 500000
  // tokens. Zero values and a minimum above the maximum are rejected.
  std::string prompt(types::trim_unicode_white_space(req.prompt));
  if (prompt.empty()) throw web::ApiError::bad_request("prompt must be non-empty");
  const uint32_t interval = req.interval_secs.value_or(300);
  const uint32_t max_ticks = req.max_ticks.value_or(50);
  const uint32_t ttl = req.ttl_secs.value_or(86400);
  if (interval == 0 || max_ticks == 0 || ttl == 0) {
    throw web::ApiError::bad_request("interval_secs, max_ticks and ttl_secs must be >= 1");
  }
  const uint32_t min_interval = req.min_interval_secs.value_or(10);
  const uint32_t max_interval = req.max_interval_secs.value_or(3600);
  if (min_interval == 0 || min_interval > max_interval) {
    throw web::ApiError::bad_request("min_interval_secs must be >= 1 and <= max_interval_secs");
  }
  std::optional<storage::SessionRecord> session;
  try {
    session = co_await state_.sessions->get_session(req.session_id);
  } catch (const storage::StorageError& e) {
    throw_loop_storage(e);
  }
  if (!session) throw web::ApiError::not_found();
  // A loop can be created only on an existing, active session.
  if (session->status != storage::SessionStatus::Active) throw web::ApiError::conflict("session is not active");

  const types::Timestamp at = now();
  LoopRecord r;
  r.id = types::random_uuid_bytes();
  r.session_id = req.session_id;
  r.prompt = std::move(prompt);
  r.pacing_kind = req.dynamic_pacing ? storage::PacingKind::Dynamic : storage::PacingKind::Fixed;
  r.interval_secs = interval;
  r.min_interval_secs = min_interval;
  r.max_interval_secs = max_interval;
  r.max_ticks = max_ticks;
  r.ttl_secs = ttl;
  // The store holds at most INT64_MAX; the record answered and armed holds
  // what the row will hold.
  r.max_total_tokens = std::min(req.max_total_tokens.value_or(500000), storage::kLoopMaxStoredTokens);
  r.status = LoopStatus::Active;
  // Without an explicit owner, the session's user becomes the creator recorded in audits.
  r.created_by = owner ? *owner : session->user_id;
  r.created_at = at;
  r.expires_at = loop_plus_seconds(at, ttl);
  // The first tick is due one interval after creation, not immediately.
  r.next_tick_at = loop_plus_seconds(at, interval);

  std::optional<storage::StorageError> duplicate;
  try {
    co_await loops_->insert_loop(r);
  } catch (const storage::StorageError& e) {
    if (e.kind() != storage::StorageError::Kind::DuplicateKey) throw_loop_storage(e);
    // A duplicate key means the session already has a live loop. Any other storage error is mapped
    // and rethrown.
    duplicate = e;
  }
  if (duplicate) {
    Uuid live{};
    try {
      if (auto other = co_await loops_->find_live_by_session(req.session_id)) live = other->id;
    } catch (const std::exception& e) {
      log::warn(kLoopsLogTarget, "find_live_by_session failed resolving the existing-loop id",
                {{"session_id", req.session_id}, {"e", e.what()}});
    }
    const std::string id = loop_id_text(live);
    throw web::ApiError::conflict("session already has a live loop (" + id + ") — cancel it first (DELETE /v1/loops/" +
                                  id + ")");
  }

  Json details = Json::object();
  details["session_id"] = r.session_id;
  details["interval_secs"] = r.interval_secs;
  details["max_ticks"] = r.max_ticks;
  details["ttl_secs"] = r.ttl_secs;
  std::string action = "loop.create";
  co_await append_loop_audit(r.created_by, std::move(action), r.id, std::move(details));
  // The audit entry is written before the driver is armed, and the record returned matches what
  // was inserted.
  arm_loop_driver(r);
  co_return r;
}

async::Task<std::vector<LoopRecord>> LoopController::list() {
  try {
    co_return co_await loops_->list_loops();
  } catch (const storage::StorageError& e) {
    throw_loop_storage(e);
  }
}

async::Task<LoopRecord> LoopController::get(Uuid id) {
  std::optional<LoopRecord> row;
  try {
    row = co_await loops_->get_loop(id);
  } catch (const storage::StorageError& e) {
    throw_loop_storage(e);
  }
  if (!row) throw web::ApiError::not_found();
  co_return std::move(*row);
}

async::Task<std::string> LoopController::status_after_lost_write(Uuid id) {
  std::optional<LoopRecord> row;
  try {
    row = co_await loops_->get_loop(id);
  } catch (const storage::StorageError& e) {
    throw_loop_storage(e);
  }
  // A row that has since vanished is reported as "cancelled".
  co_return row ? std::string(storage::to_string(row->status)) : std::string("cancelled");
}

async::Task<LoopRecord> LoopController::cancel(Uuid id, std::string actor) {
  LoopRecord first = co_await get(id);
  bool changed = false;
  try {
    std::optional<std::string> why = "operator cancel";
    // The row is written first; stopping the driver follows only when the write changed it, so a
    // losing race answers with 409 and leaves the driver alone.
    changed = co_await loops_->finish_loop(id, LoopStatus::Cancelled, std::move(why));
  } catch (const storage::StorageError& e) {
    throw_loop_storage(e);
  }
  if (!changed) {
    std::string status = co_await status_after_lost_write(id);
    throw web::ApiError::conflict("loop is already terminal (" + status + ")");
  }
  stop_loop_driver(id);
  Json details = Json::object();
  details["session_id"] = first.session_id;
  details["ticks_run"] = first.ticks_run;
  std::string action = "loop.cancel";
  co_await append_loop_audit(std::move(actor), std::move(action), id, std::move(details));
  co_return co_await get(id);
}

async::Task<LoopRecord> LoopController::resume(Uuid id, std::string actor) {
  LoopRecord first = co_await get(id);
  // Only a Paused loop can be resumed; any other status answers 409.
  if (first.status != LoopStatus::Paused) {
    throw web::ApiError::conflict("loop is not paused (status: " + std::string(storage::to_string(first.status)) + ")");
  }
  // The next tick is set one interval from now, whatever cadence was requested before the pause.
  const types::Timestamp next = loop_plus_seconds(now(), first.interval_secs);
  bool changed = false;
  try {
    changed = co_await loops_->resume_loop(id, next);
  } catch (const storage::StorageError& e) {
    throw_loop_storage(e);
  }
  if (!changed) {
    std::string status = co_await status_after_lost_write(id);
    throw web::ApiError::conflict("loop is not paused (status: " + status + ")");
  }
  Json details = Json::object();
  details["session_id"] = first.session_id;
  details["ticks_run"] = first.ticks_run;
  std::string action = "loop.resume";
  co_await append_loop_audit(std::move(actor), std::move(action), id, std::move(details));
  // The armed copy has its failure count and last error cleared. If the pausing driver is still
  // marked leaving, arm_loop_driver queues this copy until that driver exits.
  LoopRecord armed = first;
  armed.status = LoopStatus::Active;
  armed.next_tick_at = next;
  armed.consecutive_failures = 0;
  armed.last_error.reset();
  arm_loop_driver(std::move(armed));
  co_return co_await get(id);
}

}  // namespace kestrune::api
