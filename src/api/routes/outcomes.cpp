// Recorded outcomes and their summaries.
#include <fmt/format.h>

#include "api/routes.h"
#include "api/services/audit_util.h"
#include "api/services/report_services.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

// The most rows one list call asks the reader for; the list route takes no paging parameters, so
// older rows beyond this many are not returned.
constexpr int64_t kOutcomeListLimit = 500;

// The checked query of a read route: the range text as sent, which the answers echo back, the
// window it resolves to, and the kind filter, left empty when the route passes with_kind false.
struct RangeQuery {
  std::string range;
  OutcomeWindow window;
  std::optional<std::string> kind;
};

// The query of the read routes, checked in their order: the query string,
// the reader's handle, the range.
RangeQuery read_range_query(const AppState& state, const web::Request& request, bool with_kind = true) {
  web::QueryParams query(request.query);
  RangeQuery out;
  // A missing range means the last 30 days; any other text reaches the parser below, and anything
  // but 24h, 7d or 30d becomes 400 there.
  out.range = query.text("range").value_or("30d");
  if (with_kind) out.kind = query.text("kind");
  // Because this check comes before the range is parsed, a server without a reader answers 503
  // even for a bad range.
  if (!state.outcomes) throw web::ApiError::service_unavailable("outcomes reader not wired");
  try {
    // A range the parser refuses is a client error, so it is answered 400 with the parser's
    // display text rather than as a store failure.
    out.window = parse_outcomes_range(out.range);
  } catch (const OutcomeError& e) {
    throw web::ApiError::invalid_request(e.display());
  }
  return out;
}

// Store failures become 500 with "<what>: <display>", so each route's message names its own
// operation, such as "outcomes list".
web::ApiError store_failure(std::string_view what, const ReportError& e) {
  return web::ApiError::internal(fmt::format("{}: {}", what, e.display()));
}

async::Task<web::Response> handle_list_outcomes(AppState state, web::Request request) {
  RangeQuery q = read_range_query(state, request);
  std::vector<AgentOutcome> rows;
  try {
    // The kind filter and the window go straight to the reader, which is asked for at most
    // kOutcomeListLimit rows.
    rows = co_await state.outcomes->list_outcomes(q.kind, q.window, kOutcomeListLimit);
  } catch (const OutcomeError& e) {
    throw store_failure("outcomes list", e);
  }
  types::Json out = types::Json::array();
  for (auto& r : rows) {
    types::Json item = types::Json::object();
    // Absent optional texts become JSON null rather than missing keys; the metadata is moved out
    // because rows is not read again.
    item["session_id"] = json_text_or_null(r.session_id);
    item["agent_name"] = r.agent_name;
    item["kind"] = r.kind;
    item["value"] = r.value;
    item["unit"] = json_text_or_null(r.unit);
    item["description"] = json_text_or_null(r.description);
    item["attributed_at"] = api_timestamp(r.attributed_at);
    item["metadata"] = std::move(r.metadata);
    out.push_back(std::move(item));
  }
  co_return web::Response::json(200, out);
}

// Body shape is checked first, then the writer's presence (503), then the value rules (400), so a
// malformed body is refused even when no writer is wired.
async::Task<web::Response> handle_record_outcome(AppState state, web::Request request) {
  types::Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "RecordOutcomeRequest");
  OutcomeInput input;
  input.session_id = fields.optional_text("session_id");
  input.agent_name = fields.required_text("agent_name");
  input.kind = fields.required_text("kind");
  // value is required and may not be null: both cases are refused as shape errors here, so the
  // dereference below only runs with a present, non-null member.
  if (!fields.member("value")) web::reject_json_shape("missing field `value`");
  if (fields.member("value")->is_null()) web::reject_json_shape(types::invalid_type_message(nullptr, "f64"));
  input.value = *fields.optional_f64("value");
  input.unit = fields.optional_text("unit");
  input.description = fields.optional_text("description");
  if (const auto* m = fields.member("metadata")) input.metadata = *m;

  if (!state.outcome_recorder) throw web::ApiError::service_unavailable("outcome writer not wired");
  // Empty kind or agent name and a negative value are refused with 400; a value of exactly 0 is
  // accepted.
  if (input.kind.empty()) throw web::ApiError::invalid_request("kind must not be empty");
  if (input.agent_name.empty()) throw web::ApiError::invalid_request("agent_name must not be empty");
  if (input.value < 0) throw web::ApiError::invalid_request("value must be non-negative");
  try {
    // The input is moved into the writer; on success the answer is 201 with {"ok": true}.
    co_await state.outcome_recorder->record_outcome(std::move(input));
  } catch (const OutcomeError& e) {
    throw store_failure("outcome record", e);
  }
  types::Json ok = types::Json::object();
  ok["ok"] = true;
  co_return web::Response::json(201, ok);
}

async::Task<web::Response> handle_outcome_summary(AppState state, web::Request request) {
  // The summary takes no kind filter, so with_kind is false and a kind parameter in the query is
  // ignored.
  RangeQuery q = read_range_query(state, request, false);
  std::map<std::string, OutcomeTotals> summary;
  try {
    summary = co_await state.outcomes->outcome_summary(q.window);
  } catch (const OutcomeError& e) {
    throw store_failure("outcomes summary", e);
  }
  types::Json by_kind = types::Json::object();
  // Each kind becomes one entry holding its sum, count and avg exactly as the reader computed
  // them; nothing is recomputed here.
  for (const auto& [kind, totals] : summary) {
    types::Json t = types::Json::object();
    t["sum"] = totals.sum;
    t["count"] = totals.count;
    t["avg"] = totals.avg;
    by_kind[kind] = std::move(t);
  }
  types::Json out = types::Json::object();
  // The range is echoed as the client sent it, e.g. "7d", not as the resolved timestamps.
  out["range"] = q.range;
  out["summary"] = types::Json::object();
  out["summary"]["by_kind"] = std::move(by_kind);
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_outcome_series(AppState state, web::Request request) {
  RangeQuery q = read_range_query(state, request);
  std::vector<OutcomeDailyPoint> points;
  try {
    points = co_await state.outcomes->outcome_daily_series(q.kind, q.window);
  } catch (const OutcomeError& e) {
    throw store_failure("outcomes timeseries", e);
  }
  types::Json days = types::Json::array();
  for (const auto& p : points) {
    types::Json d = types::Json::object();
    d["date"] = p.date;
    d["kind"] = p.kind;
    d["sum"] = p.sum;
    d["count"] = p.count;
    days.push_back(std::move(d));
  }
  types::Json out = types::Json::object();
  out["range"] = q.range;
  out["days"] = std::move(days);
  co_return web::Response::json(200, out);
}

}  // namespace

// Matching is exact and case-sensitive: 24h is 86400 s, 7d is 604800 s (7 × 86400) and 30d is
// 2592000 s (30 × 86400); "7D" or "1h" throws invalid_argument.
OutcomeWindow parse_outcomes_range(std::string_view range) {
  const auto now = types::Timestamp::now();
  int64_t span = 0;
  if (range == "24h") {
    span = 86400;
  } else if (range == "7d") {
    span = 604800;
  } else if (range == "30d") {
    span = 2592000;
  } else {
    throw OutcomeError::invalid_argument(fmt::format("unknown range '{}'; expected 24h | 7d | 30d", range));
  }
  OutcomeWindow window;
  // When subtracting the span from now cannot be represented, plus yields nothing and the window
  // collapses to [now, now].
  window.from = now.plus(-std::chrono::seconds(span)).value_or(now);
  window.to = now;
  return window;
}

// GET and POST share /v1/outcomes; the summary and timeseries paths are read-only.
void register_outcome_routes(web::Router& router, const AppState& state) {
  router.route("/v1/outcomes", web::MethodRouter()
                                   .get(web::with_state(state, &handle_list_outcomes))
                                   .post(web::with_state(state, &handle_record_outcome)));
  router.route("/v1/outcomes/summary", web::MethodRouter().get(web::with_state(state, &handle_outcome_summary)));
  router.route("/v1/outcomes/timeseries", web::MethodRouter().get(web::with_state(state, &handle_outcome_series)));
}

}  // namespace kestrune::api
