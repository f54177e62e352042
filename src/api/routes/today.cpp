// The owner's daily digest.
#include <algorithm>

#include <fmt/format.h>

#include "api/routes.h"
#include "api/services/audit_util.h"
#include "api/services/report_services.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

// With no limit the digest shows 50 items. A given limit is clamped to 1..500, so limit=0 becomes
// 1 and limit=9000 becomes 500.
constexpr int64_t kDefaultTodayLimit = 50;
constexpr int64_t kMaxTodayLimit = 500;

// Only the three exact lower-case names are accepted. Any other value goes to reject_query, with a
// message listing the accepted names.
std::optional<TodayKind> kind_param(const web::QueryParams& query) {
  auto text = query.text("kind");
  if (!text) return std::nullopt;
  if (*text == "chat") return TodayKind::Chat;
  if (*text == "im") return TodayKind::Im;
  if (*text == "scheduled") return TodayKind::Scheduled;
  web::reject_query(fmt::format("kind: unknown variant `{}`, expected one of `chat`, `im`, `scheduled`", *text));
}

// Each item carries a kind tag and ts. Chat items add tool_count, and im items add provider and
// chat_id. A scheduled item has a reason key only when one is set, while empty previews and errors
// go out as null through json_text_or_null.
types::Json item_json(const TodayItem& item) {
  types::Json o = types::Json::object();
  if (const auto* c = std::get_if<TodayChat>(&item)) {
    o["kind"] = "chat";
    o["ts"] = api_timestamp(c->ts);
    o["session_id"] = c->session_id;
    o["user_id"] = c->user_id;
    o["started_at"] = api_timestamp(c->started_at);
    o["last_message_preview"] = json_text_or_null(c->last_message_preview);
    o["message_count"] = c->message_count;
    o["tool_count"] = c->tool_count;
  } else if (const auto* m = std::get_if<TodayIm>(&item)) {
    o["kind"] = "im";
    o["ts"] = api_timestamp(m->ts);
    o["session_id"] = m->session_id;
    o["provider"] = m->provider;
    o["chat_id"] = m->chat_id;
    o["started_at"] = api_timestamp(m->started_at);
    o["last_message_preview"] = json_text_or_null(m->last_message_preview);
    o["message_count"] = m->message_count;
  } else {
    // The else branch assumes the item holds a TodayScheduled, since chat and im were ruled out
    // above.
    const auto& s = std::get<TodayScheduled>(item);
    o["kind"] = "scheduled";
    o["ts"] = api_timestamp(s.ts);
    o["job_id"] = s.job_id;
    o["run_id"] = s.run_id;
    o["attempt"] = s.attempt;
    o["status"] = s.status;
    o["fired_at"] = api_timestamp(s.fired_at);
    o["output_preview"] = json_text_or_null(s.output_preview);
    o["error_message"] = json_text_or_null(s.error_message);
    if (s.reason) o["reason"] = *s.reason;
  }
  return o;
}

// All query parameters are parsed before the reader check, so a bad limit, kind or since answers
// 400 even when no today reader is wired. since must be an RFC 3339 time with an offset.
async::Task<web::Response> handle_today(AppState state, web::Request request) {
  web::QueryParams query(request.query);
  auto limit = query.i64("limit");
  auto kind = kind_param(query);
  std::optional<types::Timestamp> since;
  if (auto text = query.text("since")) {
    since = types::parse_rfc3339(*text);
    if (!since) web::reject_query("since: input is not a date-time with an offset");
  }
  if (!state.today) throw web::ApiError::service_unavailable("today reader not wired");
  TodayQuery q;
  // A negative limit is clamped up to 1, like zero.
  q.limit = limit ? std::clamp(*limit, int64_t{1}, kMaxTodayLimit) : kDefaultTodayLimit;
  q.since = since;
  q.kind = kind;
  std::vector<TodayItem> items;
  try {
    items = co_await state.today->today_items(q);
  } catch (const TodayError& e) {
    throw web::ApiError::internal("today list: " + e.display());
  }
  types::Json out = types::Json::array();
  for (const auto& item : items) out.push_back(item_json(item));
  co_return web::Response::json(200, out);
}

}  // namespace

void register_today_routes(web::Router& router, const AppState& state) {
  router.route("/v1/admin/today", web::MethodRouter().get(web::with_state(state, &handle_today)));
}

}  // namespace kestrune::api
