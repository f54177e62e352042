// Recurring agent loops: create, list, read, cancel, resume. Thin handlers
// over the loop engine (api/services/loops.h).
#include "api/services/loops.h"

#include <limits>

#include "api/routes.h"
#include "hotl/decision_request.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

using types::Json;

// An unsigned integer member no larger than `max`: absent or null is
// nothing; 1.0, negatives and anything above `max` are of the wrong type.
std::optional<uint64_t> loop_unsigned_member(const web::JsonBodyFields& fields, std::string_view key, uint64_t max,
                                             std::string_view type_name) {
  // An absent member and a JSON null both give nullopt, leaving the request's field unset.
  const Json* v = fields.member(key);
  if (!v || v->is_null()) return std::nullopt;
  // A float such as 1.0 is refused as the wrong type even when its value is whole.
  if (!v->is_number_integer()) web::reject_json_shape(types::invalid_type_message(*v, type_name));
  // A negative integer such as -1 is refused as "invalid value: integer `-1`, expected u32".
  if (!v->is_number_unsigned()) {
    web::reject_json_shape("invalid value: integer `" + types::to_json_text(*v) + "`, expected " +
                           std::string(type_name));
  }
  uint64_t n = v->get<uint64_t>();
  // For u32, 4294967296 is refused here; for u64 the limit is the full range, so only negative and
  // non-integer values fail.
  if (n > max)
    web::reject_json_shape("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(type_name));
  return n;
}

std::optional<uint32_t> loop_u32_member(const web::JsonBodyFields& fields, std::string_view key) {
  // The bound is the u32 maximum, so the cast below cannot truncate.
  auto v = loop_unsigned_member(fields, key, std::numeric_limits<uint32_t>::max(), "u32");
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

CreateLoopRequest read_create_loop_body(const web::Request& request) {
  Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "CreateLoopRequest");
  CreateLoopRequest r;
  // session_id and prompt are required text; every other member is optional, with a null treated
  // as absent.
  r.session_id = fields.required_text("session_id");
  r.prompt = fields.required_text("prompt");
  r.interval_secs = loop_u32_member(fields, "interval_secs");
  r.max_ticks = loop_u32_member(fields, "max_ticks");
  r.ttl_secs = loop_u32_member(fields, "ttl_secs");
  // A present dynamic_pacing must be a boolean, so a null is refused here; when absent the
  // request's default stays.
  if (const Json* v = fields.member("dynamic_pacing")) {
    if (!v->is_boolean()) web::reject_json_shape(types::invalid_type_message(*v, "a boolean"));
    r.dynamic_pacing = v->get<bool>();
  }
  r.min_interval_secs = loop_u32_member(fields, "min_interval_secs");
  r.max_interval_secs = loop_u32_member(fields, "max_interval_secs");
  r.max_total_tokens = loop_unsigned_member(fields, "max_total_tokens", std::numeric_limits<uint64_t>::max(), "u64");
  return r;
}

std::shared_ptr<LoopController> loop_controller_of(const AppState& state) {
  if (!state.loops) throw web::ApiError::service_unavailable("loops are not wired on this server");
  return state.loops;
}

storage::Uuid loop_path_id(const web::Request& request) {
  std::string text = web::path_param(request, "id");
  std::string why;
  // Any parse failure answers 400 naming the text; the parser's reason is not part of the message.
  auto id = hotl::parse_uuid_text(text, why);
  if (!id) throw web::ApiError::bad_request("malformed loop id: " + text);
  return *id;
}

Json loops_json_array(const std::vector<storage::LoopRecord>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(loop_to_json(r));
  return out;
}

async::Task<web::Response> handle_list_loops(AppState state, web::Request) {
  auto loops = loop_controller_of(state);
  // The controller's rows go out as a JSON array of loop objects in the order list returns them.
  co_return web::Response::json(200, loops_json_array(co_await loops->list()));
}

async::Task<web::Response> handle_create_loop(AppState state, web::Request request) {
  // The authenticated owner, possibly empty, is copied out before the body is read and passed to
  // create_loop as it is.
  std::optional<std::string> owner = request.authenticated_owner;
  CreateLoopRequest body = read_create_loop_body(request);
  auto loops = loop_controller_of(state);
  auto created = co_await loops->create_loop(std::move(body), std::move(owner));
  co_return web::Response::json(201, loop_to_json(created));
}

async::Task<web::Response> handle_get_loop(AppState state, web::Request request) {
  (void)web::path_param(request, "id");
  auto loops = loop_controller_of(state);
  auto row = co_await loops->get(loop_path_id(request));
  co_return web::Response::json(200, loop_to_json(row));
}

// Cancel and resume: the owner's name (else "owner") is the actor.
async::Task<web::Response> loop_operator_action(AppState state, web::Request request, bool cancel) {
  // An unauthenticated request acts under the name "owner".
  std::string actor = request.authenticated_owner.value_or("owner");
  (void)web::path_param(request, "id");
  auto loops = loop_controller_of(state);
  const storage::Uuid id = loop_path_id(request);
  storage::LoopRecord row;
  if (cancel) {
    row = co_await loops->cancel(id, std::move(actor));
  } else {
    row = co_await loops->resume(id, std::move(actor));
  }
  co_return web::Response::json(200, loop_to_json(row));
}

async::Task<web::Response> handle_cancel_loop(AppState state, web::Request request) {
  // Forwards the task without a coroutine frame of its own; cancel is true here.
  return loop_operator_action(std::move(state), std::move(request), true);
}

async::Task<web::Response> handle_resume_loop(AppState state, web::Request request) {
  return loop_operator_action(std::move(state), std::move(request), false);
}

}  // namespace

void register_loop_routes(web::Router& router, const AppState& state) {
  router.route("/v1/loops", web::MethodRouter()
                                .get(web::with_state(state, handle_list_loops))
                                .post(web::with_state(state, handle_create_loop)));
  router.route("/v1/loops/{id}", web::MethodRouter()
                                     .get(web::with_state(state, handle_get_loop))
                                     .delete_(web::with_state(state, handle_cancel_loop)));
  router.route("/v1/loops/{id}/resume", web::MethodRouter().post(web::with_state(state, handle_resume_loop)));
}

}  // namespace kestrune::api
