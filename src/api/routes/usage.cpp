// Token usage figures and their cost.
#include <fmt/format.h>

#include "api/routes.h"
#include "api/services/report_services.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

// An absent key gives nullopt. A present value that does not parse as RFC 3339 with an offset is
// refused, naming the key.
std::optional<types::Timestamp> instant_param(const web::QueryParams& query, std::string_view key) {
  auto text = query.text(key);
  if (!text) return std::nullopt;
  auto t = types::parse_rfc3339(*text);
  if (!t) web::reject_query(fmt::format("{}: input is not a date-time with an offset", key));
  return t;
}

// An absent group_by means day. Only the three exact lower-case names are accepted, and any other
// value is refused.
UsageGroupBy group_by_param(const web::QueryParams& query) {
  auto text = query.text("group_by");
  if (!text || *text == "day") return UsageGroupBy::Day;
  if (*text == "provider") return UsageGroupBy::Provider;
  if (*text == "model") return UsageGroupBy::Model;
  web::reject_query(fmt::format("group_by: unknown variant `{}`, expected one of `day`, `provider`, `model`", *text));
}

// Null stands for a cost the report could not give; zero cents is still a number.
types::Json cents_json(const std::optional<uint64_t>& cents) {
  return cents ? types::Json(*cents) : types::Json(nullptr);
}

// Parameters are parsed before the reader check, but the range check comes after it. With no usage
// reader wired, a reversed range therefore answers 503. Equal since and until pass.
async::Task<web::Response> handle_usage(AppState state, web::Request request) {
  web::QueryParams query(request.query);
  UsageQuery q;
  q.since = instant_param(query, "since");
  q.until = instant_param(query, "until");
  q.group_by = group_by_param(query);
  if (!state.usage) throw web::ApiError::service_unavailable("usage reader not wired");
  // For example, since 2024-02-01T00:00:00Z with until 2024-01-01T00:00:00Z is refused.
  if (q.since && q.until && *q.since > *q.until) throw web::ApiError::invalid_request("since must be <= until");
  UsageReport report;
  try {
    report = co_await state.usage->usage_buckets(q);
  } catch (const UsageError& e) {
    throw web::ApiError::internal("usage aggregate: " + e.display());
  }
  types::Json rows = types::Json::array();
  for (const auto& b : report.rows) {
    types::Json row = types::Json::object();
    row["bucket"] = b.bucket;
    row["input_tokens"] = b.input_tokens;
    row["output_tokens"] = b.output_tokens;
    // A row's cost may be null while the totals are still numbers, and the other way round; each
    // is rendered on its own.
    row["cost_cents"] = cents_json(b.cost_cents);
    rows.push_back(std::move(row));
  }
  types::Json out = types::Json::object();
  out["rows"] = std::move(rows);
  out["total_input_tokens"] = report.total_input_tokens;
  out["total_output_tokens"] = report.total_output_tokens;
  out["cost_cents"] = cents_json(report.cost_cents);
  co_return web::Response::json(200, out);
}

}  // namespace

void register_usage_routes(web::Router& router, const AppState& state) {
  router.route("/v1/usage", web::MethodRouter().get(web::with_state(state, &handle_usage)));
}

}  // namespace kestrune::api
