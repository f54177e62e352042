// The built-in MCP catalogue (src/api/catalog/mcp_marketplace.json, compiled
// in), its listing, the registry listing and the marketplace install.
//
//   GET  /v1/mcp/marketplace          the whole catalogue
//   GET  /v1/mcp/servers              the registry rows
//   POST /v1/mcp/marketplace/install  {"slug": ...} (or ["slug"]): a registry
//                                     row from the entry, then a supervisor reload
//
// Catalogue arguments may name two places filled in at install (and shown
// filled in by the listing): "{data_dir}", the directory of the store file,
// and "{files_root}", the filesystem server's root: "<data_dir>/files"
// (created 0700), or the install body's `root` (an absolute, existing
// directory). npx and uvx packages are pinned to a version in the catalogue.
//
// Log target of the install: "kestrune_api::marketplace".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_state.h"
#include "storage/repositories/mcp_servers.h"
#include "types/error.h"
#include "types/json.h"
#include "web/http_types.h"

namespace kestrune::api {

struct MarketplaceEntry {
  std::string slug;
  std::string name;
  std::string description;
  std::optional<std::string> name_zh;
  std::optional<std::string> description_zh;
  std::string category;
  std::string transport;  // as text; install parses it
  std::string version;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> endpoint;
  std::vector<std::string> env_keys;
  std::optional<std::string> source_url;
};

struct MarketplaceCatalog {
  std::uint32_t version = 0;
  std::vector<MarketplaceEntry> entries;  // display order
};

// A catalogue document that does not read. Display text: the reader's
// message ("missing field `slug`", "duplicate field `name`", ...).
class CatalogError : public types::Error {
 public:
  explicit CatalogError(std::string message) : Error(std::move(message)) {}
  types::Diag diagnostic() const override;
};

// Reads a catalogue document: required `version` (unsigned 32-bit) and
// `entries`; per entry the six required strings, optional strings or null,
// lists of strings defaulting to empty; other keys skipped; a repeated key
// anywhere fails. Throws CatalogError.
MarketplaceCatalog parse_marketplace_catalog(std::string_view text);

// The compiled-in catalogue, parsed on first use (once, whatever the number
// of threads asking) and then shared read-only. Throws std::runtime_error
// "catalog/mcp_marketplace.json must parse — fix the file: ..." when the
// embedded document is broken (a defect of the build).
const MarketplaceCatalog& marketplace_catalog();

// The places an entry's arguments may name.
struct InstallPlaces {
  std::filesystem::path data_dir;
  std::filesystem::path files_root;
};
bool needs_install_places(const MarketplaceEntry& entry);
std::vector<std::string> expand_install_args(const MarketplaceEntry& entry, const InstallPlaces& places);

// {"version": N, "entries": [...]}, every entry with its 13 keys in
// declaration order (absent texts null, absent lists empty). With places,
// arguments are shown as install would store them.
types::Json marketplace_json(const MarketplaceCatalog& catalog, const std::optional<InstallPlaces>& places);

// One registry row as listed: id, name, version, transport, command, args,
// env_keys, endpoint.
types::Json mcp_server_view(const storage::McpServerRecord& row);

async::Task<web::Response> get_mcp_marketplace(AppState state, web::Request request);
async::Task<web::Response> get_mcp_servers(AppState state, web::Request request);
async::Task<web::Response> install_mcp_marketplace(AppState state, web::Request request);

}  // namespace kestrune::api
