// Expert teams and the team attached to a session, over AppState::teams
// (and AppState::personas for the member check and the lead's attachment).
// The path and the body are read (and refused) before the store checks.
// Every change that succeeds leaves a best-effort audit entry.
#include <unordered_set>

#include "api/services/audit_util.h"
#include "web/error.h"
#include "web/extract.h"
#include "api/routes.h"
#include "api/routes/store_answer.h"
#include "api/routes/persona_common.h"

namespace kestrune::api {

namespace {

using personas::PersonaError;
using personas::PersonaRepository;
using personas::Team;
using personas::TeamRepository;
using personas::Uuid;
using types::Json;

// A missing team store and a missing persona store share this 503 text, so a client cannot tell
// which of the two is absent.
constexpr std::string_view kTeamsMissing = "teams repository not configured";

std::shared_ptr<TeamRepository> team_store(const AppState& state) {
  if (!state.teams) throw web::ApiError::service_unavailable(std::string(kTeamsMissing));
  return state.teams;
}

// The persona store of the routes that need both; the same 503 text.
std::shared_ptr<PersonaRepository> team_persona_store(const AppState& state) {
  if (!state.personas) throw web::ApiError::service_unavailable(std::string(kTeamsMissing));
  return state.personas;
}

// Maps PersonaError through team_error_to_api_error, which is the persona mapping labelled "team".
// Other exceptions pass through.
template <typename T>
async::Task<T> team_answer(async::Task<T> op) {
  return answer_store_call<PersonaError>(std::move(op), team_error_to_api_error);
}

// UUIDs are rendered as text, a missing glossary becomes null, and the archived flag is always
// included. Every team answer in this file uses this shape.
Json team_json(const Team& t) {
  Json members = Json::array();
  for (const auto& id : t.member_persona_ids) members.push_back(personas::uuid_text(id));
  Json out = Json::object();
  out["id"] = personas::uuid_text(t.id);
  out["name"] = t.name;
  out["description"] = t.description;
  out["lead_persona_id"] = personas::uuid_text(t.lead_persona_id);
  out["member_persona_ids"] = std::move(members);
  out["recommended_pack_slugs"] = t.recommended_pack_slugs;
  out["glossary_md"] = t.glossary_md ? Json(*t.glossary_md) : Json(nullptr);
  out["created_at"] = api_timestamp(t.created_at);
  out["archived"] = t.archived;
  return out;
}

// name and lead_persona_id are required, a missing description becomes an empty string, and
// glossary_md stays optional. Members are read through body_strings with the flag set true and
// slugs with it false.
personas::CreateTeamRequest read_create_team_body(const web::Request& request) {
  Json body = web::read_json_body(request);
  web::JsonBodyFields f(body, "CreateTeamRequest");
  personas::CreateTeamRequest r;
  r.name = f.required_text("name");
  r.description = f.text_if_present("description").value_or("");
  r.lead_persona_id = body_uuid(f.required_text("lead_persona_id"));
  r.member_persona_ids = body_uuids(body_strings(f, "member_persona_ids", true));
  r.recommended_pack_slugs = body_strings(f, "recommended_pack_slugs", false);
  r.glossary_md = f.optional_text("glossary_md");
  return r;
}

// Absent and null both keep a member.
personas::UpdateTeamRequest read_update_team_body(const web::Request& request) {
  Json body = web::read_json_body(request);
  web::JsonBodyFields f(body, "UpdateTeamRequest");
  personas::UpdateTeamRequest r;
  r.name = f.optional_text("name");
  r.description = f.optional_text("description");
  // The lead is replaced only when given as text. The new lead is not checked against the persona
  // store here.
  if (auto lead = f.optional_text("lead_persona_id")) r.lead_persona_id = body_uuid(*lead);
  if (auto members = f.optional_strings("member_persona_ids")) r.member_persona_ids = body_uuids(*members);
  r.recommended_pack_slugs = f.optional_strings("recommended_pack_slugs");
  r.glossary_md = f.optional_text("glossary_md");
  return r;
}

// Every member must be an active persona; the first that is not is named.
async::Task<void> check_member_personas(std::shared_ptr<PersonaRepository> store, std::vector<Uuid> members) {
  // Any persona that the store's list returns counts as valid, and the same id may appear in
  // members more than once. An empty member list passes but still costs one list call.
  auto active = co_await team_answer(store->list());
  std::unordered_set<Uuid, personas::UuidHash> ids;
  for (const auto& p : active) ids.insert(p.id);
  for (const auto& id : members) {
    if (!ids.contains(id)) {
      throw web::ApiError::bad_request("member persona " + personas::uuid_text(id) + " does not exist or is archived");
    }
  }
}

// The resource is "team:" followed by the UUID text. The entry goes through
// append_audit_best_effort with AppState's audit member.
async::Task<void> audit_team(const AppState& state, std::string action, const Uuid& team_id, Json details) {
  std::string resource = "team:" + personas::uuid_text(team_id);
  co_await append_audit_best_effort(state.audit, std::move(action), std::move(resource), std::move(details));
}

async::Task<web::Response> handle_list_teams(AppState state, web::Request) {
  auto store = team_store(state);
  auto list = co_await team_answer(store->list());
  Json out = Json::array();
  for (const auto& t : list) out.push_back(team_json(t));
  co_return web::Response::json(200, out);
}

// Order: body (400), stores (503), member check (400), create, audit, then 201. The member check
// and create are separate store calls, so a persona changed between them is not caught here.
async::Task<web::Response> handle_create_team(AppState state, web::Request request) {
  auto body = read_create_team_body(request);
  auto store = team_store(state);
  auto persona_repo = team_persona_store(state);
  co_await check_member_personas(persona_repo, body.member_persona_ids);
  // The member check received its own copy of the ids, so moving the body into create is fine. The
  // audit entry records the member count, not the ids.
  Team t = co_await team_answer(store->create(std::move(body)));
  Json details = Json::object();
  details["name"] = t.name;
  details["lead_persona_id"] = personas::uuid_text(t.lead_persona_id);
  details["member_count"] = t.member_persona_ids.size();
  co_await audit_team(state, "team.create", t.id, std::move(details));
  co_return web::Response::json(201, team_json(t));
}

async::Task<web::Response> handle_get_team(AppState state, web::Request request) {
  Uuid id = web::uuid_path_param(request, "id");
  auto store = team_store(state);
  Team t = co_await team_answer(store->get(id));
  co_return web::Response::json(200, team_json(t));
}

// Members are checked only when the patch replaces them. The audit entry records just the name
// after the update.
async::Task<web::Response> handle_update_team(AppState state, web::Request request) {
  Uuid id = web::uuid_path_param(request, "id");
  auto patch = read_update_team_body(request);
  auto store = team_store(state);
  auto persona_repo = team_persona_store(state);
  if (patch.member_persona_ids) co_await check_member_personas(persona_repo, *patch.member_persona_ids);
  Team t = co_await team_answer(store->update(id, std::move(patch)));
  Json details = Json::object();
  details["name"] = t.name;
  co_await audit_team(state, "team.update", t.id, std::move(details));
  co_return web::Response::json(200, team_json(t));
}

// Repeated deletes are idempotent. An unknown id answers 404 from get, and an already archived
// team answers 204 without calling archive or writing an audit entry. The audit uses the name read
// before archiving.
async::Task<web::Response> handle_archive_team(AppState state, web::Request request) {
  Uuid id = web::uuid_path_param(request, "id");
  auto store = team_store(state);
  Team t = co_await team_answer(store->get(id));
  if (t.archived) co_return web::Response::empty(204);
  co_await team_answer(store->archive(id));
  Json details = Json::object();
  details["name"] = t.name;
  co_await audit_team(state, "team.archive", id, std::move(details));
  co_return web::Response::empty(204);
}

// The session id is raw path text, not a parsed UUID. A session with no team answers 204 instead
// of 404.
async::Task<web::Response> handle_get_session_team(AppState state, web::Request request) {
  std::string session_id = web::path_param(request, "id");
  auto store = team_store(state);
  auto t = co_await team_answer(store->team_for_session(std::move(session_id)));
  if (!t) co_return web::Response::empty(204);
  co_return web::Response::json(200, team_json(*t));
}

// The lead persona is attached first; it stays attached when attaching the
// team then fails.
async::Task<web::Response> handle_attach_session_team(AppState state, web::Request request) {
  std::string session_id = web::path_param(request, "id");
  Json body = web::read_json_body(request);
  Uuid team_id = body_uuid(web::JsonBodyFields(body, "AttachTeamBody").required_text("team_id"));
  auto store = team_store(state);
  auto persona_repo = team_persona_store(state);
  // An archived team is refused with the persona store's archived error, mapped under the "team"
  // label, before anything is attached.
  Team t = co_await team_answer(store->get(team_id));
  if (t.archived) throw team_error_to_api_error(PersonaError::archived());
  co_await team_answer(persona_repo->attach_to_session(session_id, t.lead_persona_id));
  // The two attachments are separate calls with no undo. A failure here leaves the lead persona
  // attached to the session.
  auto row = co_await team_answer(store->attach_to_session(session_id, team_id));
  Json details = Json::object();
  details["session_id"] = session_id;
  details["lead_persona_id"] = personas::uuid_text(t.lead_persona_id);
  co_await audit_team(state, "team.attach", team_id, std::move(details));
  Json out = Json::object();
  out["session_id"] = row.session_id;
  out["team_id"] = personas::uuid_text(row.team_id);
  out["attached_at"] = api_timestamp(row.attached_at);
  co_return web::Response::json(200, out);
}

// The team is looked up first only so the audit entry can name it. Detach runs even when no team
// is attached, and the audit entry is written only when one was.
async::Task<web::Response> handle_detach_session_team(AppState state, web::Request request) {
  std::string session_id = web::path_param(request, "id");
  auto store = team_store(state);
  auto attached = co_await team_answer(store->team_for_session(session_id));
  co_await team_answer(store->detach_from_session(session_id));
  if (attached) {
    Json details = Json::object();
    details["session_id"] = session_id;
    co_await audit_team(state, "team.detach", attached->id, std::move(details));
  }
  co_return web::Response::empty(204);
}

}  // namespace

// Public so other routes map persona store errors for teams the same way.
web::ApiError team_error_to_api_error(const personas::PersonaError& e) {
  return persona_store_error_to_api_error(e, "team");
}

// DELETE on a team archives it through handle_archive_team; nothing in these routes removes a team
// row.
void register_team_routes(web::Router& router, const AppState& state) {
  router.route("/v1/teams", web::MethodRouter()
                                .get(web::with_state(state, &handle_list_teams))
                                .post(web::with_state(state, &handle_create_team)));
  router.route("/v1/teams/{id}", web::MethodRouter()
                                     .get(web::with_state(state, &handle_get_team))
                                     .patch(web::with_state(state, &handle_update_team))
                                     .delete_(web::with_state(state, &handle_archive_team)));
  router.route("/v1/sessions/{id}/team", web::MethodRouter()
                                             .get(web::with_state(state, &handle_get_session_team))
                                             .put(web::with_state(state, &handle_attach_session_team))
                                             .delete_(web::with_state(state, &handle_detach_session_team)));
}

}  // namespace kestrune::api
