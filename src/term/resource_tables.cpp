/*
 * Declares the column layouts of the client's resource tables as constexpr JsonColumn arrays and
 * hands each one to render_json_table, which pulls every cell through json_field and json_cell.
 * Two tables are built by hand instead. The installed-pack table falls back between alternative
 * member names through first_text_field. The anomaly report reads a nested array and appends an
 * optional summary line.
 */
#include "term/resource_tables.h"

#include <array>
#include <vector>

#include "term/table.h"

namespace kestrune::term {

namespace {

using K = CellKind;

// Each entry gives a caption, a padded width and the member to read; the last column has width 0
// because the final cell is never padded.
constexpr std::array kHotlPolicy{
    JsonColumn{"ID", 38, "id"},
    JsonColumn{"SCOPE", 12, "scope"},
    JsonColumn{"WINDOW", 8, "window_seconds", K::Seconds},
    JsonColumn{"MAX_COUNT", 10, "max_count", K::Count},
    JsonColumn{"MAX_USD", 10, "max_usd", K::Dollars},
    JsonColumn{"ESCALATE_TO", 0, "escalate_to"},
};

constexpr std::array kPendingEscalation{
    JsonColumn{"ESCALATION_ID", 38, "escalation_id"},
    JsonColumn{"SESSION_ID", 38, "session_id"},
    JsonColumn{"SCOPE", 20, "scope"},
    JsonColumn{"EXPIRES_AT", 24, "expires_at"},
    JsonColumn{"TOOL", 0, "tool"},
};

constexpr std::array kWatch{
    JsonColumn{"ID", 20, "id"},
    JsonColumn{"SCHEDULE", 18, "schedule"},
    JsonColumn{"SOURCE", 8, "source"},
    JsonColumn{"ACTION", 10, "action"},
    JsonColumn{"STATUS", 0, "status"},
};

constexpr std::array kPackCatalog{
    JsonColumn{"SLUG", 20, "slug"},
    JsonColumn{"NAME", 28, "name"},
    JsonColumn{"VERSION", 8, "version"},
    JsonColumn{"CATEGORY", 10, "category"},
    JsonColumn{"DESCRIPTION", 0, "description"},
};

constexpr std::array kSkillProposal{
    JsonColumn{"ID", 24, "id"},
    JsonColumn{"NAME", 20, "/manifest/name"},
    JsonColumn{"VERSION", 8, "/manifest/version"},
    JsonColumn{"STATUS", 10, "status"},
    JsonColumn{"CREATED_AT", 0, "created_at"},
};

constexpr std::array kOutcome{
    JsonColumn{"RECORDED_AT", 22, "attributed_at"},
    JsonColumn{"AGENT", 15, "agent_name"},
    JsonColumn{"KIND", 18, "kind"},
    JsonColumn{"VALUE", 10, "value", K::Amount2},
    JsonColumn{"SESSION", 0, "session_id"},
};

constexpr std::array kOutcomeSummary{
    JsonColumn{"KIND", 20, "kind"},
    JsonColumn{"TOTAL", 14, "total", K::Amount2},
    JsonColumn{"COUNT", 8, "count", K::Count},
    JsonColumn{"AVG", 0, "avg", K::Amount2},
};

// The first of `keys` whose value is a string, else the first present one.
const types::Json* first_text_field(const types::Json& item, std::initializer_list<std::string_view> keys) {
  const types::Json* found = nullptr;
  for (std::string_view key : keys) {
    const types::Json* v = json_field(item, key);
    // A string wins at once; otherwise only the first present value is kept as a fallback, and a
    // later string still overrides it.
    if (v != nullptr && v->is_string()) return v;
    if (found == nullptr) found = v;
  }
  return found;
}

}  // namespace

std::string render_hotl_policy_table(std::span<const types::Json> items) {
  return render_json_table(kHotlPolicy, items);
}

std::string render_pending_escalation_table(std::span<const types::Json> items) {
  // Only this table swaps an empty list for a message; the other tables print a bare header line.
  if (items.empty()) return "no pending decisions\n";
  return render_json_table(kPendingEscalation, items);
}

std::string render_watch_table(std::span<const types::Json> items) { return render_json_table(kWatch, items); }

std::string render_pack_catalog_table(std::span<const types::Json> items) {
  return render_json_table(kPackCatalog, items);
}

std::string render_installed_pack_table(std::span<const types::Json> items) {
  // Built by hand so two columns can fall back between member names through first_text_field.
  const std::array<size_t, 4> widths{20, 18, 8, 0};
  std::vector<std::string> cells{"ID", "PACK_SLUG", "VERSION", "INSTALLED_AT"};
  std::string out = table_line(widths, cells);
  for (const auto& item : items) {
    // The cells vector from the header row is reused and overwritten for each item.
    cells = {
        json_cell(json_field(item, "id"), K::Text),
        json_cell(first_text_field(item, {"pack_slug", "pack_id"}), K::Text),
        json_cell(json_field(item, "version"), K::Text),
        json_cell(first_text_field(item, {"installed_at", "recorded_at"}), K::Text),
    };
    out += table_line(widths, cells);
  }
  return out;
}

std::string render_skill_proposal_table(std::span<const types::Json> items) {
  return render_json_table(kSkillProposal, items);
}

std::string render_anomaly_report(const types::Json& result) {
  const std::array<size_t, 7> widths{8, 22, 8, 8, 8, 8, 0};
  std::vector<std::string> cells{"ANOMALY", "TS", "VALUE", "MEAN", "STD", "SCORE", "DESCRIPTION"};
  std::string out = table_line(widths, cells);
  // A result that is not an object still yields the header line alone.
  if (!result.is_object()) return out;
  // A missing or non-array anomalies member gives no rows; each row that is printed starts with a
  // literal "*".
  if (const auto* anomalies = json_field(result, "anomalies"); anomalies != nullptr && anomalies->is_array()) {
    for (const auto& a : *anomalies) {
      cells = {
          "*",
          json_cell(json_field(a, "ts"), K::Text),
          json_cell(json_field(a, "value"), K::Amount1),
          json_cell(json_field(a, "mean"), K::Amount1),
          json_cell(json_field(a, "std"), K::Amount1),
          json_cell(json_field(a, "score"), K::Amount1),
          json_cell(json_field(a, "description"), K::Text),
      };
      out += table_line(widths, cells);
    }
  }
  // The summary follows after a blank line, and only when it is a string.
  if (const auto* summary = json_field(result, "summary"); summary != nullptr && summary->is_string()) {
    out += "\nsummary: ";
    out += summary->get<std::string>();
    out += '\n';
  }
  return out;
}

std::string render_outcome_table(std::span<const types::Json> items) { return render_json_table(kOutcome, items); }

std::string render_outcome_summary_table(std::span<const types::Json> items) {
  return render_json_table(kOutcomeSummary, items);
}

}  // namespace kestrune::term
