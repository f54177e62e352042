/*
 * Builds the `kestrune stats` report straight from the local store. run_stats_command parses --by,
 * loads settings, and opens and migrates the store. query_usage_stats then runs the SQL from
 * usage_stats_sql and turns each group into a UsageStatsRow. The rows go either to
 * render_usage_stats_table, which pads columns by Unicode scalar count, or to usage_stats_to_json;
 * both append a total from usage_totals. A group's cost is kept only when each of its usage rows
 * could be priced, and one unpriced group drops the total cost.
 */
#include "cli/stats_command.h"

#include <cmath>

#include <fmt/format.h>

#include "cli/process.h"
#include "cli/settings_loading.h"
#include "core/in_context.h"
#include "storage/db.h"
#include "storage/migrate.h"

namespace kestrune::cli {

namespace {

std::string_view group_expression(StatsGroupBy group) {
  switch (group) {
    case StatsGroupBy::Model: return "u.model";
    // Groups by the first ten characters of the u.ts text.
    case StatsGroupBy::Day: return "substr(u.ts, 1, 10)";
    case StatsGroupBy::Session: return "u.session_id";
  }
  // Reached only for a value outside the three enumerators, which falls back to grouping by model.
  return "u.model";
}

std::string_view group_header(StatsGroupBy group) {
  switch (group) {
    case StatsGroupBy::Model: return "MODEL";
    case StatsGroupBy::Day: return "DAY";
    case StatsGroupBy::Session: return "SESSION";
  }
  return "MODEL";
}

// Unicode scalar values in `s` (UTF-8).
size_t scalar_count(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). Example: "héllo" is six
  // bytes with one continuation byte, so the count is 5.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `count` scalar values of `s`.
std::string_view scalar_prefix(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of scalar count+1, so the last kept scalar keeps all its
      // continuation bytes. Example: count 2 of "héllo" gives "hé", three bytes.
      if (seen == count) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

std::string padded(std::string_view s, size_t width, bool left) {
  size_t n = scalar_count(s);
  // Width is counted in scalars, not bytes. Text longer than the width is not cut; it just gets no
  // padding.
  std::string pad(n < width ? width - n : 0, ' ');
  return left ? std::string(s) + pad : pad + std::string(s);
}

std::string stats_line(std::string_view key, std::string_view calls, std::string_view prompt, std::string_view compl_,
                       std::string_view total, std::string_view cost) {
  return padded(key, 28, true) + ' ' + padded(calls, 7, false) + ' ' + padded(prompt, 13, false) + ' ' +
         padded(compl_, 13, false) + ' ' + padded(total, 13, false) + ' ' + padded(cost, 13, false) + '\n';
}

std::string cost_text(const std::optional<double>& cost) {
  return cost ? fmt::format("{:.4f}", *cost) : std::string("\u2014");
}

std::string shown_key(const std::string& key) {
  // A key of 29 or more scalars becomes 27 scalars plus the ellipsis, 28 in all, which fills the
  // 28-wide column. A key of exactly 28 is shown whole.
  if (scalar_count(key) >= 29) return std::string(scalar_prefix(key, 27)) + "\u2026";
  return key;
}

struct UsageTotals {
  int64_t calls = 0, prompt = 0, completion = 0, total = 0;
  // Starts at 0.0 so that an empty row list totals to a zero cost rather than an absent one.
  std::optional<double> cost = 0.0;
};

UsageTotals usage_totals(const std::vector<UsageStatsRow>& rows) {
  UsageTotals t;
  for (const auto& r : rows) {
    t.calls += r.calls;
    t.prompt += r.prompt_tokens;
    t.completion += r.completion_tokens;
    t.total += r.total_tokens;
    // Once any row lacks a cost, the total stays absent, because every later row also takes the
    // reset branch. Example: costs 0.5, none, 0.2 give no total cost.
    if (t.cost && r.est_cost_usd) {
      *t.cost += *r.est_cost_usd;
    } else {
      t.cost.reset();
    }
  }
  return t;
}

types::Json cost_json(const std::optional<double>& cost) {
  // NaN and infinities have no JSON number form, so they become null just like an absent cost.
  if (!cost || !std::isfinite(*cost)) return nullptr;
  return *cost;
}

async::Task<std::vector<UsageStatsRow>> query_usage_stats(storage::StorePool pool, StatsGroupBy group,
                                                          std::optional<std::string> since,
                                                          std::optional<std::string> until) {
  std::string sql = usage_stats_sql(group, since.has_value(), until.has_value());
  // The statement's failure is wrapped; a column that does not read is not.
  struct Outcome {
    std::vector<UsageStatsRow> rows;
    std::exception_ptr query_failure;
  };
  // Failures from prepare, bind and step are caught and carried out in Outcome. The get_* calls
  // sit outside the try blocks and propagate unchanged.
  auto read_rows = [&](storage::Connection& c) {
    Outcome o;
    std::optional<storage::Statement> st;
    try {
      st.emplace(c.prepare(sql));
      int pos = 1;
      if (since) st->bind_text(pos++, *since);
      // Positions follow the placeholder order in usage_stats_sql: since comes first, and until
      // takes position 1 when since is absent.
      if (until) st->bind_text(pos++, *until);
    } catch (...) {
      o.query_failure = std::current_exception();
      return o;
    }
    for (;;) {
      bool more = false;
      try {
        more = st->step();
      } catch (...) {
        o.query_failure = std::current_exception();
        return o;
      }
      if (!more) break;
      UsageStatsRow r;
      r.key = st->get_text(0);
      r.calls = st->get_int(1);
      r.prompt_tokens = st->get_int(2);
      r.completion_tokens = st->get_int(3);
      r.total_tokens = st->get_int(4);
      int64_t n_rows = st->get_int(5);
      int64_t n_priced = st->get_int(6);
      // Only fully priced groups get a cost, and a cost column that is not a number reads as 0.0.
      if (n_rows == n_priced) {
        auto type = st->column_type(7);
        bool number = type == storage::ColumnType::Real || type == storage::ColumnType::Integer;
        r.est_cost_usd = number ? st->get_double(7) : 0.0;
      }
      o.rows.push_back(std::move(r));
    }
    return o;
  };
  Outcome outcome = co_await pool.run_raw(read_rows);
  // The wrapping happens here, after run_raw returns, so only statement failures carry "query
  // token_usage".
  if (outcome.query_failure) throw types::ContextError("query token_usage", outcome.query_failure);
  co_return std::move(outcome.rows);
}

}  // namespace

StatsGroupBy parse_stats_group_by(std::string_view text) {
  if (text == "model") return StatsGroupBy::Model;
  if (text == "day") return StatsGroupBy::Day;
  if (text == "session") return StatsGroupBy::Session;
  throw types::Error(fmt::format("unknown --by value '{}': expected one of model, day, session", text));
}

std::string usage_stats_sql(StatsGroupBy group, bool since, bool until) {
  // The LEFT JOIN keeps usage rows that have no provider, and their NULL rates leave n_priced
  // short of n_rows. Example: 2500 prompt tokens at 0.01 per 1k input add 0.025 to the cost;
  // dividing by 1000.0 keeps the arithmetic real. NULL group values show as '(none)'.
  std::string sql = fmt::format(
      "SELECT COALESCE({}, '(none)') AS grp, COUNT(*) AS calls, COALESCE(SUM(u.prompt_tokens), 0) AS "
      "prompt_tokens, COALESCE(SUM(u.completion_tokens), 0) AS completion_tokens, COALESCE(SUM(u.total_tokens), 0) "
      "AS total_tokens, COUNT(*) AS n_rows, SUM(CASE WHEN p.cost_per_1k_input_usd IS NOT NULL AND "
      "p.cost_per_1k_output_usd IS NOT NULL THEN 1 ELSE 0 END) AS n_priced, SUM(COALESCE(u.prompt_tokens, 0) / "
      "1000.0 * p.cost_per_1k_input_usd + COALESCE(u.completion_tokens, 0) / 1000.0 * p.cost_per_1k_output_usd) AS "
      "cost FROM token_usage u LEFT JOIN llm_providers p ON u.provider_id = p.id",
      group_expression(group));
  if (since || until) {
    sql += " WHERE ";
    if (since) sql += "u.ts >= ?";
    if (since && until) sql += " AND ";
    if (until) sql += "u.ts <= ?";
  }
  // Orders the largest groups first, by summed total tokens.
  sql += " GROUP BY grp ORDER BY total_tokens DESC";
  return sql;
}

std::string render_usage_stats_table(const std::vector<UsageStatsRow>& rows, StatsGroupBy group) {
  std::string out =
      stats_line(group_header(group), "CALLS", "PROMPT_TOK", "COMPL_TOK", "TOTAL_TOK", "EST_COST_USD");
  for (const auto& r : rows) {
    out += stats_line(shown_key(r.key), std::to_string(r.calls), std::to_string(r.prompt_tokens),
                      std::to_string(r.completion_tokens), std::to_string(r.total_tokens), cost_text(r.est_cost_usd));
  }
  UsageTotals t = usage_totals(rows);
  out += stats_line("TOTAL", std::to_string(t.calls), std::to_string(t.prompt), std::to_string(t.completion),
                    std::to_string(t.total), cost_text(t.cost));
  return out;
}

types::Json usage_stats_to_json(const std::vector<UsageStatsRow>& rows) {
  types::Json list = types::Json::array();
  for (const auto& r : rows) {
    types::Json row = types::Json::object();
    row["key"] = r.key;
    row["calls"] = r.calls;
    row["prompt_tokens"] = r.prompt_tokens;
    row["completion_tokens"] = r.completion_tokens;
    row["total_tokens"] = r.total_tokens;
    row["est_cost_usd"] = cost_json(r.est_cost_usd);
    list.push_back(std::move(row));
  }
  UsageTotals t = usage_totals(rows);
  types::Json total = types::Json::object();
  total["calls"] = t.calls;
  total["prompt_tokens"] = t.prompt;
  total["completion_tokens"] = t.completion;
  total["total_tokens"] = t.total;
  total["est_cost_usd"] = cost_json(t.cost);
  types::Json doc = types::Json::object();
  doc["rows"] = std::move(list);
  doc["total"] = std::move(total);
  return doc;
}

async::Task<void> run_stats_command(toplevel::Stats stats, std::optional<std::string> config_path) {
  // Parsed first, so a bad --by fails before settings are loaded or the store is opened.
  StatsGroupBy group = parse_stats_group_by(stats.by);
  settings::Settings settings = load_cli_settings(config_path);
  storage::StorePool pool = co_await core::in_context(
      "open SQLite store", storage::open_store(settings.database.url, settings.database.max_connections));
  co_await core::in_context("apply migrations", storage::run_migrations(pool));
  std::vector<UsageStatsRow> rows =
      co_await query_usage_stats(pool, group, std::move(stats.since), std::move(stats.until));
  // The empty case prints the notice even with --json. It also keeps render_usage_stats_table's
  // at-least-one-row requirement.
  if (rows.empty()) {
    write_stdout("no usage recorded yet\n");
  } else if (stats.json) {
    write_stdout(types::to_json_pretty(usage_stats_to_json(rows)) + "\n");
  } else {
    write_stdout(render_usage_stats_table(rows, group));
  }
}

}  // namespace kestrune::cli
