// Loops: a prompt that an agent turn runs again and again on one session,
// one row of `loops` each, moved through its statuses by guarded updates.
//
// Status machine. `active` and `paused` are live, the other four statuses
// terminal and final. Every status change is one UPDATE whose WHERE clause
// names the statuses it may leave, so it is a compare-and-set: it happens at
// most once, and the boolean result tells the caller whether theirs took
// effect. A missing row and a row in the wrong status both give false.
//
//   operation         from active        from paused        from terminal
//   record_loop_tick  tick bookkeeping   no change          no change
//   pause_loop        -> paused          no change          no change
//   resume_loop       no change          -> active          no change
//   finish_loop(t)    -> t               -> t               no change
//
// At most one live loop per session: the store's partial unique index
// refuses a second one on insert (DuplicateKey naming loops.session_id).
//
// Sharing. A repository is a shared handle holding nothing but its
// StorePool; every operation is one statement on one borrowed connection,
// outside any explicit transaction, so any number of tasks may call it at
// once and SQLite serialises the writers.
//
// Values. Nothing is validated on the way in: the table's CHECK lists
// restrict the status and pacing texts. `id` is stored as its 16 raw bytes.
// Instants are written by encode_timestamp; reads accept every stored form.
// Counters read back clamped to their unsigned range (a negative stored
// value reads as 0); `max_total_tokens` is stored capped at INT64_MAX
// (kLoopMaxStoredTokens).
//
// Errors (StorageError): DuplicateKey for a second live loop or a repeated
// id; InvalidArgument for finish_loop with a live target status and for a
// stored status or pacing text this build does not know ("unknown loop
// status in DB: X", "unknown pacing_kind in DB: X"); Database for the rest,
// an undecodable row (an id that is not 16 bytes, text in a counter column)
// included. A row that fails to read fails a whole list.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "storage/repositories/uuid_blob.h"
#include "types/time.h"

namespace kestrune::storage {

enum class LoopStatus { Active, Paused, BudgetExhausted, Done, Cancelled, Failed };

// "active", "paused", "budget_exhausted", "done", "cancelled", "failed".
std::string_view to_string(LoopStatus s);
// Exact, case-sensitive; nullopt for any other text.
std::optional<LoopStatus> parse_loop_status(std::string_view text);
// Active and Paused.
bool is_live(LoopStatus s);

enum class PacingKind { Fixed, Dynamic };

// "fixed", "dynamic".
std::string_view to_string(PacingKind p);
std::optional<PacingKind> parse_pacing_kind(std::string_view text);

// The largest token budget a row holds (an SQLite INTEGER is signed 64-bit);
// a larger `max_total_tokens` is stored as this value.
inline constexpr uint64_t kLoopMaxStoredTokens = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

struct LoopRecord {
  Uuid id{};
  std::string session_id;
  std::string prompt;  // re-issued at every tick
  PacingKind pacing_kind = PacingKind::Fixed;
  uint32_t interval_secs = 300;     // fixed delay; a dynamic loop's default
  uint32_t min_interval_secs = 10;  // clamp of a dynamic loop's chosen delay
  uint32_t max_interval_secs = 3600;
  uint32_t max_ticks = 50;
  uint32_t ttl_secs = 86400;
  uint64_t max_total_tokens = 500000;  // 0: no token limit
  LoopStatus status = LoopStatus::Active;
  std::string created_by;
  types::Timestamp created_at;
  types::Timestamp expires_at;  // created_at + ttl_secs, fixed at creation
  types::Timestamp next_tick_at;
  uint32_t ticks_run = 0;
  uint32_t consecutive_failures = 0;
  std::optional<std::string> last_error;  // latest error or stop reason
  bool operator==(const LoopRecord&) const = default;
};

class LoopRepository {
 public:
  virtual ~LoopRepository() = default;

  // Stores the record as given. DuplicateKey when the session already has
  // a live loop or the id is taken; nothing is written then.
  virtual boost::asio::awaitable<void> insert_loop(LoopRecord record) = 0;
  // Every loop, newest `created_at` first.
  virtual boost::asio::awaitable<std::vector<LoopRecord>> list_loops() = 0;
  // nullopt when no row has the id.
  virtual boost::asio::awaitable<std::optional<LoopRecord>> get_loop(Uuid id) = 0;
  // The session's active or paused loop, or nullopt.
  virtual boost::asio::awaitable<std::optional<LoopRecord>> find_live_by_session(std::string session_id) = 0;
  // Every active loop, soonest `next_tick_at` first, due or not.
  virtual boost::asio::awaitable<std::vector<LoopRecord>> list_due_loops() = 0;

  // Active loops only: writes the tick bookkeeping; an absent last error
  // clears the stored one.
  virtual boost::asio::awaitable<bool> record_loop_tick(Uuid id, types::Timestamp next_tick_at, uint32_t ticks_run,
                                                        uint32_t consecutive_failures,
                                                        std::optional<std::string> last_error) = 0;
  // Live loops only: moves to the terminal `status`; an absent last error
  // keeps the stored one. InvalidArgument "terminalise requires a terminal
  // status, got active" (or paused) for a live target, before any store
  // work.
  virtual boost::asio::awaitable<bool> finish_loop(Uuid id, LoopStatus status,
                                                   std::optional<std::string> last_error) = 0;
  // Active loops only: pauses; an absent last error keeps the stored one.
  virtual boost::asio::awaitable<bool> pause_loop(Uuid id, std::optional<std::string> last_error) = 0;
  // Paused loops only: reactivates with the given next tick, zero
  // consecutive failures and no last error.
  virtual boost::asio::awaitable<bool> resume_loop(Uuid id, types::Timestamp next_tick_at) = 0;
};

class SqliteLoopRepository final : public LoopRepository {
 public:
  explicit SqliteLoopRepository(StorePool pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<void> insert_loop(LoopRecord record) override;
  boost::asio::awaitable<std::vector<LoopRecord>> list_loops() override;
  boost::asio::awaitable<std::optional<LoopRecord>> get_loop(Uuid id) override;
  boost::asio::awaitable<std::optional<LoopRecord>> find_live_by_session(std::string session_id) override;
  boost::asio::awaitable<std::vector<LoopRecord>> list_due_loops() override;
  boost::asio::awaitable<bool> record_loop_tick(Uuid id, types::Timestamp next_tick_at, uint32_t ticks_run,
                                                uint32_t consecutive_failures,
                                                std::optional<std::string> last_error) override;
  boost::asio::awaitable<bool> finish_loop(Uuid id, LoopStatus status, std::optional<std::string> last_error) override;
  boost::asio::awaitable<bool> pause_loop(Uuid id, std::optional<std::string> last_error) override;
  boost::asio::awaitable<bool> resume_loop(Uuid id, types::Timestamp next_tick_at) override;

 private:
  StorePool pool_;
};

}  // namespace kestrune::storage
