/*
 * Session and message HTTP handlers over the stores in AppState: creating, listing, reading and
 * updating sessions, paging and deleting messages, and starting, watching and cancelling turns.
 * Each handler reads its path, query and body first, then calls the session or message store, and
 * maps storage and turn errors to API errors. Sending a message starts a turn through start_turn
 * and answers with a server-sent event stream of that turn's events. Turn status and cancellation
 * go through the shared in-flight turn registry, keyed by session id.
 */
#include "api/routes/sessions.h"

#include <algorithm>

#include "api/error_mapping.h"
#include "api/routes.h"
#include "api/services/audit_util.h"
#include "api/services/session_view.h"
#include "api/services/turn.h"
#include "api/services/turn_stream.h"
#include "async/executor.h"
#include "storage/error.h"
#include "types/content_block.h"
#include "types/ids.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 1000;

// Absent limit gives 100; otherwise clamped, so limit=0 or -3 becomes 1 and limit=5000 becomes
// 1000.
int64_t effective_limit(std::optional<int64_t> limit) {
  return limit ? std::clamp(*limit, int64_t{1}, kMaxLimit) : kDefaultLimit;
}

// Absent or negative offsets become 0, so offset=-5 reads from the start.
int64_t effective_offset(std::optional<int64_t> offset) { return std::max<int64_t>(offset.value_or(0), 0); }

web::Response session_response(uint16_t status, storage::SessionRecord record) {
  return web::Response::json(status, to_json(session_view_from_record(std::move(record))));
}

}  // namespace

// Builds the message object as text rather than through types::Json; the encoded content blocks
// are appended as they are, between the other keys, so encode_content_blocks must yield a complete
// JSON value.
std::string message_json_text(const storage::MessageRecord& message) {
  std::string out = "{\"id\":";
  types::write_json_string(out, message.id);
  out += ",\"session_id\":";
  types::write_json_string(out, message.session_id);
  out += ",\"role\":";
  types::write_json_string(out, types::to_string(message.role));
  out += ",\"content\":";
  out += types::encode_content_blocks(message.content);
  out += ",\"created_at\":";
  types::write_json_string(out, api_timestamp(message.created_at));
  out += '}';
  return out;
}

async::Task<web::Response> handle_create_session(AppState state, web::Request request) {
  types::Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "CreateSessionRequest");
  std::string body_user = fields.text_if_present("user_id").value_or("");
  std::string model = fields.text_if_present("model").value_or("");
  std::optional<std::string> working_dir = fields.optional_text("working_dir");
  std::optional<std::string> title = fields.optional_text("title");

  // An authenticated owner always overrides the body's user_id; the body value is used only when
  // there is no owner, and an empty result from both gives 400.
  std::string user = request.authenticated_owner ? *request.authenticated_owner : std::move(body_user);
  if (user.empty()) throw web::ApiError::bad_request("user_id is required");
  // One timestamp serves as both created_at and updated_at, so a new session shows them equal.
  const auto now = types::Timestamp::now();
  storage::SessionRecord record;
  record.id = types::new_session_id();
  record.user_id = std::move(user);
  record.title = std::move(title);
  record.model = std::move(model);
  record.status = storage::SessionStatus::Active;
  record.created_at = now;
  record.updated_at = now;
  record.working_dir = std::move(working_dir);
  // The record is inserted before the response is built; the response is rendered from the same
  // record, not re-read from storage.
  co_await state.sessions->insert_session(record);
  co_return session_response(201, std::move(record));
}

async::Task<web::Response> handle_list_sessions(AppState state, web::Request request) {
  web::QueryParams query(request.query);
  std::optional<std::string> query_user = query.text("user_id");
  std::optional<int64_t> offset = query.i64("offset");
  std::optional<int64_t> limit = query.i64("limit");

  // Here the query's user_id takes precedence over the authenticated owner; the owner is used only
  // when the query has none.
  std::optional<std::string> user = query_user ? query_user : request.authenticated_owner;
  if (!user) throw web::ApiError::bad_request("user_id is required");
  auto records = co_await state.sessions->list_sessions(*user, effective_limit(limit), effective_offset(offset));
  types::Json out = types::Json::array();
  for (auto& r : records) out.push_back(to_json(session_view_from_record(std::move(r))));
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_get_session(AppState state, web::Request request) {
  std::string id = web::path_param(request, "id");
  auto session = co_await state.sessions->get_session(id);
  if (!session) throw web::ApiError::not_found();
  co_return session_response(200, std::move(*session));
}

async::Task<web::Response> handle_update_session(AppState state, web::Request request) {
  std::string id = web::path_param(request, "id");
  types::Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "UpdateSessionRequest");
  std::optional<std::string> title = fields.optional_text("title");
  std::optional<std::string> working_dir = fields.optional_text("working_dir");

  // The first lookup turns a missing session into 404 before any update; an update that still
  // reports NotFound is also mapped to 404, and other storage errors propagate unchanged.
  if (!co_await state.sessions->get_session(id)) throw web::ApiError::not_found();
  try {
    co_await state.sessions->update_session(id, std::move(title), std::move(working_dir));
  } catch (const storage::StorageError& e) {
    if (e.kind() == storage::StorageError::Kind::NotFound) throw web::ApiError::not_found();
    throw;
  }
  // The session is re-read after the update so the response shows what storage now holds rather
  // than the request's fields.
  auto updated = co_await state.sessions->get_session(id);
  if (!updated) throw web::ApiError::not_found();
  co_return session_response(200, std::move(*updated));
}

async::Task<web::Response> handle_list_messages(AppState state, web::Request request) {
  std::string id = web::path_param(request, "id");
  web::QueryParams query(request.query);
  std::optional<int64_t> limit = query.i64("limit");
  std::optional<int64_t> offset = query.i64("offset");

  // Checking the session first makes an unknown session 404 instead of an empty page.
  if (!co_await state.sessions->get_session(id)) throw web::ApiError::not_found();
  auto page = co_await state.messages->list_messages(id, effective_limit(limit), effective_offset(offset));
  std::string out = "[";
  for (const auto& m : page) {
    // out starts as "[", so a size above 1 means an element is already written and a comma is
    // needed; an empty page yields "[]".
    if (out.size() > 1) out += ',';
    out += message_json_text(m);
  }
  out += ']';
  co_return web::Response::text(200, std::move(out), "application/json");
}

namespace {

// Each turn-start failure kind maps to its own status; only Storage falls out of the switch and
// goes through the shared storage error mapping.
web::ApiError api_error_of(const TurnStartError& e) {
  using Kind = TurnStartError::Kind;
  switch (e.kind()) {
    case Kind::EmptyContent:
      return web::ApiError::bad_request("content must be non-empty");
    case Kind::SessionNotFound:
      return web::ApiError::not_found();
    case Kind::SessionNotActive:
      return web::ApiError::conflict("session is not active");
    case Kind::TurnInFlight:
      return web::ApiError::conflict("a turn is already in flight for this session");
    case Kind::HotlDenied:
      return web::ApiError::service_unavailable("LLM call denied by HOTL policy: " + e.reason());
    case Kind::HotlUnavailable:
      return web::ApiError::service_unavailable("LLM call denied: HOTL enforcer unavailable");
    case Kind::Storage:
      break;
  }
  return storage_error_to_api_error(e.storage_error());
}

}  // namespace

async::Task<web::Response> handle_send_message(AppState state, web::Request request) {
  std::string id = web::path_param(request, "id");
  types::Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "SendMessageRequest");
  std::optional<std::string> model = fields.optional_text("model");
  std::optional<std::string> mode_text = fields.optional_text("mode");
  std::string content = fields.required_text("content");
  // Execute is the default when mode is absent; an unrecognised mode is rejected as a body shape
  // error before the turn starts.
  TurnMode mode = TurnMode::Execute;
  if (mode_text) {
    auto parsed = parse_turn_mode(*mode_text);
    if (!parsed) web::reject_json_shape("unknown variant `" + *mode_text + "`, expected `execute` or `consult`");
    mode = *parsed;
  }

  std::optional<TurnStarted> started;
  try {
    // TurnStartError is converted inside the catch; any other exception from start_turn propagates
    // unchanged.
    started.emplace(co_await start_turn(state, id, std::move(content), std::move(model), mode, std::nullopt));
  } catch (const TurnStartError& e) {
    throw api_error_of(e);
  }
  web::Response response;
  response.headers.add("content-type", "text/event-stream");
  response.headers.add("cache-control", "no-cache");
  // The stream is driven on the runtime executor taken from the current coroutine's executor, not
  // on the request's own flow.
  auto ex = async::runtime_executor(co_await asio::this_coro::executor);
  // The stream's last event waits for the turn task's report: a client that
  // has read `done` finds the reply stored and may send its next message.
  response.stream.emplace(turn_event_stream(ex, std::move(started->events), std::move(started->finalize)));
  co_return response;
}

async::Task<web::Response> handle_delete_message(AppState state, web::Request request) {
  std::string session_id = web::path_param(request, "session_id");
  std::string message_id = web::path_param(request, "message_id");
  // Both ids are passed to the store, which reports a missing pair as NotFound; that becomes 404
  // and other storage errors propagate.
  try {
    co_await state.messages->delete_message(std::move(session_id), std::move(message_id));
  } catch (const storage::StorageError& e) {
    if (e.kind() == storage::StorageError::Kind::NotFound) throw web::ApiError::not_found();
    throw;
  }
  co_return web::Response::empty(204);
}

async::Task<web::Response> handle_turn_status(AppState state, web::Request request) {
  std::string id = web::path_param(request, "id");
  auto session = co_await state.sessions->get_session(id);
  // The registry is consulted only after the session is found, so an unknown id gives 404 rather
  // than in_flight false.
  if (!session) throw web::ApiError::not_found();
  types::Json body = types::Json::object();
  body["in_flight"] = state.in_flight_turns->is_in_flight(id);
  co_return web::Response::json(200, body);
}

async::Task<web::Response> handle_cancel_turn(AppState state, web::Request request) {
  std::string id = web::path_param(request, "id");
  types::Json body = types::Json::object();
  // No session lookup is done: the id goes straight to the in-flight registry, and its result is
  // reported as cancelled.
  body["cancelled"] = state.in_flight_turns->cancel(id);
  co_return web::Response::json(200, body);
}

void register_session_routes(web::Router& router, const AppState& state) {
  router.route("/v1/sessions", web::MethodRouter()
                                   .get(web::with_state(state, &handle_list_sessions))
                                   .post(web::with_state(state, &handle_create_session)));
  router.route("/v1/sessions/{id}", web::MethodRouter()
                                        .get(web::with_state(state, &handle_get_session))
                                        .patch(web::with_state(state, &handle_update_session)));
  router.route("/v1/sessions/{id}/messages", web::MethodRouter()
                                                 .get(web::with_state(state, &handle_list_messages))
                                                 .post(web::with_state(state, &handle_send_message))
                                                 .cancel_on_departure());
  router.route("/v1/sessions/{session_id}/messages/{message_id}",
               web::MethodRouter().delete_(web::with_state(state, &handle_delete_message)));
  router.route("/v1/sessions/{id}/cancel", web::MethodRouter().post(web::with_state(state, &handle_cancel_turn)));
  router.route("/v1/sessions/{id}/status", web::MethodRouter().get(web::with_state(state, &handle_turn_status)));
}

}  // namespace kestrune::api
