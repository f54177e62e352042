// Skill proposals: list, approve and reject. Approve and reject need the
// proposal store, the settings reader, the skill author gate and the audit
// adapter (all present only with an audit sink); list needs the store alone.
#include "api/routes.h"
#include "api/services/audit_util.h"
#include "skill_author/service.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

using skill_author::SkillAuthorError;
using skill_author::SkillProposal;
using types::Json;

// Turns an absent optional into JSON null rather than leaving the key out, so every proposal view
// has the same set of keys.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Builds the wire shape of one proposal. List, approve and reject all answer with it, so a key
// added here changes all three responses. decided_at and decided_by stay null until the proposal
// has a decision recorded.
Json proposal_view(const SkillProposal& p) {
  Json out = Json::object();
  out["id"] = p.id;
  out["proposed_by"] = p.proposed_by;
  out["manifest"] = skill_author::manifest_value(p.manifest);
  out["status"] = skill_author::status_text(p.status);
  out["reason"] = optional_text(p.reason);
  out["created_at"] = api_timestamp(p.created_at);
  out["decided_at"] = p.decided_at ? Json(api_timestamp(*p.decided_at)) : Json(nullptr);
  out["decided_by"] = optional_text(p.decided_by);
  return out;
}

// Awaits a skill author call and rethrows any SkillAuthorError as the API error chosen by
// skill_author_error_to_api_error. Any other exception passes through unchanged.
template <typename T>
async::Task<T> answer(async::Task<T> op) {
  try {
    co_return co_await std::move(op);
  } catch (const SkillAuthorError& e) {
    throw skill_author_error_to_api_error(e);
  }
}

// Checks the four AppState members in a fixed order and throws 503 naming the first one that is
// missing. The gate is checked here but not handed to the service. The approve and reject handlers
// read the body before calling this, so a bad body answers 400 even when nothing is wired.
skill_author::SkillAuthorService wired_service(const AppState& state) {
  if (!state.skill_proposals) throw web::ApiError::service_unavailable("skill proposals not wired");
  if (!state.skill_authoring) throw web::ApiError::service_unavailable("tenant settings not wired");
  if (!state.skill_author_gate) throw web::ApiError::service_unavailable("skill author gate not wired");
  if (!state.skill_author_audit) throw web::ApiError::service_unavailable("skill audit sink not wired");
  return {state.skill_proposals, state.skill_authoring, state.skill_author_audit};
}

// The status query text is read first, but the store check comes before parsing it. With no store,
// an unknown status therefore answers 503, not 400.
async::Task<web::Response> handle_list(AppState state, web::Request request) {
  web::QueryParams query(request.query);
  std::optional<std::string> status_text = query.text("status");
  if (!state.skill_proposals) throw web::ApiError::service_unavailable("skill proposals not wired");
  std::optional<skill_author::SkillProposalStatus> status;
  if (status_text) {
    status = skill_author::parse_status(*status_text);
    if (!status) throw web::ApiError::invalid_request("unknown status " + *status_text);
  }
  // With no status filter, list receives nullopt. Each row is rendered through proposal_view in
  // the order the store returns them.
  auto rows = co_await answer(state.skill_proposals->list(status));
  Json out = Json::array();
  for (const auto& p : rows) out.push_back(proposal_view(p));
  co_return web::Response::json(200, out);
}

// The id is passed on as raw path text. Missing or malformed decided_by is refused before the
// wiring check. The skills directory from AppState goes to approve only; reject does not take it.
async::Task<web::Response> handle_approve(AppState state, web::Request request) {
  std::string id = web::path_param(request, "id");
  Json body = web::read_json_body(request);
  std::string decided_by = web::JsonBodyFields(body, "ApproveRequest").required_text("decided_by");
  auto service = wired_service(state);
  auto decided = co_await answer(service.approve(std::move(id), std::move(decided_by), state.skills_dir));
  co_return web::Response::json(200, proposal_view(decided));
}

async::Task<web::Response> handle_reject(AppState state, web::Request request) {
  std::string id = web::path_param(request, "id");
  Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "RejectRequest");
  // reason is read before decided_by, so a body missing both is refused naming reason.
  std::string reason = fields.required_text("reason");
  std::string decided_by = fields.required_text("decided_by");
  auto service = wired_service(state);
  auto decided = co_await answer(service.reject(std::move(id), std::move(decided_by), std::move(reason)));
  co_return web::Response::json(200, proposal_view(decided));
}

}  // namespace

// NotFound drops the error's own text, while the other mapped kinds keep it. DuplicateProposal,
// SkillExists and NotPending all share 409. Other, and any kind value not listed, falls out of the
// switch to a 500 prefixed "skill author: ".
web::ApiError skill_author_error_to_api_error(const SkillAuthorError& e) {
  using Kind = SkillAuthorError::Kind;
  switch (e.kind()) {
    case Kind::Disabled:
      return web::ApiError::service_unavailable(e.display());
    case Kind::InvalidManifest:
      return web::ApiError::invalid_request(e.display());
    case Kind::GateDenied:
      return web::ApiError::bad_request(e.display());
    case Kind::DuplicateProposal:
    case Kind::SkillExists:
    case Kind::NotPending:
      return web::ApiError::conflict(e.display());
    case Kind::NotFound:
      return web::ApiError::not_found();
    case Kind::YamlRender:
      return web::ApiError::internal(e.display());
    case Kind::Other:
      break;
  }
  return web::ApiError::internal("skill author: " + e.display());
}

// Only list works with the proposal store alone; approve and reject also need the three other
// AppState members checked in wired_service.
void register_skill_proposal_routes(web::Router& router, const AppState& state) {
  router.route("/v1/skills/proposals", web::MethodRouter().get(web::with_state(state, &handle_list)));
  router.route("/v1/skills/proposals/{id}/approve", web::MethodRouter().post(web::with_state(state, &handle_approve)));
  router.route("/v1/skills/proposals/{id}/reject", web::MethodRouter().post(web::with_state(state, &handle_reject)));
}

}  // namespace kestrune::api
