/*
 * Builds the GET /v1/experts readiness report. The compiled-in prerequisites document is parsed
 * once and kept for the life of the process. A handler call copies it, collects the names of
 * registered MCP servers, and probes each distinct package program in turn through a shell's
 * `command -v`. readiness_report then joins these sets with the marketplace catalogue into JSON.
 * readiness_report and probe_pairs are pure, so they can be tested without a store or a shell.
 */
#include "api/services/expert_readiness.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "api/services/catalog_fields.h"
#include "process/collect.h"
#include "process/process.h"
#include "web/error.h"

namespace kestrune::api {

// The compiled-in document (generated from catalog/expert_prerequisites.json).
extern const std::string_view kExpertPrerequisitesJson;

namespace {

using types::Json;

// Reads one alternative of a requirement group. "kind" is read first whatever its position in the
// object, and it decides which other keys are required. Any other kind value reaches
// catalog_fields::fail, whose text names the two accepted variants.
RequirementItem read_item(const Json& j) {
  catalog_fields::expect_object(j, "RequirementItem");
  RequirementItem item;
  std::string kind = catalog_fields::text(catalog_fields::required(j, "kind"));
  if (kind == "mcp") {
    item.kind = RequirementItem::Kind::Mcp;
    item.slug = catalog_fields::text(catalog_fields::required(j, "slug"));
  } else if (kind == "package") {
    item.kind = RequirementItem::Kind::Package;
    item.id = catalog_fields::text(catalog_fields::required(j, "id"));
    item.probe = catalog_fields::text(catalog_fields::required(j, "probe"));
    // "install" may be absent; readiness_report then writes null for it.
    item.install = catalog_fields::optional_text(j, "install");
  } else {
    catalog_fields::fail("unknown variant `" + kind + "`, expected `mcp` or `package`");
  }
  return item;
}

// Reads one expert. Every group must carry "label" and an "any_of" list, and every item in that
// list goes through read_item. "optional" is read as a list of catalogue slugs.
ExpertBlueprint read_expert(const Json& j) {
  catalog_fields::expect_object(j, "ExpertBlueprint");
  ExpertBlueprint e;
  e.key = catalog_fields::text(catalog_fields::required(j, "key"));
  e.persona_name = catalog_fields::text(catalog_fields::required(j, "persona_name"));
  e.name = catalog_fields::text(catalog_fields::required(j, "name"));
  e.name_zh = catalog_fields::optional_text(j, "name_zh");
  e.summary = catalog_fields::optional_text(j, "summary");
  e.summary_zh = catalog_fields::optional_text(j, "summary_zh");
  // Group order in the file is kept. That order is the order of "required" in the report.
  for (const Json& g : catalog_fields::list(catalog_fields::required(j, "required"))) {
    catalog_fields::expect_object(g, "RequirementGroup");
    RequirementGroup group;
    group.label = catalog_fields::text(catalog_fields::required(g, "label"));
    group.label_zh = catalog_fields::optional_text(g, "label_zh");
    for (const Json& i : catalog_fields::list(catalog_fields::required(g, "any_of"))) group.any_of.push_back(read_item(i));
    e.required.push_back(std::move(group));
  }
  e.optional = catalog_fields::text_list(j, "optional");
  return e;
}

// Linear search that returns the first entry with this slug, or nullptr. Callers fall back to
// showing the bare slug when it is nullptr.
const MarketplaceEntry* entry_with_slug(const MarketplaceCatalog& catalog, const std::string& slug) {
  for (const auto& e : catalog.entries) {
    if (e.slug == slug) return &e;
  }
  return nullptr;
}

}  // namespace

// A JSON syntax error, or a key repeated at any level, is turned into the catalogue error type
// through fail. A parse failure and a shape failure therefore reach callers the same way.
ExpertPrerequisites parse_expert_prerequisites(std::string_view text_in) {
  Json doc;
  try {
    types::JsonReadOptions options;
    // Rejecting duplicates stops a second "kind" or "key" from silently overriding the first.
    options.duplicates = types::DuplicateKeys::Reject;
    doc = types::parse_json(text_in, options);
  } catch (const types::JsonError& e) {
    catalog_fields::fail(e.display());
  }
  catalog_fields::expect_object(doc, "ExpertPrerequisites");
  ExpertPrerequisites out;
  out.version = catalog_fields::u32(catalog_fields::required(doc, "version"));
  out.offline_hint = catalog_fields::optional_text(doc, "offline_hint");
  out.offline_hint_en = catalog_fields::optional_text(doc, "offline_hint_en");
  for (const Json& e : catalog_fields::list(catalog_fields::required(doc, "experts"))) out.experts.push_back(read_expert(e));
  return out;
}

namespace {

// State for the one-time parse. The pointer is set inside call_once and never freed, so the
// reference handed out stays valid until the process exits.
std::once_flag expert_prerequisites_once;
std::atomic<int> expert_prerequisites_parses{0};
const ExpertPrerequisites* expert_prerequisites_parsed = nullptr;

}  // namespace

// call_once makes concurrent first callers wait for a single parse. Later calls only dereference
// the stored pointer.
const ExpertPrerequisites& expert_prerequisites() {
  std::call_once(expert_prerequisites_once, [] {
    // Counted before parsing, so the test hook reports 1 from the first call onward.
    expert_prerequisites_parses.fetch_add(1);
    try {
      expert_prerequisites_parsed = new ExpertPrerequisites(parse_expert_prerequisites(kExpertPrerequisitesJson));
    } catch (const CatalogError& e) {
      // A defect of the build: the file is compiled in.
      std::fprintf(stderr, "expert_prerequisites.json is valid: %s\n", e.what());
      std::abort();
    }
  });
  return *expert_prerequisites_parsed;
}

int expert_prerequisite_parse_count_for_tests() { return expert_prerequisites_parses.load(); }

// Collects (id, probe) pairs from package items only; MCP items need no host probe. The vector is
// deduplicated by a linear find, which keeps the first-seen order. The same id with two different
// probes yields two pairs.
std::vector<std::pair<std::string, std::string>> probe_pairs(const ExpertPrerequisites& prerequisites) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& expert : prerequisites.experts) {
    for (const auto& group : expert.required) {
      for (const auto& item : group.any_of) {
        if (item.kind != RequirementItem::Kind::Package) continue;
        std::pair<std::string, std::string> pair{item.id, item.probe};
        if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(std::move(pair));
      }
    }
  }
  return out;
}

// A catalogue slug counts as installed when the catalogue entry's name, not its slug, is among the
// registered server names. For example, a registry row "github" and an entry {slug "gh", name
// "github"} make "gh" installed. A group is satisfied when any item is. An expert is ready when
// every group is. So a group with an empty any_of is never satisfied, and an expert with no groups
// is always ready.
Json readiness_report(const ExpertPrerequisites& prerequisites, const MarketplaceCatalog& catalog,
                      const std::set<std::string>& registered_names, const std::set<std::string>& found_packages) {
  std::set<std::string> installed_slugs;
  for (const auto& e : catalog.entries) {
    if (registered_names.count(e.name) != 0) installed_slugs.insert(e.slug);
  }
  Json experts = Json::array();
  for (const auto& blueprint : prerequisites.experts) {
    bool ready = true;
    Json groups = Json::array();
    for (const auto& group : blueprint.required) {
      bool satisfied = false;
      Json items = Json::array();
      for (const auto& item : group.any_of) {
        Json j = Json::object();
        bool ok = false;
        // An MCP item whose slug is missing from the catalogue can never be satisfied, because
        // installed_slugs holds catalogue slugs only. Its label falls back to the slug.
        if (item.kind == RequirementItem::Kind::Mcp) {
          const MarketplaceEntry* entry = entry_with_slug(catalog, item.slug);
          ok = installed_slugs.count(item.slug) != 0;
          j["kind"] = "mcp";
          j["id"] = item.slug;
          j["label"] = entry ? entry->name : item.slug;
          j["satisfied"] = ok;
          // For an MCP item the install hint is the slug itself.
          j["install"] = item.slug;
        } else {
          ok = found_packages.count(item.id) != 0;
          j["kind"] = "package";
          j["id"] = item.id;
          j["label"] = item.id;
          j["satisfied"] = ok;
          j["install"] = catalog_fields::text_or_null(item.install);
        }
        // Every item is still evaluated and listed even after one satisfies the group, so the
        // report shows each alternative's state.
        satisfied = satisfied || ok;
        items.push_back(std::move(j));
      }
      ready = ready && satisfied;
      Json g = Json::object();
      g["label"] = group.label;
      g["label_zh"] = catalog_fields::text_or_null(group.label_zh);
      g["satisfied"] = satisfied;
      g["any_of"] = std::move(items);
      groups.push_back(std::move(g));
    }
    Json addons = Json::array();
    for (const auto& slug : blueprint.optional) {
      const MarketplaceEntry* entry = entry_with_slug(catalog, slug);
      Json a = Json::object();
      a["slug"] = slug;
      a["name"] = entry ? entry->name : slug;
      // A name_zh that exists nowhere becomes null, as do the other absent texts, so each key is
      // always present.
      a["name_zh"] = entry ? catalog_fields::text_or_null(entry->name_zh) : Json(nullptr);
      a["installed"] = installed_slugs.count(slug) != 0;
      addons.push_back(std::move(a));
    }
    Json e = Json::object();
    e["key"] = blueprint.key;
    e["persona_name"] = blueprint.persona_name;
    e["name"] = blueprint.name;
    e["name_zh"] = catalog_fields::text_or_null(blueprint.name_zh);
    e["summary"] = catalog_fields::text_or_null(blueprint.summary);
    e["summary_zh"] = catalog_fields::text_or_null(blueprint.summary_zh);
    e["ready"] = ready;
    e["required"] = std::move(groups);
    e["optional"] = std::move(addons);
    experts.push_back(std::move(e));
  }
  Json out = Json::object();
  out["version"] = prerequisites.version;
  out["offline_hint"] = catalog_fields::text_or_null(prerequisites.offline_hint);
  out["offline_hint_en"] = catalog_fields::text_or_null(prerequisites.offline_hint_en);
  out["experts"] = std::move(experts);
  return out;
}

// Runs `<shell> -c 'command -v <quoted probe>'` with all three streams on the null device. If the
// shell cannot be spawned the result is false, not an error. A non-zero exit (the program was not
// found) and an empty status both give false.
asio::awaitable<bool> probe_program(std::string probe, ProbeOptions options) {
  process::Command cmd;
  cmd.program = options.shell;
  // Quoted: the probe is a program's name, never shell text.
  cmd.args = {"-c", "command -v " + process::shell_quote(probe)};
  cmd.stdin_mode = process::Stdio::Null;
  cmd.stdout_mode = process::Stdio::Null;
  cmd.stderr_mode = process::Stdio::Null;
  auto ex = co_await asio::this_coro::executor;
  std::optional<process::Child> child;
  try {
    child.emplace(process::spawn(ex, cmd));
  } catch (const process::ProcessError&) {
    co_return false;
  }
  // A probe still running at the limit has its group killed and is reaped
  // when `child` goes, so none is left behind.
  std::optional<process::ExitStatus> status = co_await process::wait_for_exit(*child, options.limit);
  co_return status && status->success();
}

// The probes run one after another. The whole request waits for each one, up to its limit, so N
// distinct probes can take up to N times the limit.
asio::awaitable<Json> expert_readiness(ExpertPrerequisites prerequisites,
                                       std::shared_ptr<storage::McpServerRepository> registry, ProbeOptions options) {
  std::vector<storage::McpServerRecord> rows = co_await registry->list_mcp_servers();
  std::set<std::string> registered;
  for (const auto& r : rows) registered.insert(r.name);
  std::set<std::string> found;
  std::vector<std::pair<std::string, std::string>> pairs = probe_pairs(prerequisites);
  for (const auto& pair : pairs) {
    // An id already found skips its other probes. With ("node","node") and ("node","nodejs"), a
    // found node means nodejs is never run. If node is missing, nodejs is probed, and finding it
    // marks "node" found.
    if (found.count(pair.first) != 0) continue;
    // Copied because probe_program takes the probe by value and the pair is only borrowed from the
    // vector.
    std::string program = pair.second;
    bool present = co_await probe_program(std::move(program), options);
    if (present) found.insert(pair.first);
  }
  co_return readiness_report(prerequisites, marketplace_catalog(), registered, found);
}

// Fails with service-unavailable when there is no MCP server store. The shared parsed document is
// copied so the coroutine owns it across its suspensions. The default probe options are "sh" from
// PATH with a 3 s limit.
async::Task<web::Response> handle_list_experts(AppState state, web::Request) {
  if (!state.mcp_servers) throw web::ApiError::service_unavailable("MCP server store not available");
  ExpertPrerequisites prerequisites = expert_prerequisites();
  ProbeOptions options;
  Json report = co_await expert_readiness(std::move(prerequisites), state.mcp_servers, std::move(options));
  co_return web::Response::json(200, report);
}

}  // namespace kestrune::api
