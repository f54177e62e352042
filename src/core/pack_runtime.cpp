/*
 * Lists installed packs, keeps those whose config enables them and names a pack_dir, and turns
 * each pack's agent definitions into personas and one team through the persona and team
 * repositories. Control runs from rescan to list_enabled_packs, then activate_enabled_packs, then
 * activate_pack_agent_team per pack. That function loads the manifest, builds a PackAgentPlan with
 * activate_pack_agents, creates the missing personas and the team, and finally rewrites
 * config.agents on a store connection. A pack that throws is logged and skipped, so later packs
 * still run.
 */
#include "core/pack_runtime.h"

#include <exception>
#include <map>
#include <utility>

#include "async/runtime.h"
#include "core/packs.h"
#include "log/log.h"
#include "storage/connection.h"
#include "types/error.h"
#include "types/json.h"
#include "types/spec_agent.h"
#include "types/utf8.h"

namespace kestrune::core {

namespace {

using types::Json;

constexpr std::string_view kListPacks = "SELECT pack_slug, config FROM installed_skill_packs";
constexpr std::string_view kReadConfig = "SELECT config FROM installed_skill_packs WHERE pack_slug = ?";
constexpr std::string_view kWriteConfig = "UPDATE installed_skill_packs SET config = ? WHERE pack_slug = ?";

// One row copied out on the store connection, so JSON parsing and logging happen in the coroutine
// after run_raw returns.
struct PackRow {
  std::string slug;
  std::string config;
};

// For example, pack "docs" with agent "writer" gives "docs/writer"; pick_team_lead_persona matches
// lead_agent against this same form.
std::string persona_name(const types::PackManifest& manifest, const std::string& agent) {
  return manifest.name + "/" + agent;
}

// A config column that is not text reads as "{}".
std::string config_text(const storage::Statement& st, int col) {
  // A NULL config becomes "{}", an object without `enabled`, so list_enabled_packs drops the row
  // without a WARN.
  if (st.column_type(col) != storage::ColumnType::Text) return "{}";
  return st.get_text(col);
}

// Sets config.agents (in place, or appended last) when the stored value is
// an object; a text that does not parse counts as the empty object.
std::string rewritten_config(const std::string& stored, const std::vector<std::string>& agents) {
  // Starting from an empty object means unparseable stored text still yields {"agents":[...]};
  // e.g. "oops" with agents ["p/a"] becomes {"agents":["p/a"]}.
  Json value = Json::object();
  try {
    value = types::parse_json(stored);
  } catch (const types::JsonError&) {
  }
  // A value that parses but is not an object, such as an array, is re-serialized without agents.
  if (value.is_object()) {
    Json names = Json::array();
    for (const auto& a : agents) names.push_back(a);
    // Assignment replaces any earlier "agents" list, so a rescan overwrites it rather than
    // appending.
    value["agents"] = std::move(names);
  }
  return types::to_json_text(value);
}

}  // namespace

// Rethrowing is the way to reach the stored object; only the outermost what() is returned, never
// the chained causes.
std::string own_message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return {};
}

// A function-local static, so there is one hook for the whole process; assigning through the
// returned reference installs it for every later rewrite.
std::function<void()>& pack_config_rewrite_hook() {
  static std::function<void()> hook;
  return hook;
}

async::Task<std::vector<EnabledPack>> list_enabled_packs(storage::StorePool pool) {
  // Runs on a store connection; errors from prepare and step are rewrapped with the DbError as
  // cause, while filtering waits until the rows are back.
  auto job = [](storage::Connection& c) {
    std::optional<storage::Statement> st;
    try {
      st.emplace(c.prepare(kListPacks));
    } catch (const storage::DbError&) {
      throw types::Error("read installed_skill_packs", std::current_exception());
    }
    std::vector<PackRow> rows;
    for (;;) {
      bool more = false;
      try {
        more = st->step();
      } catch (const storage::DbError&) {
        throw types::Error("read installed_skill_packs", std::current_exception());
      }
      if (!more) break;
      rows.push_back(PackRow{st->get_text(0), config_text(*st, 1)});
    }
    return rows;
  };
  auto rows = co_await pool.run_raw(std::move(job));
  std::vector<EnabledPack> out;
  for (auto& row : rows) {
    Json config;
    try {
      config = types::parse_json(row.config);
    } catch (const types::JsonError& e) {
      log::warn(kPackRuntimeLogTarget, "installed pack has unparseable config JSON; skipping",
                {{"slug", row.slug}, {"error", e.display()}});
      continue;
    }
    // Valid JSON that is not an object, e.g. "[]", is skipped silently like a disabled pack.
    if (!config.is_object()) continue;
    auto enabled = config.find("enabled");
    // Only the JSON boolean true enables a pack; "true" as a string or 1 skips it without a WARN.
    if (enabled == config.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    auto dir = config.find("pack_dir");
    if (dir == config.end() || !dir->is_string()) {
      log::warn(kPackRuntimeLogTarget, "enabled pack has no pack_dir in config; skipping", {{"slug", row.slug}});
      continue;
    }
    out.push_back(EnabledPack{std::move(row.slug), dir->get<std::string>()});
  }
  co_return out;
}

// names must be non-empty because front() is read; activate_pack_agents calls this only when at
// least one persona exists. E.g. pack "docs", lead_agent "writer", names
// ["docs/editor","docs/writer"] gives "docs/writer", while lead_agent "ghost" gives "docs/editor".
std::string pick_team_lead_persona(const types::PackManifest& manifest, const std::vector<std::string>& names) {
  if (manifest.lead_agent) {
    std::string wanted = persona_name(manifest, *manifest.lead_agent);
    for (const auto& n : names) {
      if (n == wanted) return wanted;
    }
  }
  return names.front();
}

async::Task<PackAgentPlan> activate_pack_agents(const types::PackManifest& manifest, std::filesystem::path pack_dir) {
  PackAgentPlan plan;
  for (const auto& entry : manifest.agents) {
    const std::filesystem::path path = pack_dir / entry.path;
    std::optional<types::AgentDef> def;
    std::string failure;
    // read_utf8_file does blocking file I/O, so it goes through run_blocking.
    auto read = [path] { return read_utf8_file(path); };
    // The nested try tells read failures from parse failures; the warning names the stage and path
    // but not the underlying error text.
    try {
      std::string text = co_await async::run_blocking(read);
      try {
        def = types::parse_agent_def_yaml(text);
      } catch (const types::Error&) {
        failure = "parse agent def: " + types::path_text(path);
      }
    } catch (const types::Error&) {
      failure = "read agent def: " + types::path_text(path);
    }
    if (!def) {
      plan.warnings.push_back("agent '" + entry.path + "' could not be parsed: " + failure);
      continue;
    }
    std::string name = persona_name(manifest, def->name);
    // Triggers are checked before tools, so a triggered agent with inline tools gets neither a
    // persona nor a tools warning.
    if (!def->triggers.empty()) {
      plan.event_triggered.push_back(std::move(name));
      continue;
    }
    if (!def->tools.empty()) {
      std::string tools;
      for (const auto& t : def->tools) tools += (tools.empty() ? "" : ", ") + t.name;
      plan.warnings.push_back("agent '" + def->name + "' declares " + std::to_string(def->tools.size()) +
                              " inline tool(s) (" + tools +
                              ") \xE2\x80\x94 NOT executed in v1; the agent uses the platform toolbox");
    }
    // An empty model leaves default_model unset when the persona is created.
    plan.personas.push_back(PackPersonaSpec{std::move(name), def->system_prompt, def->llm.model});
  }
  if (!plan.personas.empty()) {
    std::vector<std::string> names;
    for (const auto& p : plan.personas) names.push_back(p.name);
    PackTeamSpec team;
    team.name = manifest.name;
    // An empty description becomes e.g. "docs agent team".
    team.description = manifest.description.empty() ? manifest.name + " agent team" : manifest.description;
    team.lead = pick_team_lead_persona(manifest, names);
    // Members keep persona order minus the lead: names [a,b,c] with lead b give members [a,c].
    for (const auto& n : names) {
      if (n != team.lead) team.members.push_back(n);
    }
    plan.team = std::move(team);
  }
  co_return plan;
}

async::Task<bool> activate_pack_agent_team(storage::StorePool pool, std::shared_ptr<personas::PersonaRepository> personas,
                                           std::shared_ptr<personas::TeamRepository> teams, std::string slug,
                                           std::string pack_dir) {
  const std::filesystem::path dir(pack_dir);
  // The manifest path is joined to the working directory, or "." if that cannot be read, so a
  // relative pack_dir resolves against it; load errors propagate to the caller.
  types::PackManifest manifest =
      co_await load_pack_manifest(current_dir_or_dot(), dir / std::string(kPackManifestFile));
  PackAgentPlan plan = co_await activate_pack_agents(manifest, dir);
  // A pack whose agents all failed or are all event-triggered returns false without touching
  // repositories or config.
  if (!plan.team) co_return false;
  const PackTeamSpec& team = *plan.team;

  // Seeding with existing personas makes reruns reuse them by name; emplace keeps the first id
  // when two share a name.
  std::map<std::string, personas::Uuid> ids;
  std::vector<personas::Persona> existing;
  try {
    existing = co_await personas->list();
  } catch (const personas::PersonaError& e) {
    throw types::Error("list personas: " + e.display());
  }
  for (const auto& p : existing) ids.emplace(p.name, p.id);
  for (const auto& spec : plan.personas) {
    if (ids.count(spec.name)) continue;
    personas::CreatePersonaRequest request;
    request.name = spec.name;
    request.system_prompt = spec.system_prompt;
    if (!spec.model.empty()) request.default_model = spec.model;
    personas::Persona created;
    try {
      created = co_await personas->create(std::move(request));
    } catch (const personas::PersonaError& e) {
      throw types::Error("create persona " + spec.name + ": " + e.display());
    }
    // Keyed by the name the repository returns, which the lead and member lookups below match
    // against.
    ids.emplace(created.name, created.id);
  }
  auto lead = ids.find(team.lead);
  // Throws rather than creating a team without its lead.
  if (lead == ids.end()) throw types::Error("derived lead persona '" + team.lead + "' missing");
  // Lead first, then members in order; a member name absent from ids is dropped.
  std::vector<personas::Uuid> member_ids = {lead->second};
  for (const auto& m : team.members) {
    if (auto it = ids.find(m); it != ids.end()) member_ids.push_back(it->second);
  }

  std::vector<personas::Team> existing_teams;
  try {
    existing_teams = co_await teams->list();
  } catch (const personas::PersonaError& e) {
    throw types::Error("list teams: " + e.display());
  }
  bool have_team = false;
  // Teams match by name only: an existing team keeps its old lead, members and description, and
  // only the config rewrite still runs.
  for (const auto& t : existing_teams) have_team = have_team || t.name == team.name;
  if (!have_team) {
    personas::CreateTeamRequest request;
    request.name = team.name;
    request.description = team.description;
    request.lead_persona_id = lead->second;
    request.member_persona_ids = std::move(member_ids);
    request.recommended_pack_slugs = {slug};
    try {
      co_await teams->create(std::move(request));
    } catch (const personas::PersonaError& e) {
      throw types::Error("create team " + team.name + ": " + e.display());
    }
  }

  std::vector<std::string> agents = {team.lead};
  agents.insert(agents.end(), team.members.begin(), team.members.end());
  // Read and write in one IMMEDIATE transaction, so a change made to the
  // row by another writer in between is not lost.
  auto rewrite = [slug, agents = std::move(agents)](storage::Connection& c) {
    storage::Transaction tx(c, storage::TxMode::Immediate);
    auto st = c.prepare(kReadConfig);
    st.bind_all(slug);
    // When the row is gone, nothing is written or committed, yet the function still returns true.
    if (!st.step()) return;
    std::string stored = config_text(st, 0);
    // Finishes the read statement before the update runs in the same transaction.
    st.reset();
    // Called after the read and before the write, inside the transaction, so a test can attempt
    // another write at that point.
    if (auto& hook = pack_config_rewrite_hook()) hook();
    c.prepare(kWriteConfig).bind_all(rewritten_config(stored, agents), slug).execute();
    tx.commit();
  };
  co_await pool.run_raw(std::move(rewrite));
  co_return true;
}

async::Task<std::vector<std::string>> activate_enabled_packs(const storage::StorePool& pool,
                                                             std::shared_ptr<personas::PersonaRepository> personas,
                                                             std::shared_ptr<personas::TeamRepository> teams,
                                                             std::vector<EnabledPack> packs) {
  std::vector<std::string> activated;
  for (auto& pack : packs) {
    std::exception_ptr failure;
    try {
      // A false result, a pack with nothing to activate, is neither listed nor warned.
      if (co_await activate_pack_agent_team(pool, personas, teams, pack.slug, pack.pack_dir)) {
        activated.push_back(pack.slug);
      }
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      log::warn(kPackRuntimeLogTarget, "failed to activate pack agent team; skipping",
                {{"slug", pack.slug}, {"pack_dir", pack.pack_dir}, {"error", own_message(failure)}});
    }
  }
  co_return activated;
}

async::Task<std::vector<std::string>> SqlitePackRuntime::rescan() {
  // Listing errors propagate from rescan; per-pack errors never do.
  auto packs = co_await list_enabled_packs(pool_);
  co_return co_await activate_enabled_packs(pool_, personas_, teams_, std::move(packs));
}

}  // namespace kestrune::core
