// Scheduler administration: jobs, their compiler, webhook tokens and firing
// a webhook route by hand. Thin handlers over the scheduler's services in
// AppState (present only with [scheduler].enabled; the compiler always):
// extractors first, then the service handle, then one service call. They
// write no audit entry and no log line of their own.
#include "api/routes/scheduler.h"

#include <algorithm>

#include "api/routes.h"
#include "api/services/audit_util.h"
#include "scheduler/job_json.h"
#include "types/utf8.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

using scheduler::JobCompileError;
using scheduler::JobCreateError;
using scheduler::SchedulerAdminError;
using scheduler::WebhookTokenError;

// Bounds for the job and token listings, applied by effective_scheduler_list_limit: no limit gives
// 100, limit=5000 gives 1000, limit=0 or -2 gives 1.
constexpr int64_t kSchedulerDefaultListLimit = 100;
constexpr int64_t kSchedulerMaxListLimit = 1000;
// Token records the selector of a deletion is resolved against.
constexpr int64_t kTokenSelectorScanLimit = 1000;

// An absent instant is written as JSON null rather than omitted, so a job summary always carries
// both fire-time keys.
types::Json optional_instant(const std::optional<types::Timestamp>& t) {
  return t ? types::Json(api_timestamp(*t)) : types::Json(nullptr);
}

// Only NotFound becomes 404; every other admin error kind becomes a 500 with the error's display
// text.
web::ApiError scheduler_api_error(const SchedulerAdminError& e) {
  if (e.kind() == SchedulerAdminError::Kind::NotFound) return web::ApiError::not_found();
  return web::ApiError::internal(e.display());
}

// An InvalidJob error is answered as 400 with the error's text; any other creation failure is a
// 500.
web::ApiError scheduler_api_error(const JobCreateError& e) {
  if (e.kind() == JobCreateError::Kind::InvalidJob) return web::ApiError::bad_request(e.text());
  return web::ApiError::internal(e.display());
}

// Unparseable gives bad_request and InvalidArgument gives invalid_request, both with the error's
// text; Backend leaves the switch and becomes a 500 with the display text.
web::ApiError scheduler_api_error(const JobCompileError& e) {
  switch (e.kind()) {
    case JobCompileError::Kind::Unparseable: return web::ApiError::bad_request(e.text());
    case JobCompileError::Kind::InvalidArgument: return web::ApiError::invalid_request(e.text());
    case JobCompileError::Kind::Backend: break;
  }
  return web::ApiError::internal(e.display());
}

// Token errors follow the same pattern: NotFound is 404, InvalidArgument is invalid_request with
// the message, Backend is a 500.
web::ApiError scheduler_api_error(const WebhookTokenError& e) {
  switch (e.kind()) {
    case WebhookTokenError::Kind::NotFound: return web::ApiError::not_found();
    case WebhookTokenError::Kind::InvalidArgument: return web::ApiError::invalid_request(e.message());
    case WebhookTokenError::Kind::Backend: break;
  }
  return web::ApiError::internal(e.display());
}

// Runs a service call and throws the ApiError its service error maps to.
template <typename ServiceErrorT, typename T>
asio::awaitable<T> mapped(asio::awaitable<T> call) {
  // The mapped error is recorded in the catch and thrown only after it; value is read only when no
  // ServiceErrorT was caught, and exceptions of any other type pass through unmapped.
  std::optional<T> value;
  std::optional<web::ApiError> failure;
  try {
    value.emplace(co_await std::move(call));
  } catch (const ServiceErrorT& e) {
    failure = scheduler_api_error(e);
  }
  if (failure) throw *failure;
  co_return std::move(*value);
}

// The same mapping as mapped, for service calls that return nothing.
template <typename ServiceErrorT>
asio::awaitable<void> mapped_void(asio::awaitable<void> call) {
  std::optional<web::ApiError> failure;
  try {
    co_await std::move(call);
  } catch (const ServiceErrorT& e) {
    failure = scheduler_api_error(e);
  }
  if (failure) throw *failure;
}

// Both token responses pass through here, so the listing and a newly created token carry
// Cache-Control: no-store.
web::Response no_store(web::Response response) {
  response.headers.set("Cache-Control", "no-store");
  return response;
}

// Fires a route the same way as the public webhook but without checking X-Kestrune-Token; the body
// is read before the 503 check, so a non-JSON body is rejected even when no firer is wired.
async::Task<web::Response> handle_admin_webhook(AppState state, web::Request request) {
  std::string route_id = web::path_param(request, "route_id");
  // Any JSON value, as on the public webhook: a repeated key keeps its last value.
  types::Json body = web::read_json_body(request, web::RepeatedKeys::LastWins);
  if (!state.webhook_firer) throw web::ApiError::service_unavailable("scheduler webhook not wired");
  auto call = state.webhook_firer->fire(std::move(route_id), std::move(body));
  co_return co_await fire_webhook(std::move(call));
}

async::Task<web::Response> handle_compile_job(AppState state, web::Request request) {
  types::Json body = web::read_json_body(request);
  std::string description = web::JsonBodyFields(body, "CompileJobRequest").required_text("description");
  // A description that is blank after Unicode white-space trimming, such as "  \n", gives
  // invalid_request before the compiler is checked; the untrimmed text is what gets compiled.
  if (types::trim_unicode_white_space(description).empty()) {
    throw web::ApiError::invalid_request("description must not be empty");
  }
  if (!state.job_compiler) throw web::ApiError::service_unavailable("nl job compiler not wired");
  auto call = state.job_compiler->compile_job(std::move(description));
  scheduler::CompiledJob compiled = co_await mapped<JobCompileError>(std::move(call));
  types::Json out = types::Json::object();
  // The suggested job is serialised with write_job, together with the compiler's rationale, and
  // answered with 200.
  out["suggested_job"] = scheduler::write_job(compiled.suggested_job);
  out["rationale"] = compiled.rationale;
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_list_jobs(AppState state, web::Request request) {
  std::optional<int64_t> limit = web::QueryParams(request.query).i64("limit");
  if (!state.jobs) throw web::ApiError::service_unavailable("scheduled jobs reader not wired");
  // The raw query limit is clamped here, so limit=0 asks the reader for 1 summary.
  auto call = state.jobs->list_job_summaries(effective_scheduler_list_limit(limit));
  std::vector<scheduler::JobSummary> jobs = co_await mapped<SchedulerAdminError>(std::move(call));
  types::Json out = types::Json::array();
  for (const auto& job : jobs) out.push_back(job_summary_json(job));
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_create_job(AppState state, web::Request request) {
  // The job reader takes the last of a repeated key, so the body does too.
  types::Json body = web::read_json_body(request, web::RepeatedKeys::LastWins);
  if (!state.job_creator) throw web::ApiError::service_unavailable("scheduler job upserter not wired");
  // Every body the creator accepts has a string id: the member "id" of the
  // object form, the first value of the array form.
  types::Json id(nullptr);
  // The id is copied before body is moved into create, because the 201 response echoes it:
  // {"id":"nightly",...} and ["nightly",...] both give "nightly", and any other shape gives null.
  if (body.is_object() && body.contains("id")) id = body["id"];
  if (body.is_array() && !body.empty()) id = body.front();
  // Creation returns nothing; the response reports only the id taken from the request.
  auto call = state.job_creator->create(std::move(body));
  co_await mapped_void<JobCreateError>(std::move(call));
  types::Json out = types::Json::object();
  out["id"] = std::move(id);
  co_return web::Response::json(201, out);
}

async::Task<web::Response> handle_fire_now(AppState state, web::Request request) {
  std::string id = web::path_param(request, "id");
  if (!state.jobs) throw web::ApiError::service_unavailable("scheduled jobs reader not wired");
  // id is copied because the copy is moved into fire_now while the original is echoed as
  // {"fired":id} with 202.
  std::string requested = id;
  auto call = state.jobs->fire_now(std::move(requested));
  co_await mapped_void<SchedulerAdminError>(std::move(call));
  types::Json out = types::Json::object();
  out["fired"] = id;
  co_return web::Response::json(202, out);
}

async::Task<web::Response> handle_list_tokens(AppState state, web::Request request) {
  std::optional<int64_t> limit = web::QueryParams(request.query).i64("limit");
  if (!state.webhook_tokens) throw web::ApiError::service_unavailable("webhook token admin not wired");
  auto call = state.webhook_tokens->list(effective_scheduler_list_limit(limit));
  std::vector<scheduler::WebhookTokenRecord> records = co_await mapped<WebhookTokenError>(std::move(call));
  types::Json out = types::Json::array();
  for (auto& record : records) {
    // A listing never shows more than the display prefix.
    record.token = scheduler::webhook_token_prefix(record.token);
    out.push_back(webhook_token_json(record));
  }
  co_return no_store(web::Response::json(200, out));
}

async::Task<web::Response> handle_create_token(AppState state, web::Request request) {
  types::Json body = web::read_json_body(request);
  std::string route_id = web::JsonBodyFields(body, "CreateTokenRequest").required_text("route_id");
  if (!state.webhook_tokens) throw web::ApiError::service_unavailable("webhook token admin not wired");
  // The route id is stored trimmed: "  ci  " creates a token for "ci", and an all-blank id gives
  // invalid_request.
  std::string trimmed(types::trim_unicode_white_space(route_id));
  if (trimmed.empty()) throw web::ApiError::invalid_request("route_id must not be empty");
  auto call = state.webhook_tokens->create(std::move(trimmed));
  scheduler::WebhookTokenRecord record = co_await mapped<WebhookTokenError>(std::move(call));
  co_return no_store(web::Response::json(201, webhook_token_json(record)));
}

async::Task<web::Response> handle_revoke_token(AppState state, web::Request request) {
  std::string selector = web::path_param(request, "token");
  if (!state.webhook_tokens) throw web::ApiError::service_unavailable("webhook token admin not wired");
  // An empty selector would match every record in resolve_token_selector, so it is rejected first.
  if (selector.empty()) throw web::ApiError::bad_request("token selector required");
  // The selector is resolved only among the first 1000 records the listing returns; a token beyond
  // them gives 404.
  auto listing = state.webhook_tokens->list(kTokenSelectorScanLimit);
  std::vector<scheduler::WebhookTokenRecord> records = co_await mapped<WebhookTokenError>(std::move(listing));
  // Resolution happens in this process, and revoke is then given the token field of the single
  // matching record.
  std::string prefix = resolve_token_selector(records, selector);
  auto call = state.webhook_tokens->revoke(std::move(prefix));
  co_await mapped_void<WebhookTokenError>(std::move(call));
  co_return web::Response::empty(204);
}

}  // namespace

// Shared by the job and token listings; clamping keeps a negative or huge limit inside 1..1000.
int64_t effective_scheduler_list_limit(std::optional<int64_t> limit) {
  return limit ? std::clamp(*limit, int64_t{1}, kSchedulerMaxListLimit) : kSchedulerDefaultListLimit;
}

types::Json job_summary_json(const scheduler::JobSummary& job) {
  types::Json out = types::Json::object();
  out["id"] = job.id;
  out["name"] = job.name;
  out["trigger_summary"] = job.trigger_summary;
  out["enabled"] = job.enabled;
  out["last_fire_at"] = optional_instant(job.last_fire_at);
  out["next_fire_at"] = optional_instant(job.next_fire_at);
  return out;
}

// Unlike the job summary, a missing last_used_at is left out of the object rather than written as
// null.
types::Json webhook_token_json(const scheduler::WebhookTokenRecord& record) {
  types::Json out = types::Json::object();
  out["token"] = record.token;
  out["route_id"] = record.route_id;
  out["created_at"] = api_timestamp(record.created_at);
  if (record.last_used_at) out["last_used_at"] = api_timestamp(*record.last_used_at);
  return out;
}

std::string resolve_token_selector(const std::vector<scheduler::WebhookTokenRecord>& records,
                                   std::string_view selector) {
  const scheduler::WebhookTokenRecord* match = nullptr;
  for (const auto& record : records) {
    // The comparison is byte-wise from the start, and a record shorter than the selector is
    // skipped; with records "abc1" and "abd2", selector "abc" resolves to "abc1" while "ab" hits
    // the second match and throws 409 at once.
    if (record.token.size() < selector.size() || record.token.compare(0, selector.size(), selector) != 0) continue;
    if (match) throw web::ApiError::conflict("token selector is ambiguous");
    match = &record;
  }
  if (!match) throw web::ApiError::not_found();
  return match->token;
}

// The firer's result is the number of deliveries; a WebhookFireError becomes a 500 whose text
// begins with "webhook push: ".
async::Task<web::Response> fire_webhook(asio::awaitable<uint64_t> call) {
  std::optional<std::string> failure;
  uint64_t delivered = 0;
  try {
    delivered = co_await std::move(call);
  } catch (const scheduler::WebhookFireError& e) {
    failure = "webhook push: " + e.display();
  }
  if (failure) throw web::ApiError::internal(std::move(*failure));
  // Zero deliveries means no job took the event, which is answered as 404 rather than 202
  // {"delivered":0}.
  if (delivered == 0) throw web::ApiError::not_found();
  types::Json out = types::Json::object();
  out["delivered"] = delivered;
  co_return web::Response::json(202, out);
}

// None of these routes calls self_guarded(), unlike the two public webhook routes.
void register_scheduler_routes(web::Router& router, const AppState& state) {
  router.route("/v1/admin/scheduler/webhooks/{route_id}",
               web::MethodRouter().post(web::with_state(state, &handle_admin_webhook)));
  router.route("/v1/admin/scheduler/jobs/compile",
               web::MethodRouter().post(web::with_state(state, &handle_compile_job)));
  router.route("/v1/admin/scheduler/jobs", web::MethodRouter()
                                               .get(web::with_state(state, &handle_list_jobs))
                                               .post(web::with_state(state, &handle_create_job)));
  router.route("/v1/admin/scheduler/jobs/{id}/fire-now",
               web::MethodRouter().post(web::with_state(state, &handle_fire_now)));
  router.route("/v1/admin/scheduler/tokens", web::MethodRouter()
                                                 .get(web::with_state(state, &handle_list_tokens))
                                                 .post(web::with_state(state, &handle_create_token)));
  router.route("/v1/admin/scheduler/tokens/{token}",
               web::MethodRouter().delete_(web::with_state(state, &handle_revoke_token)));
}

}  // namespace kestrune::api
