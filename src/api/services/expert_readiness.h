// GET /v1/experts: for each built-in expert, whether this installation has
// what it needs: catalogue MCP servers registered (by the catalogue entry's
// name), host programs found.
//
// The experts come from the compiled-in prerequisites file
// (src/api/catalog/expert_prerequisites.json). A package item is probed with
// "sh -c 'command -v <probe>'" (the probe shell-quoted), standard streams on
// the null device, for at most 3 s; a probe still running then has its
// process group killed. Probes run one after another, each distinct
// (id, probe) pair once. Nothing is cached between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/app_state.h"
#include "api/services/marketplace.h"
#include "types/json.h"
#include "web/http_types.h"

namespace kestrune::api {

struct RequirementItem {
  enum class Kind { Mcp, Package };
  Kind kind = Kind::Mcp;
  std::string slug;                    // Mcp
  std::string id;                      // Package
  std::string probe;                   // Package: a host program's name
  std::optional<std::string> install;  // Package: an operator's command
};

struct RequirementGroup {
  std::string label;
  std::optional<std::string> label_zh;
  std::vector<RequirementItem> any_of;
};

struct ExpertBlueprint {
  std::string key;
  std::string persona_name;
  std::string name;
  std::optional<std::string> name_zh;
  std::optional<std::string> summary;
  std::optional<std::string> summary_zh;
  std::vector<RequirementGroup> required;
  std::vector<std::string> optional;  // catalogue slugs
};

struct ExpertPrerequisites {
  std::uint32_t version = 0;
  std::optional<std::string> offline_hint;
  std::optional<std::string> offline_hint_en;
  std::vector<ExpertBlueprint> experts;
};

// Reads a prerequisites document (other keys, "_note" among them, ignored;
// a repeated key refused; an item's "kind" may stand anywhere in it). Throws
// CatalogError with the reader's text ("missing field `version`", "duplicate
// field `key`", "unknown variant `npm`, expected `mcp` or `package`").
ExpertPrerequisites parse_expert_prerequisites(std::string_view text);
// The compiled-in file, parsed by the first call (from any thread; the others
// wait) and shared read-only afterwards; a broken one stops the process with
// "expert_prerequisites.json is valid".
const ExpertPrerequisites& expert_prerequisites();
// How often the compiled-in file has been parsed (0 or 1).
int expert_prerequisite_parse_count_for_tests();

// Every distinct (id, probe) pair of the package items of required groups,
// in first-seen order.
std::vector<std::pair<std::string, std::string>> probe_pairs(const ExpertPrerequisites& prerequisites);

// The report, every key always present (absent texts as null).
types::Json readiness_report(const ExpertPrerequisites& prerequisites, const MarketplaceCatalog& catalog,
                             const std::set<std::string>& registered_names,
                             const std::set<std::string>& found_packages);

struct ProbeOptions {
  std::string shell = "sh";  // looked up through PATH
  std::chrono::milliseconds limit = std::chrono::seconds(3);
};

// True when the shell's `command -v` finds `probe` in time.
asio::awaitable<bool> probe_program(std::string probe, ProbeOptions options);

// Steps after the store check: list the registry, probe, build the report.
asio::awaitable<types::Json> expert_readiness(ExpertPrerequisites prerequisites,
                                              std::shared_ptr<storage::McpServerRepository> registry,
                                              ProbeOptions options);

async::Task<web::Response> handle_list_experts(AppState state, web::Request request);

}  // namespace kestrune::api
