/*
 * Stores scheduled prompt loops in the `loops` table. Every read shares one column list with the
 * insert and decodes rows by position. State changes are UPDATEs guarded by the current status,
 * and each reports with a bool whether a row changed. A loop moves from active to paused, back to
 * active by resume, or from either live status to a terminal one. Timestamps are stored as text,
 * so the lists are re-sorted by instant after they are read.
 */
#include "storage/repositories/loops.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "storage/repositories/timestamps.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

// The select list of every read; the insert names the same columns in the
// same order. Reads use these positions.
constexpr std::string_view kLoopColumns =
    "id, session_id, prompt, pacing_kind, interval_secs, min_interval_secs, max_interval_secs, max_ticks, "
    "ttl_secs, max_total_tokens, status, created_by, created_at, expires_at, next_tick_at, ticks_run, "
    "consecutive_failures, last_error";

// These positions must match kLoopColumns one for one. A new column needs an entry here at its
// place, plus one more placeholder in kInsertLoop, which now has 18.
struct LoopCol {
  enum : int {
    Id,
    SessionId,
    Prompt,
    PacingKind,
    IntervalSecs,
    MinIntervalSecs,
    MaxIntervalSecs,
    MaxTicks,
    TtlSecs,
    MaxTotalTokens,
    Status,
    CreatedBy,
    CreatedAt,
    ExpiresAt,
    NextTickAt,
    TicksRun,
    ConsecutiveFailures,
    LastError,
  };
};

std::string select_loops(std::string_view clause) {
  return "SELECT " + std::string(kLoopColumns) + " FROM loops " + std::string(clause);
}

// Named SQL texts: statements are cached per connection by their text.
const std::string kInsertLoop =
    "INSERT INTO loops (" + std::string(kLoopColumns) +
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const std::string kListLoops = select_loops("ORDER BY created_at DESC");
const std::string kGetLoop = select_loops("WHERE id = ?");
// There is no ORDER BY. If a session somehow had several live loops, read_first_loop returns
// whichever row SQLite yields first.
const std::string kFindLiveLoop = select_loops("WHERE session_id = ? AND status IN ('active', 'paused')");
// Returns every active loop, whatever its next_tick_at is. Comparing against the current time is
// left to the caller.
const std::string kListDueLoops = select_loops("WHERE status = 'active' ORDER BY next_tick_at ASC");
// The status guard makes a tick that is recorded after a pause or finish change nothing, and the
// method then returns false.
constexpr std::string_view kRecordTick =
    "UPDATE loops SET next_tick_at = ?, ticks_run = ?, consecutive_failures = ?, last_error = ?, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ? AND status = 'active'";
// A null last_error keeps the stored one through COALESCE. The guard means a loop that is already
// terminal keeps its first terminal status.
constexpr std::string_view kFinishLoop =
    "UPDATE loops SET status = ?, last_error = COALESCE(?, last_error), "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ? AND status IN ('active', 'paused')";
constexpr std::string_view kPauseLoop =
    "UPDATE loops SET status = 'paused', last_error = COALESCE(?, last_error), "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ? AND status = 'active'";
// Resuming clears the failure count and the error, so a paused loop restarts with a clean slate at
// the given next tick.
constexpr std::string_view kResumeLoop =
    "UPDATE loops SET status = 'active', next_tick_at = ?, consecutive_failures = 0, last_error = NULL, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ? AND status = 'paused'";

// Out-of-range database integers saturate instead of wrapping: -5 reads as 0, and 5000000000 reads
// as 4294967295.
uint32_t clamp_u32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// Token budgets above kLoopMaxStoredTokens are stored as that cap.
int64_t cap_i64(uint64_t v) { return static_cast<int64_t>(std::min(v, kLoopMaxStoredTokens)); }

// One row into a record. Every column is decoded first (a column that does
// not read is the SQL layer's error), then the status and the pacing kind
// are parsed, the status first.
LoopRecord read_loop(const Statement& st) {
  LoopRecord r;
  r.id = read_uuid(st, LoopCol::Id);
  r.session_id = st.get_text(LoopCol::SessionId);
  r.prompt = st.get_text(LoopCol::Prompt);
  auto pacing = st.get_text(LoopCol::PacingKind);
  r.interval_secs = clamp_u32(st.get_int(LoopCol::IntervalSecs));
  r.min_interval_secs = clamp_u32(st.get_int(LoopCol::MinIntervalSecs));
  r.max_interval_secs = clamp_u32(st.get_int(LoopCol::MaxIntervalSecs));
  r.max_ticks = clamp_u32(st.get_int(LoopCol::MaxTicks));
  r.ttl_secs = clamp_u32(st.get_int(LoopCol::TtlSecs));
  // A negative stored budget reads as 0 rather than wrapping to a huge unsigned value.
  r.max_total_tokens = static_cast<uint64_t>(std::max<int64_t>(st.get_int(LoopCol::MaxTotalTokens), 0));
  auto status = st.get_text(LoopCol::Status);
  r.created_by = st.get_text(LoopCol::CreatedBy);
  r.created_at = read_timestamp(st, LoopCol::CreatedAt);
  r.expires_at = read_timestamp(st, LoopCol::ExpiresAt);
  r.next_tick_at = read_timestamp(st, LoopCol::NextTickAt);
  r.ticks_run = clamp_u32(st.get_int(LoopCol::TicksRun));
  r.consecutive_failures = clamp_u32(st.get_int(LoopCol::ConsecutiveFailures));
  r.last_error = st.get<std::optional<std::string>>(LoopCol::LastError);

  // An unknown status or pacing text fails the read with InvalidArgument naming the text; such a
  // row fails the whole list that contains it.
  auto parsed_status = parse_loop_status(status);
  if (!parsed_status) throw StorageError::invalid_argument("unknown loop status in DB: " + status);
  r.status = *parsed_status;
  auto parsed_pacing = parse_pacing_kind(pacing);
  if (!parsed_pacing) throw StorageError::invalid_argument("unknown pacing_kind in DB: " + pacing);
  r.pacing_kind = *parsed_pacing;
  return r;
}

std::vector<LoopRecord> read_loops(Connection& c, std::string_view sql) {
  std::vector<LoopRecord> out;
  auto st = c.prepare(sql);
  while (st.step()) out.push_back(read_loop(st));
  return out;
}

std::optional<LoopRecord> read_first_loop(Statement& st) {
  if (!st.step()) return std::nullopt;
  return read_loop(st);
}

}  // namespace

std::string_view to_string(LoopStatus s) {
  switch (s) {
    case LoopStatus::Active:
      return "active";
    case LoopStatus::Paused:
      return "paused";
    case LoopStatus::BudgetExhausted:
      return "budget_exhausted";
    case LoopStatus::Done:
      return "done";
    case LoopStatus::Cancelled:
      return "cancelled";
    case LoopStatus::Failed:
      return "failed";
  }
  // Reached only for a value outside the six enumerators.
  return "failed";
}

std::optional<LoopStatus> parse_loop_status(std::string_view text) {
  // Matches exactly and case-sensitively against to_string, so the parser and the writer cannot
  // drift apart.
  for (auto s : {LoopStatus::Active, LoopStatus::Paused, LoopStatus::BudgetExhausted, LoopStatus::Done,
                 LoopStatus::Cancelled, LoopStatus::Failed}) {
    if (text == to_string(s)) return s;
  }
  return std::nullopt;
}

bool is_live(LoopStatus s) { return s == LoopStatus::Active || s == LoopStatus::Paused; }

// Any value other than Fixed is written as "dynamic".
std::string_view to_string(PacingKind p) { return p == PacingKind::Fixed ? "fixed" : "dynamic"; }

std::optional<PacingKind> parse_pacing_kind(std::string_view text) {
  if (text == "fixed") return PacingKind::Fixed;
  if (text == "dynamic") return PacingKind::Dynamic;
  return std::nullopt;
}

asio::awaitable<void> SqliteLoopRepository::insert_loop(LoopRecord record) {
  auto job = [r = std::move(record)](Connection& c) {
    // The bound values follow kLoopColumns in order. Status and pacing are written in their
    // to_string forms, and timestamps in their encoded text.
    c.prepare(kInsertLoop)
        .bind_all(r.id, r.session_id, r.prompt, to_string(r.pacing_kind), r.interval_secs, r.min_interval_secs,
                  r.max_interval_secs, r.max_ticks, r.ttl_secs, cap_i64(r.max_total_tokens), to_string(r.status),
                  r.created_by, encode_timestamp(r.created_at), encode_timestamp(r.expires_at),
                  encode_timestamp(r.next_tick_at), r.ticks_run, r.consecutive_failures, r.last_error)
        .execute();
  };
  co_await pool_.run(std::move(job));
}

asio::awaitable<std::vector<LoopRecord>> SqliteLoopRepository::list_loops() {
  auto loops = co_await pool_.run([](Connection& c) { return read_loops(c, kListLoops); });
  // SQL orders by the text, which is time order only within one written
  // form; a row written elsewhere ("Z", a blank before the time) is put in
  // its place by its instant. Rows of equal instants keep SQLite's order.
  std::stable_sort(loops.begin(), loops.end(),
                   [](const LoopRecord& a, const LoopRecord& b) { return a.created_at > b.created_at; });
  co_return loops;
}

// Gives nullopt when no row has the id.
asio::awaitable<std::optional<LoopRecord>> SqliteLoopRepository::get_loop(Uuid id) {
  auto job = [id](Connection& c) {
    auto st = c.prepare(kGetLoop);
    st.bind_all(id);
    return read_first_loop(st);
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<std::optional<LoopRecord>> SqliteLoopRepository::find_live_by_session(std::string session_id) {
  auto job = [session_id = std::move(session_id)](Connection& c) {
    auto st = c.prepare(kFindLiveLoop);
    st.bind_all(session_id);
    return read_first_loop(st);
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<std::vector<LoopRecord>> SqliteLoopRepository::list_due_loops() {
  auto loops = co_await pool_.run([](Connection& c) { return read_loops(c, kListDueLoops); });
  // As in list_loops: the instant decides where the text forms differ.
  std::stable_sort(loops.begin(), loops.end(),
                   [](const LoopRecord& a, const LoopRecord& b) { return a.next_tick_at < b.next_tick_at; });
  co_return loops;
}

// True only when a row with this id was active and was updated. An unknown id and a paused or
// finished loop both give false.
asio::awaitable<bool> SqliteLoopRepository::record_loop_tick(Uuid id, types::Timestamp next_tick_at, uint32_t ticks_run,
                                                             uint32_t consecutive_failures,
                                                             std::optional<std::string> last_error) {
  auto job = [id, next = encode_timestamp(next_tick_at), ticks_run, consecutive_failures,
              last_error = std::move(last_error)](Connection& c) {
    return c.prepare(kRecordTick).bind_all(next, ticks_run, consecutive_failures, last_error, id).execute() > 0;
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<bool> SqliteLoopRepository::finish_loop(Uuid id, LoopStatus status,
                                                        std::optional<std::string> last_error) {
  // Active or Paused is rejected before any database work.
  if (is_live(status)) {
    throw StorageError::invalid_argument("terminalise requires a terminal status, got " +
                                         std::string(to_string(status)));
  }
  auto job = [id, status, last_error = std::move(last_error)](Connection& c) {
    // False when the loop is unknown or already terminal.
    return c.prepare(kFinishLoop).bind_all(to_string(status), last_error, id).execute() > 0;
  };
  co_return co_await pool_.run(std::move(job));
}

// False unless the loop was active. A nullopt last_error keeps the previous error.
asio::awaitable<bool> SqliteLoopRepository::pause_loop(Uuid id, std::optional<std::string> last_error) {
  auto job = [id, last_error = std::move(last_error)](Connection& c) {
    return c.prepare(kPauseLoop).bind_all(last_error, id).execute() > 0;
  };
  co_return co_await pool_.run(std::move(job));
}

// False unless the loop was paused.
asio::awaitable<bool> SqliteLoopRepository::resume_loop(Uuid id, types::Timestamp next_tick_at) {
  auto job = [id, next = encode_timestamp(next_tick_at)](Connection& c) {
    return c.prepare(kResumeLoop).bind_all(next, id).execute() > 0;
  };
  co_return co_await pool_.run(std::move(job));
}

}  // namespace kestrune::storage
