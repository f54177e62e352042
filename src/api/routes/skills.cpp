// Skill packs: the built-in catalogue and the installed packs; skill
// proposals. Installing only records a row; activation is the pack runtime's.
#include "api/routes.h"
#include "api/routes/store_answer.h"
#include "api/services/audit_util.h"
#include "api/services/pack_runtime.h"
#include "api/services/skill_packs.h"
#include "types/ids.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

using storage::InstalledPackError;
using storage::InstalledSkillPack;
using storage::InstalledSkillPackStore;
using types::Json;

// Hands back the shared store pointer, or answers 503 when AppState has none.
std::shared_ptr<InstalledSkillPackStore> pack_store(const AppState& state) {
  if (!state.installed_packs) throw web::ApiError::service_unavailable("skill pack repository not wired");
  return state.installed_packs;
}

// AlreadyInstalled becomes 409 with the store's text, and NotFound becomes a bare 404. Backend,
// and any kind not listed, falls to a 500 prefixed "skill pack store: ".
web::ApiError pack_store_error(const InstalledPackError& e) {
  switch (e.kind()) {
    case InstalledPackError::Kind::AlreadyInstalled:
      return web::ApiError::conflict(e.display());
    case InstalledPackError::Kind::NotFound:
      return web::ApiError::not_found();
    case InstalledPackError::Kind::Backend:
      break;
  }
  return web::ApiError::internal("skill pack store: " + e.display());
}

// Same shape as answer_store_call: only InstalledPackError is mapped, and every other exception
// passes through.
template <typename T>
async::Task<T> pack_answer(async::Task<T> op) {
  return answer_store_call<InstalledPackError>(std::move(op), pack_store_error);
}

// pack_id holds the catalogue slug, taken from whichever body field named it. config stays a
// default Json when the body has no config member.
struct PackInstallRequest {
  std::string pack_id;
  Json config;
};

// `pack_slug` is another name of `pack_id`; naming the field twice is refused.
PackInstallRequest read_pack_install_request(const web::Request& request) {
  Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "InstallRequest");
  // Both names present is refused even when they carry the same value.
  if (fields.member("pack_id") && fields.member("pack_slug")) web::reject_json_shape("duplicate field `pack_id`");
  PackInstallRequest out;
  // Only one of the two names can be present by this point. When neither is present,
  // required_text("pack_id") refuses the body naming pack_id.
  out.pack_id = fields.member("pack_slug") ? fields.required_text("pack_slug") : fields.required_text("pack_id");
  // config is stored as given, of any JSON type. installed_pack_view later reads agents only from
  // an object.
  if (const Json* config = fields.member("config")) out.config = *config;
  return out;
}

// Needs no AppState, so the catalogue answers even when no pack store is wired.
async::Task<web::Response> handle_catalog(web::Request) {
  co_return web::Response::json(200, skill_pack_catalog_json(skill_pack_catalog()));
}

async::Task<web::Response> handle_list_installed(AppState state, web::Request) {
  auto store = pack_store(state);
  auto rows = co_await pack_answer(store->list());
  Json out = Json::array();
  for (auto& row : rows) out.push_back(installed_pack_view(std::move(row)));
  co_return web::Response::json(200, out);
}

// The body is parsed first, then the store is checked (503), then the slug is looked up in the
// catalogue. An unknown slug is 404 before any store write. The version comes from the catalogue
// entry, never from the body, and success answers 200, not 201.
async::Task<web::Response> handle_install(AppState state, web::Request request) {
  auto body = read_pack_install_request(request);
  auto store = pack_store(state);
  const SkillPackEntry* entry = find_skill_pack(body.pack_id);
  if (!entry) throw web::ApiError::not_found();
  InstalledSkillPack row;
  // Every install gets a fresh id, so a repeat install of a slug is caught only if the store
  // reports AlreadyInstalled, which becomes 409.
  row.id = types::new_uuid_v4();
  row.pack_slug = std::move(body.pack_id);
  row.version = entry->version;
  row.config = std::move(body.config);
  row.installed_at = types::Timestamp::now();
  auto stored = co_await pack_answer(store->install(std::move(row)));
  co_return web::Response::json(200, installed_pack_view(std::move(stored)));
}

// The path id is used as plain text, not parsed as a UUID, and is echoed back under "deleted" once
// uninstall returns.
async::Task<web::Response> handle_uninstall(AppState state, web::Request request) {
  std::string id = web::path_param(request, "id");
  auto store = pack_store(state);
  co_await pack_answer(store->uninstall(id));
  Json out = Json::object();
  out["deleted"] = id;
  co_return web::Response::json(200, out);
}

// Only types::Error from rescan is turned into a 500; other exceptions pass through. The answer
// lists what rescan reports as activated.
async::Task<web::Response> handle_rescan(AppState state, web::Request) {
  if (!state.pack_agents) {
    throw web::ApiError::service_unavailable(
        "skill-pack agent rescan not wired (build without `packs`, or no persona/team store)");
  }
  std::vector<std::string> activated;
  try {
    activated = co_await state.pack_agents->rescan();
  } catch (const types::Error& e) {
    throw web::ApiError::internal("backend error: " + e.display());
  }
  Json out = Json::object();
  out["activated"] = activated;
  co_return web::Response::json(200, out);
}

}  // namespace

// Takes the row by value so its fields can be moved into the JSON. For example, config
// {"agents":["a",3,"b"]} gives agents ["a","b"] and status active. A null config, a non-array
// agents or no string entries gives [] and pending. A slug missing from the catalogue shows the
// slug as its name and a null description.
Json installed_pack_view(InstalledSkillPack row) {
  const SkillPackEntry* entry = find_skill_pack(row.pack_slug);
  Json agents = Json::array();
  if (row.config.is_object()) {
    auto it = row.config.find("agents");
    if (it != row.config.end() && it->is_array()) {
      for (const Json& a : *it) {
        if (a.is_string()) agents.push_back(a);
      }
    }
  }
  const bool active = !agents.empty();
  Json out = Json::object();
  out["id"] = std::move(row.id);
  out["pack_id"] = row.pack_slug;
  out["name"] = entry ? entry->name : row.pack_slug;
  out["version"] = std::move(row.version);
  out["description"] = entry ? Json(entry->description) : Json(nullptr);
  out["agents"] = std::move(agents);
  // inbound_adapters and outputs are always empty arrays here.
  out["inbound_adapters"] = Json::array();
  out["outputs"] = Json::array();
  out["recorded_at"] = api_timestamp(row.installed_at);
  out["activation_status"] = active ? "active" : "pending";
  return out;
}

// The proposal routes are registered from here, so a router set up this way always gets both
// groups. Rescan sits under the admin prefix.
void register_skill_routes(web::Router& router, const AppState& state) {
  router.route("/v1/skills/catalog", web::MethodRouter().get(&handle_catalog));
  router.route("/v1/skills/installed", web::MethodRouter().get(web::with_state(state, &handle_list_installed)));
  router.route("/v1/skills/install", web::MethodRouter().post(web::with_state(state, &handle_install)));
  router.route("/v1/skills/install/{id}", web::MethodRouter().delete_(web::with_state(state, &handle_uninstall)));
  router.route("/v1/admin/skills/rescan", web::MethodRouter().post(web::with_state(state, &handle_rescan)));
  register_skill_proposal_routes(router, state);
}

}  // namespace kestrune::api
