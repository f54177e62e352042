/*
 * Stores and reads the `token_usage` ledger through the pooled SQLite store. Each public method
 * wraps its work in a job lambda that owns copies of its inputs, and pool_.run runs that job on a
 * borrowed Connection. The batch insert builds one multi-row INSERT, binds nine values per row and
 * commits inside a Transaction. The reads resolve their columns by name and decode `ts` with the
 * shared timestamp reader.
 */
#include "storage/repositories/token_usage.h"

#include <utility>

#include "storage/repositories/row_codec.h"
#include "storage/repositories/timestamps.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInsertUsageHead =
    "INSERT INTO token_usage (ts, user_id, session_id, provider_id, model, prompt_tokens, completion_tokens, "
    "total_tokens, request_id) VALUES ";
constexpr std::string_view kUsageRowPlaceholders = "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kRecentUsage =
    "SELECT id, ts, user_id, session_id, provider_id, model, prompt_tokens, completion_tokens, total_tokens, "
    "request_id FROM token_usage ORDER BY ts DESC LIMIT ?";
constexpr std::string_view kSessionUsageSum =
    "SELECT COALESCE(SUM(total_tokens), 0) FROM token_usage WHERE session_id = ? AND ts >= ?";

// Builds one VALUES list with a placeholder group per row. Two rows give the head followed by two
// groups joined by ", ", which makes 18 parameters. The reserve allows a two-character separator
// for every row, one more than is used.
std::string insert_usage_sql(size_t rows) {
  std::string sql;
  sql.reserve(kInsertUsageHead.size() + rows * (kUsageRowPlaceholders.size() + 2));
  sql += kInsertUsageHead;
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += kUsageRowPlaceholders;
  }
  return sql;
}

// Column positions are looked up by name once per prepared statement, so read_usage_row does not
// depend on the order of the SELECT list.
struct UsageColumns {
  int id, ts, user_id, session_id, provider_id, model, prompt_tokens, completion_tokens, total_tokens, request_id;
  explicit UsageColumns(const Statement& st)
      : id(column_index(st, "id")),
        ts(column_index(st, "ts")),
        user_id(column_index(st, "user_id")),
        session_id(column_index(st, "session_id")),
        provider_id(column_index(st, "provider_id")),
        model(column_index(st, "model")),
        prompt_tokens(column_index(st, "prompt_tokens")),
        completion_tokens(column_index(st, "completion_tokens")),
        total_tokens(column_index(st, "total_tokens")),
        request_id(column_index(st, "request_id")) {}
};

TokenUsageRecord read_usage_row(const Statement& st, const UsageColumns& c) {
  TokenUsageRecord r;
  r.id = st.get_int(c.id);
  r.ts = read_timestamp(st, c.ts);
  r.user_id = st.get<std::optional<std::string>>(c.user_id);
  r.session_id = st.get<std::optional<std::string>>(c.session_id);
  r.provider_id = st.get_text(c.provider_id);
  r.model = st.get_text(c.model);
  r.prompt_tokens = st.get<std::optional<int32_t>>(c.prompt_tokens);
  r.completion_tokens = st.get<std::optional<int32_t>>(c.completion_tokens);
  r.total_tokens = st.get<std::optional<int32_t>>(c.total_tokens);
  r.request_id = st.get<std::optional<std::string>>(c.request_id);
  return r;
}

}  // namespace

asio::awaitable<void> SqliteTokenUsageRepository::insert_token_usage_batch(std::vector<NewTokenUsage> rows) {
  // An empty batch returns before any connection is borrowed, because insert_usage_sql(0) would
  // leave nothing after VALUES.
  if (rows.empty()) co_return;
  auto job = [rows = std::move(rows)](Connection& c) {
    // The batch limit must not depend on how SQLite happened to be built.
    Transaction tx(c);
    {
      // The braces end the statement before commit. A throw from any bind or from execute skips
      // the commit, so no row of the batch is kept.
      auto st = c.prepare(insert_usage_sql(rows.size()));
      // Positions run from 1 to 9n in row order, so row k (counting from 0) takes 9k+1 to 9k+9.
      // For example, the second row's `ts` is parameter 10.
      int pos = 0;
      for (const auto& r : rows) {
        st.bind(++pos, encode_timestamp(r.ts));
        st.bind(++pos, r.user_id);
        st.bind(++pos, r.session_id);
        st.bind(++pos, r.provider_id);
        st.bind(++pos, r.model);
        st.bind(++pos, r.prompt_tokens);
        st.bind(++pos, r.completion_tokens);
        st.bind(++pos, r.total_tokens);
        st.bind(++pos, r.request_id);
      }
      st.execute();
    }
    tx.commit();
  };
  co_await pool_.run(std::move(job));
}

asio::awaitable<std::vector<TokenUsageRecord>> SqliteTokenUsageRepository::recent_token_usage(int64_t limit) {
  // This check runs before a job is queued, so a negative limit borrows no connection. A limit of
  // 0 reaches SQL and gives an empty list.
  if (limit < 0) throw StorageError::invalid_argument("limit must be non-negative");
  auto job = [limit](Connection& c) {
    Transaction tx(c);
    std::vector<TokenUsageRecord> out;
    {
      auto st = c.prepare(kRecentUsage);
      st.bind(1, limit);
      UsageColumns cols(st);
      while (st.step()) out.push_back(read_usage_row(st, cols));
    }
    tx.commit();
    return out;
  };
  co_return co_await pool_.run(std::move(job));
}

asio::awaitable<int64_t> SqliteTokenUsageRepository::session_tokens_since(std::string session_id,
                                                                          types::Timestamp since) {
  // The bound is encoded once, by the same encode_timestamp that writes `ts`, so the text
  // comparison `ts >= ?` follows time order.
  auto job = [session_id = std::move(session_id), since = encode_timestamp(since)](Connection& c) {
    auto st = c.prepare(kSessionUsageSum);
    st.bind_all(session_id, since);
    // An aggregate without GROUP BY yields exactly one row, and COALESCE turns the NULL sum of
    // zero matching rows into 0.
    st.step_one();
    return st.get_int(0);
  };
  co_return co_await pool_.run(std::move(job));
}

}  // namespace kestrune::storage
