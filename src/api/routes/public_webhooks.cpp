// The webhooks that check a token header of their own instead of the
// owner's credentials.
//
// POST /v1/scheduler/webhooks/{route_id}: the JSON body first (415 before
// anything else), then the verifier and the firer (503 each when the
// scheduler is off), then the "X-Kestrune-Token" header: taken only when
// every byte is visible ASCII or a tab, trimmed of blanks and tabs; missing
// or empty answers 401 invalid_request, a token not issued for this route
// 401 invalid_token. A positive verification fires the route (202
// {"delivered":n}, 404 when no job is registered). The token is never
// logged or echoed.
//
// POST /v1/incidents/ingest/{source}: the JSON body first, then the
// incident store and the verifier (503 each), the same token header checked
// against the route id "incidents", then the source's normaliser: unknown
// source 404, a body that does not fit 400, an ignored delivery 200
// {"ignored":true,"action":...}; an accepted alert is stored like a manual
// one (201 new, 200 duplicate).
#include <variant>

#include "api/routes.h"
#include "api/routes/incidents.h"
#include "api/routes/scheduler.h"
#include "incidents/normalize.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

constexpr std::string_view kTokenHeader = "X-Kestrune-Token";
constexpr std::string_view kWebhookRealm = "webhook";

// The header's value when every byte is visible ASCII or a tab, trimmed of
// blanks and tabs; nothing otherwise.
std::optional<std::string> webhook_token(const web::Request& request) {
  auto value = request.headers.get(kTokenHeader);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

web::ApiError webhook_challenge(web::BearerErrorCode code, std::string description) {
  return web::ApiError::unauthorized(web::BearerChallenge{std::string(kWebhookRealm), code, std::move(description)});
}

// The token check both webhooks share, after their own 503 checks: the
// header (401 invalid_request when missing or empty), then the verifier for
// `route_id` (500 when it fails, 401 invalid_token with `invalid_text` when
// the token is not issued for the route).
async::Task<void> require_webhook_token(const AppState& state, const web::Request& request, std::string route_id,
                                        std::string invalid_text) {
  std::optional<std::string> token = webhook_token(request);
  if (!token || token->empty()) {
    throw webhook_challenge(web::BearerErrorCode::InvalidRequest, "X-Kestrune-Token header missing or empty");
  }
  std::optional<std::string> failure;
  bool valid = false;
  try {
    valid = co_await state.webhook_token_verifier->verify(std::move(*token), std::move(route_id));
  } catch (const scheduler::WebhookTokenError& e) {
    failure = "token validate: " + e.display();
  }
  if (failure) throw web::ApiError::internal(std::move(*failure));
  if (!valid) throw webhook_challenge(web::BearerErrorCode::InvalidToken, std::move(invalid_text));
}

async::Task<web::Response> handle_scheduler_webhook(AppState state, web::Request request) {
  std::string route_id = web::path_param(request, "route_id");
  // A third party's payload, any JSON value: a repeated key keeps its last value.
  types::Json body = web::read_json_body(request, web::RepeatedKeys::LastWins);
  if (!state.webhook_token_verifier) {
    throw web::ApiError::service_unavailable("scheduler webhook token validator not wired");
  }
  if (!state.webhook_firer) throw web::ApiError::service_unavailable("scheduler webhook pusher not wired");
  std::string route = route_id;
  std::string invalid = "invalid webhook token for this route";
  co_await require_webhook_token(state, request, std::move(route), std::move(invalid));

  auto call = state.webhook_firer->fire(std::move(route_id), std::move(body));
  co_return co_await fire_webhook(std::move(call));
}

async::Task<web::Response> handle_incident_ingest(AppState state, web::Request request) {
  std::string source = web::path_param(request, "source");
  types::Json body = web::read_json_body(request);
  if (!state.incidents) throw web::ApiError::service_unavailable("incident store not configured");
  if (!state.webhook_token_verifier) {
    throw web::ApiError::service_unavailable("incident webhook token validator not wired");
  }
  std::string route(incidents::INCIDENT_INGEST_ROUTE_ID);
  std::string invalid = "invalid webhook token for incident ingest";
  co_await require_webhook_token(state, request, std::move(route), std::move(invalid));

  auto outcome = incidents::normalize_alert(source, body);
  if (std::holds_alternative<incidents::UnknownSource>(outcome)) {
    throw web::ApiError::not_found_detail("unknown source: " + source);
  }
  if (auto* invalid = std::get_if<incidents::Invalid>(&outcome)) throw web::ApiError::bad_request(invalid->message);
  if (auto* ignored = std::get_if<incidents::Ignored>(&outcome)) {
    types::Json out = types::Json::object();
    out["ignored"] = true;
    out["action"] = ignored->action;
    co_return web::Response::json(200, out);
  }
  incidents::NewIncident alert = std::get<incidents::Accepted>(outcome).incident;
  co_return co_await open_incident(std::move(state), std::move(alert), std::move(body));
}

}  // namespace

void register_public_webhook_routes(web::Router& router, const AppState& state) {
  router.route("/v1/scheduler/webhooks/{route_id}",
               web::MethodRouter().post(web::with_state(state, &handle_scheduler_webhook)).self_guarded());
  router.route("/v1/incidents/ingest/{source}",
               web::MethodRouter().post(web::with_state(state, &handle_incident_ingest)).self_guarded());
}

}  // namespace kestrune::api
