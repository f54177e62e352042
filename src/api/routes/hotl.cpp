// Human-on-the-loop routes: pending escalations, operator decisions and the
// budget policies. Thin handlers over the HOTL stores and the decision
// registry (src/hotl); they log nothing of their own.
#include "api/services/audit_util.h"
#include "web/error.h"
#include "web/extract.h"
#include "api/routes.h"
#include "hotl/decision_registry.h"
#include "hotl/policy_store.h"
#include "hotl/decision_request.h"
#include "storage/error.h"
#include "types/ids.h"
#include "types/time.h"

namespace kestrune::api {

namespace {

using hotl::HotlDecisionError;
using hotl::HotlStoreError;
using types::Json;

// The API form of an instant in a conflict text: "2026-01-02 03:04:05 UTC",
// with 3, 6 or 9 fraction digits after the seconds when it has any.
std::string conflict_time(const types::Timestamp& t) {
  // Position 10 is the 'T' between date and time in RFC 3339 text, so replacing it with a space
  // and dropping the trailing Z turns YYYY-MM-DDTHH:MM:SSZ into the form shown above.
  auto text = types::format_rfc3339(t, types::FractionDigits::Auto, types::UtcSuffix::Z);
  text[10] = ' ';
  text.pop_back();  // "Z"
  return text + " UTC";
}

// One pending escalation as JSON: both ids as UUID text, both instants through api_timestamp, and
// scope, tool and args passed as the view holds them.
Json pending_item(const storage::PendingEscalationView& v) {
  Json out = Json::object();
  out["escalation_id"] = types::uuid_to_string(v.escalation_id);
  out["session_id"] = types::uuid_to_string(v.session_id);
  out["scope"] = v.scope;
  out["tool"] = v.tool;
  out["args_redacted"] = v.args_redacted;
  out["expires_at"] = api_timestamp(v.expires_at);
  out["created_at"] = api_timestamp(v.created_at);
  return out;
}

// The body of the old client that still names the escalation "request_id".
web::Response legacy_rejection() {
  // The field-error body is built by hand and returned, not thrown, so its exact shape does not
  // pass through ApiError's rendering.
  Json out = Json::object();
  out["error"] = "field";
  out["field"] = "escalation_id";
  out["message"] =
      "request_id was renamed to escalation_id in v1.10.0; update your client to send the `escalation_id` field "
      "instead.";
  return web::Response::json(400, out);
}

// The policy store's failures as API errors.
[[noreturn]] void throw_store_error(const HotlStoreError& e) {
  // NotFound answers 404, InvalidArgument an invalid_request with the store's message, and Backend
  // an internal error prefixed "HOTL store: ".
  switch (e.kind()) {
    case HotlStoreError::Kind::NotFound: throw web::ApiError::not_found();
    case HotlStoreError::Kind::InvalidArgument: throw web::ApiError::invalid_request(e.message());
    case HotlStoreError::Kind::Backend: throw web::ApiError::internal("HOTL store: " + e.message());
  }
  // Reached only for a kind outside the three cases; it still throws, so the function never
  // returns.
  throw web::ApiError::internal(std::string("HOTL store: ") + e.what());
}

// The policy store's answer, its failures as API errors.
template <typename T>
async::Task<T> store_answer(asio::awaitable<T> op) {
  // Every policy-store call goes through here so all get the same mapping; exceptions other than
  // HotlStoreError pass through untouched.
  try {
    co_return co_await std::move(op);
  } catch (const HotlStoreError& e) {
    throw_store_error(e);
  }
}

// Numbers of a policy body; refusals are the JSON reader's (422).
int32_t json_i32(const Json& v) {
  // A JSON float such as 1.0 is refused as the wrong type even though its value is whole.
  if (!v.is_number_integer()) web::reject_json_shape(types::invalid_type_message(v, "i32"));
  // Unsigned and signed numbers are checked apart: unsigned 3000000000 exceeds INT32_MAX and is
  // refused, signed -5 is kept, and the value is read as int64_t only once its range holds.
  bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() <= uint64_t{INT32_MAX}
                                         : v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX;
  if (!in_range) web::reject_json_shape("invalid value: integer `" + types::to_json_text(v) + "`, expected i32");
  return static_cast<int32_t>(v.get<int64_t>());
}

double json_f64(const Json& v) {
  // Any JSON number is taken, integers included, and read as a double.
  if (!v.is_number()) web::reject_json_shape(types::invalid_type_message(v, "f64"));
  return v.get<double>();
}

// A policy body of POST and PUT, read before the store is asked.
hotl::CreateHotlPolicyRequest read_policy_body(const web::Request& request) {
  // scope and window_seconds are required; max_count and max_usd may be absent or null;
  // escalate_to is optional text; range and policy rules are left to the store.
  Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "CreateHotlPolicyRequest");
  hotl::CreateHotlPolicyRequest r;
  r.scope = fields.required_text("scope");
  const Json* window = fields.member("window_seconds");
  if (!window) web::reject_json_shape("missing field `window_seconds`");
  r.window_seconds = json_i32(*window);
  if (const Json* v = fields.member("max_count"); v && !v->is_null()) r.max_count = json_i32(*v);
  r.escalate_to = fields.optional_text("escalate_to");
  if (const Json* v = fields.member("max_usd"); v && !v->is_null()) r.max_usd = json_f64(*v);
  return r;
}

// Returns a shared_ptr copy, so the handler keeps the registry alive across its awaits; 503 when
// none is wired.
std::shared_ptr<hotl::DecisionRegistry> decision_registry(const AppState& state) {
  if (!state.decision_registry) throw web::ApiError::service_unavailable("HOTL decision registry not wired");
  return state.decision_registry;
}

std::shared_ptr<hotl::HotlPolicyStore> policy_store(const AppState& state) {
  if (!state.hotl_policies) throw web::ApiError::service_unavailable("HOTL policy store not wired");
  return state.hotl_policies;
}

// Lists the escalations still pending as of now; a storage failure answers 500 with its message,
// and each row is shaped by pending_item.
async::Task<web::Response> handle_hotl_pending(AppState state, web::Request) {
  std::vector<storage::PendingEscalationView> rows;
  try {
    rows = co_await decision_registry(state)->store()->list_pending_escalations(types::Timestamp::now());
  } catch (const storage::StorageError& e) {
    throw web::ApiError::internal(std::string("HOTL pending list: ") + e.what());
  }
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(pending_item(r));
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_hotl_decision(AppState state, web::Request request) {
  // The body is read as raw bytes, whatever content type it declares (or
  // none); a write from another site's page is refused by the origin check.
  if (request.body_too_large) (void)web::read_text_body(request);  // the frame's 413
  Json body;
  try {
    // A parse failure answers invalid_request with the parser's message instead of the frame's
    // JSON refusals.
    body = types::parse_json(request.body);
  } catch (const types::JsonError& e) {
    throw web::ApiError::invalid_request(std::string("invalid JSON body: ") + e.what());
  }
  // The legacy shape is tested before the full read so an old body gets the rename hint instead of
  // a generic field error.
  if (hotl::is_legacy_decision_body(body)) co_return legacy_rejection();
  hotl::CreateHotlDecisionRequest req;
  try {
    req = hotl::read_decision_request(body);
  } catch (const hotl::DecisionRequestError& e) {
    throw web::ApiError::invalid_request(std::string("invalid request body: ") + e.what());
  }
  // Checked only after the body is read and validated, so a malformed body is refused even without
  // a decision store.
  if (!state.hotl_decisions) throw web::ApiError::service_unavailable("HOTL decision store not wired");
  const std::string id_text = types::uuid_to_string(req.escalation_id);

  // The raise request is checked whole before anything is stored, so a
  // refusal never leaves a decision no request could complete.
  if (req.raise_policy) {
    const auto& rp = *req.raise_policy;
    // Example: a raise_policy with only window_seconds 60 is refused here; one with max_count 5
    // and window_seconds 0 is refused by the next check.
    if (!rp.max_count && !rp.max_usd) {
      throw web::ApiError::invalid_request("raise_policy: at least one of max_count or max_usd must be set");
    }
    if (rp.window_seconds <= 0) throw web::ApiError::invalid_request("raise_policy: window_seconds must be > 0");
    try {
      // Runs the store's own policy validation ahead of time; a refusal maps through
      // throw_store_error like any store failure.
      hotl::validate_hotl_policy(hotl::policy_request_of(rp));
    } catch (const HotlStoreError& e) {
      throw_store_error(e);
    }
  }

  auto registry = decision_registry(state);
  auto escalations = registry->store();
  // Missing answers 404 with a hint on where to find the id, Closed answers 409, and only Pending
  // goes on to record a decision.
  storage::PendingState status = co_await escalations->pending_status(req.escalation_id);
  switch (status.kind) {
    case storage::PendingState::Kind::Missing:
      throw web::ApiError::not_found_detail(
          "escalation " + id_text +
          " not found — it may have expired and been pruned, or the id was mistyped; check the escalation_id on "
          "the hotl_pending SSE event (the pending banner) and retry");
    case storage::PendingState::Kind::Closed:
      // A Closed state is read with its closing time, dereferenced from status.at and rendered by
      // conflict_time.
      throw web::ApiError::conflict("escalation " + id_text + " was already " + status.status + " at " +
                                    conflict_time(*status.at) + "; no further decision can be recorded");
    case storage::PendingState::Kind::Pending: break;
  }

  std::optional<hotl::HotlDecision> decision;
  try {
    // The status check and this write are separate steps; a decision that lands between them
    // surfaces as AlreadyDecided and answers 409.
    decision = co_await state.hotl_decisions->record_hotl_decision(req.escalation_id, req.verdict, req.decided_by,
                                                                   std::nullopt);
  } catch (const HotlDecisionError& e) {
    if (e.kind() == HotlDecisionError::Kind::AlreadyDecided) {
      throw web::ApiError::conflict("decision already recorded for escalation_id " + id_text);
    }
    // Any other decision-store failure answers 500 with the store's message.
    throw web::ApiError::internal("HOTL decision store: " + e.message());
  }

  std::optional<hotl::HotlPolicy> created;
  if (req.raise_policy) {
    // The policy store is required only when raise_policy is set, and this check comes after the
    // decision write above.
    if (!state.hotl_policies) {
      throw web::ApiError::service_unavailable("raise_policy requested but HOTL policy store is not wired");
    }
    auto op = state.hotl_policies->create_hotl_policy(hotl::policy_request_of(*req.raise_policy));
    created = co_await store_answer(std::move(op));
  }

  // The owner decides through this route; the operator's own name is a
  // detail of the entry.
  Json details = Json::object();
  details["verdict"] = std::string(hotl::to_string(req.verdict));
  details["raise_policy"] = req.raise_policy ? hotl::raise_policy_to_json(*req.raise_policy) : Json(nullptr);
  details["policy_created_id"] = created ? Json(types::uuid_to_string(created->id)) : Json(nullptr);
  details["decided_by"] = req.decided_by;
  // The audit entry is written after the decision and any new policy, and before resolve_decision
  // is called.
  co_await append_audit_best_effort(state.hotl_audit, "hotl.decision", "escalation:" + id_text, std::move(details));

  bool resumed = false;
  try {
    // The registry's answer is passed to the client as `resumed`; its storage failure answers 500.
    resumed = co_await registry->resolve_decision(req.escalation_id, req.verdict, req.decided_by);
  } catch (const storage::StorageError& e) {
    throw web::ApiError::internal(std::string("hotl decision registry storage: ") + e.what());
  }

  Json out = Json::object();
  out["id"] = types::uuid_to_string(decision->id);
  // The escalation id in the answer comes from the recorded decision's request_id field.
  out["escalation_id"] = types::uuid_to_string(decision->request_id);
  out["verdict"] = std::string(hotl::to_string(decision->verdict));
  out["recorded_at"] = api_timestamp(decision->recorded_at);
  out["resumed"] = resumed;
  // policy_created appears only when a policy was created for this decision.
  if (created) out["policy_created"] = hotl::hotl_policy_to_json(*created);
  co_return web::Response::json(201, out);
}

async::Task<web::Response> handle_list_hotl_policies(AppState state, web::Request request) {
  web::QueryParams query(request.query);
  // An absent scope query passes nullopt to the store; a present one passes its text unchanged.
  std::optional<std::string> scope = query.text("scope");
  auto op = policy_store(state)->list_hotl_policies(std::move(scope));
  auto policies = co_await store_answer(std::move(op));
  Json out = Json::array();
  for (const auto& p : policies) out.push_back(hotl::hotl_policy_to_json(p));
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_create_hotl_policy(AppState state, web::Request request) {
  // The body is read before the store check, so a malformed body is refused even when no policy
  // store is wired.
  auto body = read_policy_body(request);
  auto op = policy_store(state)->create_hotl_policy(std::move(body));
  auto created = co_await store_answer(std::move(op));
  co_return web::Response::json(201, hotl::hotl_policy_to_json(created));
}

async::Task<web::Response> handle_get_hotl_policy(AppState state, web::Request request) {
  auto id = web::uuid_path_param(request, "id");
  auto op = policy_store(state)->get_hotl_policy(id);
  auto policy = co_await store_answer(std::move(op));
  // The store answers an empty optional for an unknown id, which becomes 404.
  if (!policy) throw web::ApiError::not_found();
  co_return web::Response::json(200, hotl::hotl_policy_to_json(*policy));
}

// The fields given replace the stored ones; a null member counts as not
// given (the owner's client sends every key, null for the options left
// out). The store validates the result as a whole.
async::Task<web::Response> handle_patch_hotl_policy(AppState state, web::Request request) {
  auto id = web::uuid_path_param(request, "id");
  Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "UpdateHotlPolicyRequest");
  std::optional<std::string> scope = fields.optional_text("scope");
  std::optional<int32_t> window = fields.optional_i32("window_seconds");
  std::optional<int32_t> max_count = fields.optional_i32("max_count");
  std::optional<double> max_usd = fields.optional_f64("max_usd");
  std::optional<std::string> escalate_to = fields.optional_text("escalate_to");

  auto store = policy_store(state);
  auto get = store->get_hotl_policy(id);
  auto current = co_await store_answer(std::move(get));
  if (!current) throw web::ApiError::not_found();
  // Example: stored {scope "a", window 60, max_count 5} with body
  // {"window_seconds":120,"max_count":null} gives {scope "a", window 120, max_count 5}; since null
  // means not given, a stored option cannot be cleared through PATCH.
  hotl::CreateHotlPolicyRequest merged{scope.value_or(current->scope), window.value_or(current->window_seconds),
                                       max_count ? max_count : current->max_count,
                                       escalate_to ? escalate_to : current->escalate_to,
                                       max_usd ? max_usd : current->max_usd};
  auto update = store->update_hotl_policy(id, std::move(merged));
  auto replaced = co_await store_answer(std::move(update));
  co_return web::Response::json(200, hotl::hotl_policy_to_json(replaced));
}

async::Task<web::Response> handle_replace_hotl_policy(AppState state, web::Request request) {
  auto id = web::uuid_path_param(request, "id");
  // Unlike PATCH, this reads a full body: window_seconds is required and omitted optional fields
  // reach the store unset.
  auto body = read_policy_body(request);
  auto op = policy_store(state)->update_hotl_policy(id, std::move(body));
  auto replaced = co_await store_answer(std::move(op));
  co_return web::Response::json(200, hotl::hotl_policy_to_json(replaced));
}

async::Task<web::Response> handle_delete_hotl_policy(AppState state, web::Request request) {
  auto id = web::uuid_path_param(request, "id");
  auto op = policy_store(state)->delete_hotl_policy(id);
  // The store's answer is discarded; only its failure matters before the empty 204.
  co_await store_answer(std::move(op));
  co_return web::Response::empty(204);
}

}  // namespace

void register_hotl_routes(web::Router& router, const AppState& state) {
  // bind copies state into each handler's closure, so every request receives its own AppState
  // copy.
  auto bind = [&state](async::Task<web::Response> (*handler)(AppState, web::Request)) {
    return [state, handler](web::Request request) { return handler(state, std::move(request)); };
  };
  router.route("/v1/hotl/policies",
               web::MethodRouter().get(bind(handle_list_hotl_policies)).post(bind(handle_create_hotl_policy)));
  router.route("/v1/hotl/policies/{id}", web::MethodRouter()
                                             .get(bind(handle_get_hotl_policy))
                                             .put(bind(handle_replace_hotl_policy))
                                             .patch(bind(handle_patch_hotl_policy))
                                             .delete_(bind(handle_delete_hotl_policy)));
  router.route("/v1/hotl/decisions", web::MethodRouter().post(bind(handle_hotl_decision)));
  router.route("/v1/hotl/pending", web::MethodRouter().get(bind(handle_hotl_pending)));
}

}  // namespace kestrune::api
