/*
 * Records outcomes and reads outcome listings, summaries and time series from a remote server
 * through the API group helpers. run_outcomes_command picks the request from the subcommand
 * variant, builds one remote client and sends exactly one request. A record body is built and
 * checked before the client exists, so a bad kind or a negative value fails without touching the
 * network. Summary answers are reshaped into per-kind rows by outcome_summary_rows, which is also
 * exposed for table rendering.
 */
#include "cli/outcomes_command.h"

#include <array>
#include <variant>

#include <fmt/format.h>

#include "cli/api_group.h"
#include "remote/console_io.h"
#include "term/resource_tables.h"
#include "types/error.h"

namespace kestrune::cli {

namespace {

using types::Json;
using OutcomesCmd = OutcomesCommand;
constexpr auto kOutcomesGroup = remote::ApiGroup::Outcomes;

// The only kinds record_body accepts, matched exactly; the error message lists them in this order.
constexpr std::array<std::string_view, 6> kKinds{"revenue_usd",      "cost_saved_usd", "hours_saved",
                                                 "deals_closed",     "tickets_resolved", "custom"};

Json record_body(const OutcomesCmd::Record& record) {
  if (std::find(kKinds.begin(), kKinds.end(), record.kind) == kKinds.end()) {
    throw types::Error(fmt::format("unknown kind '{}': expected one of {}", record.kind, fmt::join(kKinds, ", ")));
  }
  // Values of zero pass; only strictly negative ones are rejected here, after the kind check.
  if (record.value < 0) throw types::Error("--value must be non-negative");
  Json body = Json::object();
  body["agent_name"] = record.agent_name;
  body["kind"] = record.kind;
  body["value"] = finite_or_null(record.value);
  // Optional fields become JSON null when absent rather than being left out of the body.
  body["session_id"] = or_null(record.session_id);
  body["unit"] = or_null(record.unit);
  body["description"] = or_null(record.description);
  return body;
}

}  // namespace

std::vector<Json> outcome_summary_rows(const Json& answer) {
  // An array answer is returned unchanged, with no check that its elements are row objects.
  if (answer.is_array()) return answer.get<std::vector<Json>>();
  const Json* by_kind = nullptr;
  if (answer.is_object() && answer.contains("summary") && answer["summary"].is_object() &&
      answer["summary"].contains("by_kind")) {
    by_kind = &answer["summary"]["by_kind"];
  }
  if (by_kind == nullptr || !by_kind->is_object()) {
    throw types::JsonError(types::invalid_type_message(answer, "an object with summary.by_kind"),
                           types::JsonError::Category::Data);
  }
  std::vector<Json> rows;
  for (const auto& [kind, totals] : by_kind->items()) {
    Json row = Json::object();
    row["kind"] = kind;
    // A missing key, or a totals entry that is not an object, yields a null cell, so
    // {"hours_saved": 5} gives a row with kind "hours_saved" and null total, count and avg.
    auto member = [&](const char* key) { return totals.is_object() && totals.contains(key) ? totals[key] : Json(); };
    // The server's "sum" is renamed to "total" for the table; count and avg keep their names.
    row["total"] = member("sum");
    row["count"] = member("count");
    row["avg"] = member("avg");
    rows.push_back(std::move(row));
  }
  return rows;
}

async::Task<void> run_outcomes_command(toplevel::Outcomes outcomes, term::Console& console) {
  auto& command = outcomes.subcommand.value;
  std::optional<Json> body;
  // Only the Record alternative has a body, so a present body later selects the POST branch.
  if (auto* record = std::get_if<OutcomesCmd::Record>(&command)) body = record_body(*record);
  remote::RemoteClient client = remote::build_api_group_client(outcomes.api_base, types::process_env(), console);
  if (body) {
    GroupCall call{{"POST", "/v1/outcomes", std::move(body), "POST /v1/outcomes", "decode record body"}};
    co_await run_group_call(client, kOutcomesGroup, std::move(call), outcomes.output, console);
  } else if (auto* list = std::get_if<OutcomesCmd::List>(&command)) {
    // The server sends the whole range; the limit is applied here too.
    GroupRequest request{"GET",
                         remote::route_with_query("/v1/outcomes", {{"range", list->range},
                                                                   {"limit", std::to_string(list->limit)},
                                                                   {"kind", list->kind}}),
                         std::nullopt, "GET /v1/outcomes", "decode list body"};
    std::vector<Json> rows = co_await group_list(client, kOutcomesGroup, std::move(request));
    // Truncation only: a shorter list is left as it is.
    if (rows.size() > list->limit) rows.resize(list->limit);
    print_list(rows, outcomes.output, term::render_outcome_table, console);
  } else if (auto* summary = std::get_if<OutcomesCmd::Summary>(&command)) {
    GroupRequest request{"GET", remote::route_with_query("/v1/outcomes/summary", {{"range", summary->range}}),
                         std::nullopt,
                         "GET /v1/outcomes/summary", "decode summary body"};
    Json answer = co_await group_json(client, kOutcomesGroup, std::move(request));
    // The rows are built for every output format, so a malformed summary fails under "decode
    // summary body" even when the raw answer would have been printed.
    std::vector<Json> rows = types::with_context("decode summary body", [&] { return outcome_summary_rows(answer); });
    if (outcomes.output == "table") {
      console.out(term::render_outcome_summary_table(rows));
    } else {
      // Non-table formats print the server's answer as received, not the reshaped rows.
      remote::print_structured_output(answer, outcomes.output, console);
    }
  } else {
    // Whatever is not Record, List or Summary is read as Timeseries; any other alternative would
    // make std::get throw std::bad_variant_access.
    auto& series = std::get<OutcomesCmd::Timeseries>(command);
    GroupCall call{{"GET",
                    remote::route_with_query("/v1/outcomes/timeseries", {{"range", series.range}, {"kind", series.kind}}),
                    std::nullopt,
                    "GET /v1/outcomes/timeseries", "decode timeseries body"}};
    co_await run_group_call(client, kOutcomesGroup, std::move(call), outcomes.output, console);
  }
}

}  // namespace kestrune::cli
