// `kestrune stats`: token usage summed per model, UTC day or session from
// the local store's token_usage ledger, with the cost estimated from the
// providers' rates; a text table or a JSON document. No server; the store
// is brought up to the latest migration first, so a fresh one reads empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "types/json.h"

namespace kestrune::cli {

enum class StatsGroupBy { Model, Day, Session };

// Exactly "model", "day" or "session"; else the error "unknown --by value
// '<text>': expected one of model, day, session".
StatsGroupBy parse_stats_group_by(std::string_view text);

struct UsageStatsRow {
  std::string key;  // "(none)" for a NULL group value
  int64_t calls = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  // Present when every usage row of the group has a provider with both rates.
  std::optional<double> est_cost_usd;
};

// The grouped statement: the group expression is one of three fixed texts;
// `since` and `until` are bound, never written into the text.
std::string usage_stats_sql(StatsGroupBy group, bool since, bool until);

// The table: a header, one line per row, a TOTAL line; columns 28 (left),
// 7 and four of 13 (right) characters; long keys cut to 27 characters and
// "…"; costs with four decimals or "—". REQUIRES: at least one row.
std::string render_usage_stats_table(const std::vector<UsageStatsRow>& rows, StatsGroupBy group);

// {"rows":[{"key","calls","prompt_tokens","completion_tokens","total_tokens",
// "est_cost_usd"}],"total":{...}}, null for an absent or non-finite cost.
types::Json usage_stats_to_json(const std::vector<UsageStatsRow>& rows);

async::Task<void> run_stats_command(toplevel::Stats stats, std::optional<std::string> config_path);

}  // namespace kestrune::cli
