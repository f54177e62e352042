// Personas and the persona attached to a session: thin handlers over
// AppState::personas, one store call each. The path and the body are read
// (and refused) before the store check; nothing here is audited.
#include "api/services/audit_util.h"
#include "web/error.h"
#include "web/extract.h"
#include "api/routes.h"
#include "api/routes/store_answer.h"
#include "api/routes/persona_common.h"

namespace kestrune::api {

namespace {

using personas::Persona;
using personas::PersonaError;
using personas::PersonaRepository;
using types::Json;

// Returns the shared repository or 503; each handler calls it after reading its path and body, so
// malformed input is refused before a missing store is reported.
std::shared_ptr<PersonaRepository> persona_store(const AppState& state) {
  if (!state.personas) throw web::ApiError::service_unavailable("personas repository not configured");
  return state.personas;
}

// Hands a store call to answer_store_call together with the persona mapping, so a PersonaError
// from the store is answered as the matching persona API error.
template <typename T>
async::Task<T> persona_answer(async::Task<T> op) {
  return answer_store_call<PersonaError>(std::move(op), persona_error_to_api_error);
}

// Absent text becomes JSON null rather than an omitted key, so every persona answer carries the
// same keys.
Json nullable_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json persona_json(const Persona& p) {
  Json out = Json::object();
  out["id"] = personas::uuid_text(p.id);
  out["name"] = p.name;
  out["system_prompt"] = p.system_prompt;
  out["default_model"] = nullable_json(p.default_model);
  // A missing allow-list is null, which is distinct from an empty array.
  out["tool_allowlist"] = p.tool_allowlist ? Json(*p.tool_allowlist) : Json(nullptr);
  out["escalation_tier"] = nullable_json(p.escalation_tier);
  out["created_at"] = api_timestamp(p.created_at);
  out["archived"] = p.archived;
  return out;
}

personas::CreatePersonaRequest read_create_persona_body(const web::Request& request) {
  Json body = web::read_json_body(request);
  web::JsonBodyFields f(body, "CreatePersonaRequest");
  personas::CreatePersonaRequest r;
  r.name = f.required_text("name");
  // A missing system prompt is stored as empty text, while the other optional members stay absent.
  r.system_prompt = f.text_if_present("system_prompt").value_or("");
  r.default_model = f.optional_text("default_model");
  r.tool_allowlist = f.optional_strings("tool_allowlist");
  r.escalation_tier = f.optional_text("escalation_tier");
  return r;
}

// Null keeps a member, except the allow-list, where it clears the list.
personas::UpdatePersonaRequest read_update_persona_body(const web::Request& request) {
  Json body = web::read_json_body(request);
  web::JsonBodyFields f(body, "UpdatePersonaRequest");
  personas::UpdatePersonaRequest r;
  r.name = f.optional_text("name");
  r.system_prompt = f.optional_text("system_prompt");
  r.default_model = f.optional_text("default_model");
  // Three cases: key absent leaves allowlist at its default and the list untouched, null sets
  // Clear, and an array sets Replace with the new list.
  if (const Json* allowlist = f.member("tool_allowlist")) {
    if (allowlist->is_null()) {
      r.allowlist = personas::UpdatePersonaRequest::Allowlist::Clear;
    } else {
      r.allowlist = personas::UpdatePersonaRequest::Allowlist::Replace;
      // The member is present and not null on this branch, which the dereference relies on.
      r.tool_allowlist = *f.optional_strings("tool_allowlist");
    }
  }
  r.escalation_tier = f.optional_text("escalation_tier");
  return r;
}

async::Task<web::Response> handle_list_personas(AppState state, web::Request) {
  auto store = persona_store(state);
  auto list = co_await persona_answer(store->list());
  Json out = Json::array();
  for (const auto& p : list) out.push_back(persona_json(p));
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_create_persona(AppState state, web::Request request) {
  auto body = read_create_persona_body(request);
  auto store = persona_store(state);
  // A duplicate name comes back as 409 through the persona mapping; on success the answer is 201
  // with the stored persona.
  Persona p = co_await persona_answer(store->create(std::move(body)));
  co_return web::Response::json(201, persona_json(p));
}

async::Task<web::Response> handle_get_persona(AppState state, web::Request request) {
  // uuid_path_param refuses an id that is not a UUID before the store is consulted.
  auto id = web::uuid_path_param(request, "id");
  auto store = persona_store(state);
  Persona p = co_await persona_answer(store->get(id));
  co_return web::Response::json(200, persona_json(p));
}

async::Task<web::Response> handle_update_persona(AppState state, web::Request request) {
  auto id = web::uuid_path_param(request, "id");
  auto patch = read_update_persona_body(request);
  auto store = persona_store(state);
  Persona p = co_await persona_answer(store->update(id, std::move(patch)));
  co_return web::Response::json(200, persona_json(p));
}

async::Task<web::Response> handle_archive_persona(AppState state, web::Request request) {
  auto id = web::uuid_path_param(request, "id");
  auto store = persona_store(state);
  // Archiving answers 204 with no body; a store NotFound maps to 404.
  co_await persona_answer(store->archive(id));
  co_return web::Response::empty(204);
}

async::Task<web::Response> handle_get_session_persona(AppState state, web::Request request) {
  // The session id is taken as plain path text and is not parsed as a UUID, unlike persona ids.
  std::string session_id = web::path_param(request, "id");
  auto store = persona_store(state);
  auto p = co_await persona_answer(store->persona_for_session(std::move(session_id)));
  // A session with no attached persona answers 204 with no body rather than 404.
  if (!p) co_return web::Response::empty(204);
  co_return web::Response::json(200, persona_json(*p));
}

async::Task<web::Response> handle_attach_session_persona(AppState state, web::Request request) {
  std::string session_id = web::path_param(request, "id");
  Json body = web::read_json_body(request);
  // The persona id must be UUID text, and a bad one is refused with 422 before the store check;
  // attaching an archived persona maps to 422 through the store error.
  personas::Uuid persona_id = body_uuid(web::JsonBodyFields(body, "AttachBody").required_text("persona_id"));
  auto store = persona_store(state);
  auto row = co_await persona_answer(store->attach_to_session(std::move(session_id), persona_id));
  Json out = Json::object();
  out["session_id"] = row.session_id;
  out["persona_id"] = personas::uuid_text(row.persona_id);
  out["attached_at"] = api_timestamp(row.attached_at);
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_detach_session_persona(AppState state, web::Request request) {
  std::string session_id = web::path_param(request, "id");
  auto store = persona_store(state);
  co_await persona_answer(store->detach_from_session(std::move(session_id)));
  co_return web::Response::empty(204);
}

}  // namespace

// The persona mapping with its noun fixed, so messages read "duplicate persona name: ..." and
// "persona is archived and cannot be attached".
web::ApiError persona_error_to_api_error(const personas::PersonaError& e) {
  return persona_store_error_to_api_error(e, "persona");
}

// Three paths: the collection, one persona (where DELETE archives it), and the single persona slot
// of a session.
void register_persona_routes(web::Router& router, const AppState& state) {
  router.route("/v1/personas", web::MethodRouter()
                                   .get(web::with_state(state, &handle_list_personas))
                                   .post(web::with_state(state, &handle_create_persona)));
  router.route("/v1/personas/{id}", web::MethodRouter()
                                        .get(web::with_state(state, &handle_get_persona))
                                        .patch(web::with_state(state, &handle_update_persona))
                                        .delete_(web::with_state(state, &handle_archive_persona)));
  router.route("/v1/sessions/{id}/persona", web::MethodRouter()
                                                .get(web::with_state(state, &handle_get_session_persona))
                                                .put(web::with_state(state, &handle_attach_session_persona))
                                                .delete_(web::with_state(state, &handle_detach_session_persona)));
}

}  // namespace kestrune::api
