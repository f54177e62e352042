/*
 * Serves the MCP marketplace routes: a compiled-in catalog document is parsed once into entries,
 * listed with its `{data_dir}`/`{files_root}` argument marks expanded when the server has a data
 * directory, and installed by slug as a new MCP server row. Install reads the body, finds the
 * entry, checks its transport text, settles the install places (the default files root or a
 * caller's root), creates the directory or data files the args name, expands the args, and inserts
 * an enabled row. It then asks the MCP supervisor to reload, and only logs a reload failure. The
 * installed servers list reads rows back through the same repository.
 */
#include "api/services/marketplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <variant>

#include "api/services/catalog_fields.h"
#include "log/log.h"
#include "mcp/supervisor.h"
#include "types/ids.h"
#include "types/kinds.h"
#include "types/time.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

// The compiled-in document (generated from catalog/mcp_marketplace.json).
extern const std::string_view kMarketplaceCatalogJson;

namespace {

using types::Json;

constexpr std::string_view kMarketplaceLogTarget = "kestrune_api::marketplace";
constexpr std::string_view kDataDirMark = "{data_dir}";
constexpr std::string_view kFilesRootMark = "{files_root}";

// slug, name, description, category, transport and version go through `required`; the other fields
// are read as optional text or lists.
MarketplaceEntry read_entry(const Json& e) {
  catalog_fields::expect_object(e, "MarketplaceEntry");
  MarketplaceEntry out;
  out.slug = catalog_fields::text(catalog_fields::required(e, "slug"));
  out.name = catalog_fields::text(catalog_fields::required(e, "name"));
  out.description = catalog_fields::text(catalog_fields::required(e, "description"));
  out.name_zh = catalog_fields::optional_text(e, "name_zh");
  out.description_zh = catalog_fields::optional_text(e, "description_zh");
  out.category = catalog_fields::text(catalog_fields::required(e, "category"));
  out.transport = catalog_fields::text(catalog_fields::required(e, "transport"));
  out.version = catalog_fields::text(catalog_fields::required(e, "version"));
  out.command = catalog_fields::optional_text(e, "command");
  out.args = catalog_fields::text_list(e, "args");
  out.endpoint = catalog_fields::optional_text(e, "endpoint");
  out.env_keys = catalog_fields::text_list(e, "env_keys");
  out.source_url = catalog_fields::optional_text(e, "source_url");
  return out;
}

Json list_json(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// The next search starts past the inserted value, so the value is never rescanned. For example,
// "{data_dir}/x" with value "/d/{data_dir}" gives "/d/{data_dir}/x" after one replacement.
std::string replace_marks(std::string s, std::string_view mark, const std::string& value) {
  for (std::size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + value.size())) {
    s.replace(at, mark.size(), value);
  }
  return s;
}

// True when any argument contains the mark anywhere as a substring, not only as the whole
// argument.
bool args_name(const MarketplaceEntry& entry, std::string_view mark) {
  for (const auto& a : entry.args) {
    if (a.find(mark) != std::string::npos) return true;
  }
  return false;
}

// For errno 2 this gives the strerror text followed by " (os error 2)".
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The filesystem server's default root: made owner-only when missing.
void make_files_root(const std::filesystem::path& dir) {
  // EEXIST counts as success, so an existing entry at that path is accepted as it is. The 0700
  // mode only applies to a directory this call creates.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw web::ApiError::internal("create " + dir.string() + ": " + os_error_text(errno));
  }
}

// A file an entry keeps under the data directory (the SQLite server's
// database): created empty and owner-only when missing.
void make_data_file(const std::filesystem::path& file) {
  // O_CREAT without O_TRUNC leaves an existing file's contents alone. O_NOFOLLOW makes the open
  // fail when the last component is a symlink. Only the file's existence matters, so the
  // descriptor is closed at once.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw web::ApiError::internal("create " + file.string() + ": " + os_error_text(errno));
  ::close(fd);
}

// With no data directory the listing shows args with their marks unexpanded. Otherwise the files
// root is `<data_dir>/files`.
std::optional<InstallPlaces> listing_places(const AppState& state) {
  if (state.data_dir.empty()) return std::nullopt;
  return InstallPlaces{state.data_dir, state.data_dir / "files"};
}

struct InstallRequest {
  std::string slug;
  std::optional<std::string> root;
};

// {"slug": ..., "root": ...} or ["slug"].
InstallRequest read_install_request(const web::Request& request) {
  Json body = web::read_json_body(request);
  InstallRequest out;
  // The array form carries only a slug and never a root. For example, ["a","b"] is rejected with
  // "invalid length 2".
  if (body.is_array()) {
    if (body.size() != 1) {
      web::reject_json_shape("invalid length " + std::to_string(body.size()) +
                             ", expected struct InstallRequest with 1 element");
    }
    if (!body[0].is_string()) web::reject_json_shape(types::invalid_type_message(body[0], "a string"));
    out.slug = body[0].get<std::string>();
    return out;
  }
  web::JsonBodyFields fields(body, "InstallRequest");
  out.slug = fields.required_text("slug");
  out.root = fields.optional_text("root");
  return out;
}

}  // namespace

types::Diag CatalogError::diagnostic() const {
  return types::Diag::tuple("CatalogError", {types::Diag::text(display_)});
}

MarketplaceCatalog parse_marketplace_catalog(std::string_view text_in) {
  Json doc;
  try {
    // Duplicate keys make the parse fail. A JSON error is turned into a catalog failure through
    // catalog_fields::fail.
    doc = types::parse_json(text_in, types::JsonReadOptions{.duplicates = types::DuplicateKeys::Reject});
  } catch (const types::JsonError& e) {
    catalog_fields::fail(e.display());
  }
  catalog_fields::expect_object(doc, "MarketplaceCatalog");
  MarketplaceCatalog out;
  out.version = catalog_fields::u32(catalog_fields::required(doc, "version"));
  // Every entry goes through read_entry, so one malformed entry fails the whole catalog.
  for (const Json& e : catalog_fields::list(catalog_fields::required(doc, "entries"))) out.entries.push_back(read_entry(e));
  return out;
}

const MarketplaceCatalog& marketplace_catalog() {
  // The function-local static is initialised once. Because the error text is cached rather than a
  // parsed result, every later call throws the same message again without reparsing.
  static const std::variant<MarketplaceCatalog, std::string> parsed =
      []() -> std::variant<MarketplaceCatalog, std::string> {
    try {
      return parse_marketplace_catalog(kMarketplaceCatalogJson);
    } catch (const CatalogError& e) {
      return std::string(e.what());
    }
  }();
  if (const auto* err = std::get_if<std::string>(&parsed)) {
    throw std::runtime_error("catalog/mcp_marketplace.json must parse \xE2\x80\x94 fix the file: " + *err);
  }
  return std::get<MarketplaceCatalog>(parsed);
}

bool needs_install_places(const MarketplaceEntry& entry) {
  return args_name(entry, kDataDirMark) || args_name(entry, kFilesRootMark);
}

// Each argument is expanded on its own and keeps its position. The files root is substituted
// first, then the data directory.
std::vector<std::string> expand_install_args(const MarketplaceEntry& entry, const InstallPlaces& places) {
  std::vector<std::string> out;
  for (const auto& a : entry.args) {
    std::string v = replace_marks(a, kFilesRootMark, places.files_root.string());
    out.push_back(replace_marks(std::move(v), kDataDirMark, places.data_dir.string()));
  }
  return out;
}

// Absent optional fields are written as JSON null rather than left out. Args are expanded only
// when places are known.
Json marketplace_json(const MarketplaceCatalog& catalog, const std::optional<InstallPlaces>& places) {
  Json entries = Json::array();
  for (const auto& e : catalog.entries) {
    Json j = Json::object();
    j["slug"] = e.slug;
    j["name"] = e.name;
    j["description"] = e.description;
    j["name_zh"] = catalog_fields::text_or_null(e.name_zh);
    j["description_zh"] = catalog_fields::text_or_null(e.description_zh);
    j["category"] = e.category;
    j["transport"] = e.transport;
    j["version"] = e.version;
    j["command"] = catalog_fields::text_or_null(e.command);
    j["args"] = list_json(places ? expand_install_args(e, *places) : e.args);
    j["endpoint"] = catalog_fields::text_or_null(e.endpoint);
    j["env_keys"] = list_json(e.env_keys);
    j["source_url"] = catalog_fields::text_or_null(e.source_url);
    entries.push_back(std::move(j));
  }
  Json out = Json::object();
  out["version"] = catalog.version;
  out["entries"] = std::move(entries);
  return out;
}

Json mcp_server_view(const storage::McpServerRecord& row) {
  Json j = Json::object();
  j["id"] = row.id;
  j["name"] = row.name;
  j["version"] = row.version;
  // The transport enum is written in its text form.
  j["transport"] = std::string(types::to_string(row.transport));
  j["command"] = catalog_fields::text_or_null(row.command);
  j["args"] = list_json(row.args);
  j["env_keys"] = list_json(row.env_keys);
  j["endpoint"] = catalog_fields::text_or_null(row.endpoint);
  return j;
}

async::Task<web::Response> get_mcp_marketplace(AppState state, web::Request) {
  co_return web::Response::json(200, marketplace_json(marketplace_catalog(), listing_places(state)));
}

async::Task<web::Response> get_mcp_servers(AppState state, web::Request) {
  // A missing registry is an internal error here; install reports it as service unavailable
  // instead.
  if (!state.mcp_servers) throw web::ApiError::internal("MCP server registry not wired into AppState");
  std::vector<storage::McpServerRecord> rows = co_await state.mcp_servers->list_mcp_servers();
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(mcp_server_view(r));
  co_return web::Response::json(200, out);
}

async::Task<web::Response> install_mcp_marketplace(AppState state, web::Request request) {
  // The body is parsed before the repository check, so a malformed body is rejected even when no
  // repository is wired.
  InstallRequest body = read_install_request(request);
  if (!state.mcp_servers) throw web::ApiError::service_unavailable("MCP server repository not wired into AppState");
  const MarketplaceCatalog& catalog = marketplace_catalog();
  const MarketplaceEntry* entry = nullptr;
  // The first entry with a matching slug is used. An unknown slug ends in 404.
  for (const auto& e : catalog.entries) {
    if (e.slug == body.slug) {
      entry = &e;
      break;
    }
  }
  if (!entry) throw web::ApiError::not_found();
  // Transport text is checked only at install time, not when the catalog is parsed, so listing
  // still shows an entry with an unknown transport.
  std::optional<types::McpTransport> transport = types::parse_mcp_transport(entry->transport);
  if (!transport) {
    throw web::ApiError::invalid_request("catalog entry " + entry->slug +
                                         " has unknown transport: " + entry->transport);
  }

  std::vector<std::string> args = entry->args;
  // Entries whose args carry no marks keep their args verbatim and touch no files.
  if (needs_install_places(*entry)) {
    // A caller's root is used only when the entry's args name `{files_root}`; otherwise the root
    // is ignored.
    bool own_root = body.root && args_name(*entry, kFilesRootMark);
    if (own_root) {
      std::filesystem::path root(*body.root);
      std::error_code ec;
      // The error_code overload makes is_directory return false on failure instead of throwing.
      if (!root.is_absolute() || !std::filesystem::is_directory(root, ec)) {
        throw web::ApiError::invalid_request("root must be an absolute path to an existing directory");
      }
    }
    // The data directory is needed when args name `{data_dir}`, or when the files root defaults
    // under it. For example, an entry naming only `{files_root}` installs without a data directory
    // if a valid root is given.
    if (state.data_dir.empty() && (args_name(*entry, kDataDirMark) || !own_root)) {
      throw web::ApiError::service_unavailable("data directory not available");
    }
    InstallPlaces places{state.data_dir, own_root ? std::filesystem::path(*body.root) : state.data_dir / "files"};
    // Only the default root is created here; a caller's root must already exist.
    if (args_name(*entry, kFilesRootMark) && !own_root) make_files_root(places.files_root);
    for (const auto& a : entry->args) {
      // From each `{data_dir}/` occurrence to the end of the argument is taken as a file path,
      // expanded, and created. For example, "--db={data_dir}/x.db" with data_dir /srv creates
      // /srv/x.db, because the text before the mark is dropped. Parent directories are not
      // created.
      std::size_t at = a.find(std::string(kDataDirMark) + "/");
      if (at != std::string::npos) make_data_file(replace_marks(a.substr(at), kDataDirMark, places.data_dir.string()));
    }
    args = expand_install_args(*entry, places);
  }

  storage::McpServerRecord row;
  row.id = types::new_mcp_server_id();
  row.name = entry->name;
  row.version = entry->version;
  row.transport = *transport;
  row.command = entry->command;
  row.args = std::move(args);
  row.env_keys = entry->env_keys;
  row.endpoint = entry->endpoint;
  row.enabled = true;
  // Timestamps come from the real clock, and created_at equals updated_at on insert.
  row.created_at = types::Timestamp::now();
  row.updated_at = row.created_at;
  // The id is copied before the row is moved into the insert.
  std::string id = row.id;
  co_await state.mcp_servers->insert_mcp_server(std::move(row));

  // Without a supervisor the row is only stored. A reload failure (types::Error only) is logged
  // and the request still succeeds, since the row is already inserted.
  if (state.mcp_clients) {
    std::optional<std::string> failure;
    std::vector<mcp::McpKey> started;
    try {
      started = co_await state.mcp_clients->reload(state.mcp_servers);
    } catch (const types::Error& e) {
      failure = e.display();
    }
    if (failure) {
      log::warn(kMarketplaceLogTarget, "mcp marketplace install: supervisor reload failed", {{"slug", body.slug}, {"error", *failure}});
    } else if (!started.empty()) {
      log::info(kMarketplaceLogTarget, "mcp marketplace install: supervisor picked up new servers",
                {{"slug", body.slug}, {"started", mcp::format_keys(started)}});
    }
  }

  // The answer carries only the new row id and the entry's slug and name.
  Json out = Json::object();
  out["id"] = id;
  out["slug"] = entry->slug;
  out["name"] = entry->name;
  co_return web::Response::json(200, out);
}

}  // namespace kestrune::api
