// Recurring loops: the controller that owns every running loop driver, the
// driver itself (one task per active loop), one tick, the endings, and the
// five operations the /v1/loops routes call.
//
// The controller holds a copy of the server's AppState taken before serve
// stores the controller into AppState.loops (so that copy holds none), the
// loops store, the token-usage store and the drivers registry: loop id ->
// the driver's cancellation token. Races between the routes and the drivers
// are decided by the loops store's guarded updates (storage/repositories/
// loops.h); the registry lock is held only for one check-and-update and
// never across a wait.
//
// A driver repeats: check the tick, time and token budgets; wait until
// next_tick_at (or its token); run one tick as an ordinary turn through
// start_turn with the loop context; apply the outcome; write the
// bookkeeping. It ends the loop through one of the endings (terminal
// status, one audit entry, a final assistant message into the session).
//
// Re-arming: a driver that has decided to stop marks its registry entry as
// leaving. Arming a loop whose entry is leaving (a resume right after an
// agent pause) keeps the record and starts the new driver as soon as the
// old one has gone; arming a loop whose driver still runs is a warned no-op.
//
// Log target: kestrune_api::loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/app_state.h"
#include "async/awaitable.h"
#include "async/cancellation.h"
#include "storage/repositories/loops.h"
#include "storage/repositories/token_usage.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::api {

inline constexpr std::string_view kLoopsLogTarget = "kestrune_api::loops";

// The result of one tick.
struct TickOutcome {
  enum class Kind { Completed, Done, Paused, Failed, Skipped, SessionGone };
  Kind kind = Kind::Completed;
  std::string text;                       // Done/Paused: the reason; Failed: the error
  std::optional<double> requested_delay;  // Completed: the agent's loop_next_tick request
};

// The delay in whole seconds before the next tick, after the outcome has been
// applied to `record` (its consecutive_failures already counted).
uint32_t next_tick_delay_secs(const storage::LoopRecord& record, const std::optional<double>& requested_delay);

// POST /v1/loops's body, defaults resolved by the controller.
struct CreateLoopRequest {
  std::string session_id;
  std::string prompt;
  std::optional<uint32_t> interval_secs;
  std::optional<uint32_t> max_ticks;
  std::optional<uint32_t> ttl_secs;
  bool dynamic_pacing = false;
  std::optional<uint32_t> min_interval_secs;
  std::optional<uint32_t> max_interval_secs;
  std::optional<uint64_t> max_total_tokens;
};

// The JSON form of a loop row (the routes' answers).
types::Json loop_to_json(const storage::LoopRecord& record);

class LoopController : public std::enable_shared_from_this<LoopController> {
 public:
  struct Options {
    // The clock of budgets and tick times, and the wait before a tick; tests
    // put virtual time in both.
    std::function<types::Timestamp()> now = [] { return types::Timestamp::now(); };
    std::function<async::Task<void>(std::chrono::nanoseconds)> sleep;  // empty: a steady timer
  };

  // `state` is a copy of the finished server state; `token_usage` may be
  // null (token budgets are then not enforced). Drivers run on `ex`.
  static std::shared_ptr<LoopController> create(std::shared_ptr<storage::LoopRepository> loops, AppState state,
                                                std::shared_ptr<storage::TokenUsageRepository> token_usage,
                                                async::Executor ex, Options options);
  static std::shared_ptr<LoopController> create(std::shared_ptr<storage::LoopRepository> loops, AppState state,
                                                std::shared_ptr<storage::TokenUsageRepository> token_usage,
                                                async::Executor ex) {
    return create(std::move(loops), std::move(state), std::move(token_usage), std::move(ex), Options{});
  }

  // Starts a driver for the row, unless one is registered (see above).
  void arm_loop_driver(storage::LoopRecord record);
  // Cancels and deregisters the loop's driver; whether one was registered.
  bool stop_loop_driver(const storage::Uuid& id);
  // Ends every active row whose expiry has come (ttl ending), arms the rest.
  // Returns (armed, expired); throws the loops store's StorageError.
  async::Task<std::pair<size_t, size_t>> replay_loops_at_boot();

  // The routes' operations. Failures are thrown as ApiError.
  async::Task<storage::LoopRecord> create_loop(CreateLoopRequest request, std::optional<std::string> owner);
  async::Task<std::vector<storage::LoopRecord>> list();
  async::Task<storage::LoopRecord> get(storage::Uuid id);
  async::Task<storage::LoopRecord> cancel(storage::Uuid id, std::string actor);
  async::Task<storage::LoopRecord> resume(storage::Uuid id, std::string actor);

  // Cancels every driver (server shutdown); their rows stay as they are.
  void stop_all_drivers();

  bool has_driver(const storage::Uuid& id) const;
  size_t driver_count() const;

  // The driver's parts (public for the tests).
  async::Task<void> run_loop_driver(storage::LoopRecord record, async::CancellationToken token);
  // nullopt when the token fired while the turn ran.
  async::Task<std::optional<TickOutcome>> run_loop_tick(const storage::LoopRecord& record,
                                                        async::CancellationToken token);

  // Endings (each the driver's last act).
  async::Task<void> exhaust_loop_budget(const storage::LoopRecord& record, std::string_view kind);
  async::Task<void> exhaust_token_budget(const storage::LoopRecord& record, int64_t used);
  async::Task<void> fail_loop(const storage::LoopRecord& record);
  async::Task<void> finish_loop_by_agent(const storage::LoopRecord& record, std::string reason);
  async::Task<void> pause_loop_by_agent(const storage::LoopRecord& record, std::string reason);
  async::Task<void> end_loop_for_session_gone(const storage::LoopRecord& record);

  const AppState& state() const { return state_; }
  types::Timestamp now() const { return options_.now(); }

 private:
  LoopController(std::shared_ptr<storage::LoopRepository> loops, AppState state,
                 std::shared_ptr<storage::TokenUsageRepository> token_usage, async::Executor ex, Options options);

  struct Entry {
    async::CancellationToken token;
    bool leaving = false;
    std::optional<storage::LoopRecord> rearm;  // armed once this driver has gone
  };
  struct UuidHash {
    size_t operator()(const storage::Uuid& id) const noexcept;
  };
  friend struct LoopDriverGuard;

  void spawn_driver(storage::LoopRecord record, async::CancellationToken token);
  async::Task<void> sleep_for(std::chrono::nanoseconds d);
  void mark_leaving(const storage::Uuid& id, const async::CancellationToken& token);
  void driver_exited(const storage::Uuid& id, const async::CancellationToken& token);

  async::Task<bool> terminalise_loop(const storage::LoopRecord& record, storage::LoopStatus status,
                                     std::optional<std::string> last_error, types::Json details);
  async::Task<void> append_loop_audit(std::string actor, std::string action, const storage::Uuid& id,
                                      types::Json details);
  async::Task<void> post_loop_final_message(const storage::LoopRecord& record, std::string text);
  async::Task<void> persist_final_tick_count(const storage::LoopRecord& record);
  // The row's status text when a guarded write changed nothing ("cancelled"
  // when the row is gone).
  async::Task<std::string> status_after_lost_write(storage::Uuid id);

  std::shared_ptr<storage::LoopRepository> loops_;
  AppState state_;
  std::shared_ptr<storage::TokenUsageRepository> token_usage_;
  async::Executor ex_;
  Options options_;
  mutable std::mutex mu_;
  std::unordered_map<storage::Uuid, Entry, UuidHash> drivers_;
};

// The first 8 characters of the id's hyphenated text.
std::string short_loop_id(const storage::Uuid& id);

}  // namespace kestrune::api
