/*
 * SQLite implementations of the outcome, usage and daily-digest report services. Each operation
 * checks its arguments on the calling coroutine, then hands a job lambda that owns its inputs to
 * the store pool through run_report, which turns database failures into the service's Backend
 * error. Window bounds travel as RFC 3339 text: outcome queries compare them as instants through
 * julianday(), while usage and digest queries compare the stored texts directly. The digest runs
 * up to three queries on one connection, merges the rows, and sorts and trims them after the job
 * returns.
 */
#include "api/services/report_stores.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "types/utf8.h"

namespace kestrune::api {

namespace {

using storage::Connection;
using storage::Statement;

// Database failures become the service's Backend error with the database's
// text; the service's own errors pass.
template <typename Error, typename F>
auto run_report(const storage::StorePool& pool, F job) -> asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  // The job is moved into the pool, and its return value is this coroutine's result. Only DbError
  // and StorageError are converted; any other exception, such as a TodayError thrown from inside a
  // job, reaches the caller unchanged.
  try {
    co_return co_await pool.run_raw(std::move(job));
  } catch (const storage::DbError& e) {
    throw Error::backend(e.display());
  } catch (const storage::StorageError& e) {
    throw Error::backend(e.display());
  }
}

// An absent bound binds as SQL NULL, which makes the "? IS NULL OR ..." guard accept every row. A
// present one is written with "+00:00" and as many fraction digits as it needs.
std::optional<std::string> bound(const std::optional<types::Timestamp>& t) {
  if (!t) return std::nullopt;
  return types::format_rfc3339(*t, types::FractionDigits::Auto, types::UtcSuffix::PlusZero);
}

// Clamps negative counts to 0: -3 gives 0 and 7 gives 7.
uint64_t positive_count(int64_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

// The average is taken only when the count is positive. For example, sum 12.5 over 5 rows gives
// avg 2.5, and a count of 0 gives avg 0 instead of a division by zero.
OutcomeTotals totals_of(double sum, int64_t count) {
  return {sum, positive_count(count), count > 0 ? sum / static_cast<double>(count) : 0.0};
}

// Equal bounds pass. Only outcome_total and list_outcomes call this. The summary and the series
// accept a reversed window, which matches no rows because no stamp can be both at or after from
// and at or before to.
void refuse_reversed(const OutcomeWindow& w) {
  if (w.from && w.to && *w.from > *w.to) throw OutcomeError::invalid_argument("since must be <= until");
}

// attributed_at is not in the column list, so the table's default stamps each row.
constexpr std::string_view kInsertOutcome =
    "INSERT INTO agent_outcomes (session_id, agent_name, kind, value, unit, description, metadata) VALUES (?, ?, ?, "
    "?, ?, ?, ?)";
// The window compares instants: stored stamps end in "Z" (whole seconds from
// the column's default) while a bound is written with "+00:00" and a fraction,
// so as texts an outcome stamped in the bound's own second would sort after
// it, and one recorded just before a window that ends now would miss it.
// julianday() reads both forms (to the millisecond).
constexpr std::string_view kOutcomeSummary =
    "SELECT kind, COALESCE(SUM(value), 0.0) AS total, COUNT(*) AS cnt FROM agent_outcomes WHERE (?1 IS NULL OR "
    "julianday(attributed_at) >= julianday(?1)) AND (?2 IS NULL OR julianday(attributed_at) <= julianday(?2)) GROUP "
    "BY kind ORDER BY kind";
// The date is the first ten characters of the stored stamp, i.e. its UTC day. A NULL ?1 selects
// every kind. A day with two kinds yields two points, ordered by kind within the date.
constexpr std::string_view kOutcomeSeries =
    "SELECT substr(attributed_at, 1, 10) AS date, kind, COALESCE(SUM(value), 0.0) AS total, COUNT(*) AS cnt FROM "
    "agent_outcomes WHERE (?1 IS NULL OR kind = ?1) AND (?2 IS NULL OR julianday(attributed_at) >= julianday(?2)) "
    "AND (?3 IS NULL OR julianday(attributed_at) <= julianday(?3)) GROUP BY date, kind ORDER BY date ASC, kind ASC";
// An aggregate without GROUP BY always yields exactly one row. SUM is NULL when nothing matches,
// which is why both columns are read as optionals.
constexpr std::string_view kOutcomeTotal =
    "SELECT SUM(value), COUNT(*) FROM agent_outcomes WHERE (?1 IS NULL OR kind = ?1) AND (?2 IS NULL OR "
    "julianday(attributed_at) >= julianday(?2)) AND (?3 IS NULL OR julianday(attributed_at) <= julianday(?3))";
// In SQLite a negative LIMIT means no upper bound. The rows are ordered by the stored text of
// attributed_at.
constexpr std::string_view kOutcomeList =
    "SELECT session_id, agent_name, kind, value, unit, description, attributed_at, metadata FROM agent_outcomes "
    "WHERE (?1 IS NULL OR kind = ?1) AND (?2 IS NULL OR julianday(attributed_at) >= julianday(?2)) AND (?3 IS NULL "
    "OR julianday(attributed_at) <= julianday(?3)) ORDER BY attributed_at DESC LIMIT ?4";

}  // namespace

// Validation runs before any database work. A value of 0 is accepted, and an empty kind is refused
// even if it is the only fault. If the metadata cannot be serialised, the text "{}" is stored in
// its place.
async::Task<void> SqliteOutcomeStore::record_outcome(OutcomeInput input) {
  if (input.value < 0) throw OutcomeError::invalid_argument("value must be non-negative");
  if (input.kind.empty()) throw OutcomeError::invalid_argument("kind must not be empty");
  std::string metadata;
  try {
    metadata = types::to_json_text(input.metadata);
  } catch (const std::exception&) {
    metadata = "{}";
  }
  // The job captures by move so it owns everything it binds when it later runs on a pool
  // connection.
  auto job = [input = std::move(input), metadata = std::move(metadata)](Connection& c) {
    c.prepare(kInsertOutcome)
        .bind_all(input.session_id, input.agent_name, input.kind, input.value, input.unit, input.description, metadata)
        .execute();
  };
  co_await run_report<OutcomeError>(pool_, std::move(job));
}

// Every group has at least one row, so each average here is sum divided by a positive count. The
// map keeps kinds in byte order.
async::Task<std::map<std::string, OutcomeTotals>> SqliteOutcomeStore::outcome_summary(OutcomeWindow window) {
  auto job = [from = bound(window.from), to = bound(window.to)](Connection& c) {
    std::map<std::string, OutcomeTotals> out;
    auto st = c.prepare(kOutcomeSummary);
    st.bind_all(from, to);
    while (st.step()) out[st.get<std::string>(0)] = totals_of(st.get_double(1), st.get<int64_t>(2));
    return out;
  };
  co_return co_await run_report<OutcomeError>(pool_, std::move(job));
}

// The count is clamped to a non-negative value. There is no reversed-window check here, so such a
// window simply yields an empty series.
async::Task<std::vector<OutcomeDailyPoint>> SqliteOutcomeStore::outcome_daily_series(
    std::optional<std::string> kind, OutcomeWindow window) {
  auto job = [kind = std::move(kind), from = bound(window.from), to = bound(window.to)](Connection& c) {
    std::vector<OutcomeDailyPoint> out;
    auto st = c.prepare(kOutcomeSeries);
    st.bind_all(kind, from, to);
    while (st.step()) {
      out.push_back({st.get<std::string>(0), st.get<std::string>(1), st.get_double(2),
                     positive_count(st.get<int64_t>(3))});
    }
    return out;
  };
  co_return co_await run_report<OutcomeError>(pool_, std::move(job));
}

async::Task<OutcomeTotals> SqliteOutcomeStore::outcome_total(std::optional<std::string> kind,
                                                                  OutcomeWindow window) {
  // A reversed window is refused before any job is queued.
  refuse_reversed(window);
  auto job = [kind = std::move(kind), from = bound(window.from), to = bound(window.to)](Connection& c) {
    auto st = c.prepare(kOutcomeTotal);
    st.bind_all(kind, from, to);
    // step_one reads the single aggregate row.
    st.step_one();
    // When no row matches, the sum is NULL and the count is 0, so the result is {0, 0, 0}.
    auto sum = st.get<std::optional<double>>(0);
    auto count = st.get<std::optional<int64_t>>(1);
    return totals_of(sum.value_or(0.0), count.value_or(0));
  };
  co_return co_await run_report<OutcomeError>(pool_, std::move(job));
}

async::Task<std::vector<AgentOutcome>> SqliteOutcomeStore::list_outcomes(std::optional<std::string> kind,
                                                                              OutcomeWindow window,
                                                                              int64_t limit) {
  refuse_reversed(window);
  auto job = [kind = std::move(kind), from = bound(window.from), to = bound(window.to), limit](Connection& c) {
    std::vector<AgentOutcome> out;
    auto st = c.prepare(kOutcomeList);
    st.bind_all(kind, from, to, limit);
    while (st.step()) {
      AgentOutcome o;
      o.session_id = st.get<std::optional<std::string>>(0);
      o.agent_name = st.get<std::string>(1);
      o.kind = st.get<std::string>(2);
      o.value = st.get<double>(3);
      o.unit = st.get<std::optional<std::string>>(4);
      o.description = st.get<std::optional<std::string>>(5);
      // A stamp that does not parse is replaced by the current time, so the list still returns
      // instead of failing.
      o.attributed_at = types::parse_rfc3339(st.get<std::string>(6)).value_or(types::Timestamp::now());
      // Metadata stays null when the column is NULL or its text is not valid JSON.
      o.metadata = nullptr;
      if (auto text = st.get<std::optional<std::string>>(7)) {
        try {
          o.metadata = types::parse_json(*text);
        } catch (const types::JsonError&) {
        }
      }
      out.push_back(std::move(o));
    }
    return out;
  };
  co_return co_await run_report<OutcomeError>(pool_, std::move(job));
}

// ---- Usage ---------------------------------------------------------------

namespace {

// The returned expression is spliced into the SQL text. It is only ever one of these fixed
// literals, never caller text. Day, and any value outside the three cases, groups by the first ten
// characters of tu.ts.
std::string_view bucket_expression(UsageGroupBy g) {
  switch (g) {
    case UsageGroupBy::Provider:
      return "tu.provider_id";
    case UsageGroupBy::Model:
      return "tu.model";
    case UsageGroupBy::Day:
      break;
  }
  return "substr(tu.ts, 1, 10)";
}

constexpr std::string_view kUsageTail =
    " AS bucket, COALESCE(SUM(tu.prompt_tokens), 0) AS in_tokens, COALESCE(SUM(tu.completion_tokens), 0) AS "
    "out_tokens, CASE WHEN COUNT(*) FILTER (WHERE lp.cost_per_1k_input_usd IS NULL OR   lp.cost_per_1k_output_usd IS "
    "NULL) = 0 THEN ( SUM(CAST(tu.prompt_tokens AS REAL) * lp.cost_per_1k_input_usd) + "
    "SUM(CAST(tu.completion_tokens AS REAL) * lp.cost_per_1k_output_usd) ) / 1000.0 ELSE NULL END AS cost_usd FROM "
    "token_usage tu LEFT JOIN llm_providers lp ON lp.id = tu.provider_id WHERE (?1 IS NULL OR tu.ts >= ?1) AND (?2 IS "
    "NULL OR tu.ts <= ?2) GROUP BY bucket ORDER BY bucket ASC";

// Stops at the maximum instead of wrapping: max - 1 plus 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A NULL, real or text token sum reads as 0, and a negative integer is clamped to 0.
uint64_t token_column(const Statement& st, int col) {
  if (st.column_type(col) != storage::ColumnType::Integer) return 0;
  return positive_count(st.get_int(col));
}

// The CASE's NULL, meaning an unpriced bucket, becomes nullopt. Both real and integer columns are
// read as a double.
std::optional<double> cost_column(const Statement& st, int col) {
  auto type = st.column_type(col);
  if (type != storage::ColumnType::Real && type != storage::ColumnType::Integer) return std::nullopt;
  return st.get_double(col);
}

}  // namespace

// Rounds to the nearest cent, so 2.5 USD becomes 250. NaN, infinite and negative amounts give 0.
// The constant is 2^64, and any cent count at or above it saturates to the uint64 maximum.
uint64_t usd_to_cents(double usd) {
  const double cents = std::round(usd * 100.0);
  if (std::isnan(cents) || std::isinf(cents) || cents < 0) return 0;
  if (cents >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(cents);
}

// Equal since and until are allowed; only a reversed pair is refused.
async::Task<UsageReport> SqliteUsageBackend::usage_buckets(UsageQuery query) {
  if (query.since && query.until && *query.since > *query.until) {
    throw UsageError::invalid_argument("since must be <= until");
  }
  // The SQL is built only from the fixed bucket expression and the fixed tail.
  std::string sql = "SELECT " + std::string(bucket_expression(query.group_by)) + std::string(kUsageTail);
  auto job = [sql = std::move(sql), since = bound(query.since), until = bound(query.until)](Connection& c) {
    UsageReport report;
    bool all_priced = true;
    uint64_t cents_sum = 0;
    auto st = c.prepare(sql);
    st.bind_all(since, until);
    while (st.step()) {
      UsageBucket b;
      // A bucket value that is not text, such as NULL, becomes an empty string.
      b.bucket = st.column_type(0) == storage::ColumnType::Text ? st.get_text(0) : std::string();
      b.input_tokens = token_column(st, 1);
      b.output_tokens = token_column(st, 2);
      if (auto usd = cost_column(st, 3)) {
        b.cost_cents = usd_to_cents(*usd);
        cents_sum = saturating_add(cents_sum, *b.cost_cents);
      } else {
        all_priced = false;
      }
      report.total_input_tokens = saturating_add(report.total_input_tokens, b.input_tokens);
      report.total_output_tokens = saturating_add(report.total_output_tokens, b.output_tokens);
      report.rows.push_back(std::move(b));
    }
    // An empty report carries no cost, even though cents_sum is 0. A single unpriced bucket also
    // drops the total.
    if (!report.rows.empty() && all_priced) report.cost_cents = cents_sum;
    return report;
  };
  co_return co_await run_report<UsageError>(pool_, std::move(job));
}

// ---- Daily digest --------------------------------------------------------

namespace {

// Chat sessions are those with no im_conversations row. The LIMIT sits inside the CTE, so message
// counts and previews are computed only for the kept rows. The preview is the first text part of
// the latest message, cut to 200 characters, or '' when there is none.
constexpr std::string_view kTodayChats =
    "WITH candidate AS ( SELECT s.id, s.user_id, s.created_at, s.updated_at FROM sessions s LEFT JOIN "
    "im_conversations c ON c.session_id = s.id WHERE c.session_id IS NULL AND (? IS NULL OR s.updated_at >= ?) "
    "ORDER BY s.updated_at DESC LIMIT ? ) SELECT c.id, c.user_id, c.created_at, c.updated_at, (SELECT COUNT(*) FROM "
    "messages WHERE session_id = c.id) AS message_count, (SELECT COUNT(*) FROM messages WHERE session_id = c.id AND "
    "role = 'tool') AS tool_count, ( SELECT substr( COALESCE( (SELECT json_extract(je.value, '$.text') FROM "
    "json_each(m2.content) je WHERE json_extract(je.value, '$.type') = 'text' LIMIT 1), '' ), 1, 200 ) FROM messages "
    "m2 WHERE m2.session_id = c.id ORDER BY m2.created_at DESC LIMIT 1 ) AS last_preview FROM candidate c ORDER BY "
    "c.updated_at DESC";
// The inner join keeps only sessions that have a conversation row. The preview is built the same
// way as for chats.
constexpr std::string_view kTodayIm =
    "WITH candidate AS ( SELECT s.id, s.created_at, s.updated_at, c.provider, c.conversation_id FROM sessions s JOIN "
    "im_conversations c ON c.session_id = s.id WHERE (? IS NULL OR s.updated_at >= ?) ORDER BY s.updated_at DESC "
    "LIMIT ? ) SELECT c.id, c.created_at, c.updated_at, c.provider, c.conversation_id, (SELECT COUNT(*) FROM messages "
    "WHERE session_id = c.id) AS message_count, ( SELECT substr( COALESCE( (SELECT json_extract(je.value, '$.text') "
    "FROM json_each(m2.content) je WHERE json_extract(je.value, '$.type') = 'text' LIMIT 1), '' ), 1, 200 ) FROM "
    "messages m2 WHERE m2.session_id = c.id ORDER BY m2.created_at DESC LIMIT 1 ) AS last_preview FROM candidate c "
    "ORDER BY c.updated_at DESC";
// A run's reason is the "proactive_reason" its own run entry carries; what a
// firing put under "trigger" is the caller's and never read as a reason.
constexpr std::string_view kTodayRuns =
    "SELECT r.id, r.job_id, r.status, r.attempt, r.started_at, r.finished_at, r.created_at, r.error_message, "
    "r.output_preview, ( SELECT json_extract(a.details, '$.proactive_reason') FROM audit_log a WHERE a.actor = "
    "('scheduler:' || r.job_id) AND CAST(json_extract(a.details, '$.run_id') AS INTEGER) = r.id AND "
    "json_extract(a.details, '$.proactive_reason') IS NOT NULL ORDER BY a.id DESC LIMIT 1 ) AS reason FROM "
    "scheduled_job_runs r WHERE (? IS NULL OR r.created_at >= ?) ORDER BY r.created_at DESC LIMIT ?";

// Unlike list_outcomes, a stamp that does not parse fails the whole digest with a Backend error
// naming the column and its text.
types::Timestamp instant_column(const Statement& st, int col) {
  std::string text = st.get<std::string>(col);
  auto t = types::parse_rfc3339(text);
  if (!t) throw TodayError::backend("invalid date-time in column " + st.column_name(col) + ": " + text);
  return *t;
}

// Every alternative of the variant has a ts field, so the visit returns a reference to it.
const types::Timestamp& item_ts(const TodayItem& item) {
  return std::visit([](const auto& i) -> const types::Timestamp& { return i.ts; }, item);
}

}  // namespace

// Trims Unicode white space, then strips one surrounding pair of double quotes. For example, '
// "hi"  ' becomes 'hi', and '""' becomes empty and so nullopt. A lone '"' has size 1 and is kept
// as is.
std::optional<std::string> clean_preview(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view t = types::trim_unicode_white_space(*text);
  if (t.size() > 1 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

async::Task<std::vector<TodayItem>> SqliteTodayBackend::today_items(TodayQuery query) {
  // A limit of 0 is accepted. The queries still run, and the final trim leaves an empty list.
  if (query.limit < 0) throw TodayError::invalid_argument("limit must be >= 0");
  // An absent kind selects all three sources.
  auto wants = [&](TodayKind k) { return !query.kind || *query.kind == k; };
  const bool chats = wants(TodayKind::Chat), ims = wants(TodayKind::Im),
             runs = wants(TodayKind::Scheduled);
  auto job = [since = bound(query.since), limit = query.limit, chats, ims, runs](Connection& c) {
    std::vector<TodayItem> items;
    if (chats) {
      auto st = c.prepare(kTodayChats);
      // The query uses the since bound twice (the NULL test and the comparison). The limit applies
      // per source, so up to three times the limit can arrive before the final trim.
      st.bind_all(since, since, limit);
      while (st.step()) {
        TodayChat i;
        i.session_id = st.get<std::string>(0);
        i.user_id = st.get<std::string>(1);
        i.started_at = instant_column(st, 2);
        i.ts = instant_column(st, 3);
        i.message_count = st.get<int64_t>(4);
        i.tool_count = st.get<int64_t>(5);
        i.last_message_preview = clean_preview(st.get<std::optional<std::string>>(6));
        items.emplace_back(std::move(i));
      }
    }
    if (ims) {
      auto st = c.prepare(kTodayIm);
      st.bind_all(since, since, limit);
      while (st.step()) {
        TodayIm i;
        i.session_id = st.get<std::string>(0);
        i.started_at = instant_column(st, 1);
        i.ts = instant_column(st, 2);
        i.provider = st.get<std::string>(3);
        i.chat_id = st.get<std::string>(4);
        i.message_count = st.get<int64_t>(5);
        i.last_message_preview = clean_preview(st.get<std::optional<std::string>>(6));
        items.emplace_back(std::move(i));
      }
    }
    if (runs) {
      auto st = c.prepare(kTodayRuns);
      st.bind_all(since, since, limit);
      while (st.step()) {
        TodayScheduled i;
        i.run_id = st.get<int64_t>(0);
        i.job_id = st.get<std::string>(1);
        i.status = st.get<std::string>(2);
        i.attempt = st.get<int32_t>(3);
        i.ts = instant_column(st, 6);
        // When started_at is NULL, the run's created_at, already read into ts, stands in for
        // fired_at.
        i.fired_at = st.is_null(4) ? i.ts : instant_column(st, 4);
        i.error_message = st.get<std::optional<std::string>>(7);
        i.output_preview = st.get<std::optional<std::string>>(8);
        i.reason = st.get<std::optional<std::string>>(9);
        items.emplace_back(std::move(i));
      }
    }
    return items;
  };
  auto items = co_await run_report<TodayError>(pool_, std::move(job));
  // Sorting is newest first by instant, so rows from the three sources interleave. With equal
  // stamps the stable sort keeps chats before IM sessions before runs.
  std::stable_sort(items.begin(), items.end(),
                   [](const TodayItem& a, const TodayItem& b) { return item_ts(a) > item_ts(b); });
  // This trim is what enforces the overall limit across the merged sources.
  if (items.size() > static_cast<size_t>(query.limit)) items.resize(static_cast<size_t>(query.limit));
  co_return items;
}

}  // namespace kestrune::api
