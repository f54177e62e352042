/*
 * Drives the MCP marketplace routes and the server registry through the full API router against a
 * migrated SQLite store. The tests cover listing the built-in catalogue, reading catalogue
 * documents strictly, listing registered rows, and installing an entry as a row.
 * MarketplaceFixture gives each test its own store, data directory and AppState, and builds a
 * fresh router for every request, so a change made to the state between sends takes effect on the
 * next one. Install results are checked through the store helpers and through the sqlite3 program.
 * The last test starts the installed server through a supervisor, from a directory of npm test
 * peers.
 */
#include "api/services/marketplace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/routes.h"
#include "api_fixture.h"
#include "mcp/supervisor.h"
#include "process/collect.h"
#include "repositories/support_repo7.h"
#include "test_paths.h"
#include "web/router.h"

using namespace kestrune;
using testing_web::json_request;
using testing_web::LogCapture;
using testing_web::make_request;
using testing_web::run;
using types::Json;
using types::parse_json;

namespace {

// Returns the keys in the object's own iteration order. The expected lists compared against it are
// not alphabetical ("version" before "entries"), so those checks rely on the Json type keeping
// fields in the order they were written.
std::vector<std::string> marketplace_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The API over a migrated store, with a data directory of its own and,
// optionally, a supervisor.
class MarketplaceFixture {
 public:
  // Members are declared store_, data_dir_, state_, so state_ is destroyed first and the
  // repository built on store_.pool() never outlives the store it reads.
  explicit MarketplaceFixture(bool with_supervisor = false) {
    state_.emplace(testing_api::test_state());
    state_->mcp_servers = std::make_shared<storage::SqliteMcpServerRepository>(store_.pool());
    state_->data_dir = data_dir_.path();
    if (with_supervisor) state_->mcp_clients = std::make_shared<mcp::McpSupervisor>();
  }
  api::AppState& state() { return *state_; }
  const storage::testing::MigratedStore& store() const { return store_; }
  std::string data_dir() const { return data_dir_.path().string(); }
  // A new router is built from the current state on every call, which is what lets tests reset
  // mcp_servers or clear data_dir and see the effect on the next request.
  web::Response send(web::Request r) {
    LogCapture quiet("error");
    web::Router router = api::build_api_router(*state_);
    return run(router.handle(std::move(r)));
  }
  // Sends the body as JSON with the JSON content type that json_request supplies; a request
  // without it is refused with 415 (see InstallRefusesBodiesOfTheWrongShape).
  web::Response install(std::string body) { return send(json_request("POST", "/v1/mcp/marketplace/install", body)); }

 private:
  storage::testing::MigratedStore store_;
  storage::testing::TempDir data_dir_;
  std::optional<api::AppState> state_;
};

// The catalogue must begin with exactly these eight slugs in this order. More entries may follow,
// since the listing test only asserts at least this many.
const std::vector<std::string> kRequiredSlugs = {"filesystem", "github", "postgres", "sqlite",
                                                 "obsidian",   "slack",  "fetch",    "memory"};

TEST(Marketplace, TheListingIsTheWholeCatalogueEveryTime) {
  MarketplaceFixture f;
  web::Response first = f.send(make_request("GET", "/v1/mcp/marketplace"));
  // The category query parameter filters nothing: the body must match the unfiltered listing byte
  // for byte.
  web::Response second = f.send(make_request("GET", "/v1/mcp/marketplace?category=files"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, second.body);
  Json doc = parse_json(first.body);
  EXPECT_EQ(marketplace_keys(doc), (std::vector<std::string>{"version", "entries"}));
  EXPECT_EQ(doc["version"], 1);
  ASSERT_GE(doc["entries"].size(), kRequiredSlugs.size());
  for (std::size_t i = 0; i < kRequiredSlugs.size(); ++i) {
    const Json& e = doc["entries"][i];
    EXPECT_EQ(e["slug"], kRequiredSlugs[i]);
    EXPECT_EQ(marketplace_keys(e), (std::vector<std::string>{"slug", "name", "description", "name_zh", "description_zh",
                                                    "category", "transport", "version", "command", "args",
                                                    "endpoint", "env_keys", "source_url"}));
    // Every required entry runs over stdio, so none carries an endpoint.
    EXPECT_TRUE(e["endpoint"].is_null());
    EXPECT_EQ(e["transport"], "stdio");
    EXPECT_TRUE(e["source_url"].is_string());
  }
  // One row whole, and the arguments install will store: pinned packages,
  // the filesystem root and the SQLite file under the data directory.
  EXPECT_EQ(doc["entries"][7], parse_json(R"({"slug":"memory","name":"memory",
    "description":"Lightweight knowledge graph in-memory store. Useful for prototyping persistent agent memory.",
    "name_zh":"内存知识图谱","description_zh":"轻量级内存知识图谱存储,适合为持久化 agent 记忆做原型。",
    "category":"data","transport":"stdio","version":"0.6.2","command":"npx",
    "args":["-y","@modelcontextprotocol/server-memory@0.6.2"],"endpoint":null,"env_keys":[],
    "source_url":"https://github.com/modelcontextprotocol/servers/tree/main/src/memory"})"));
  // Paths under the data directory are already substituted into args in the listing, not only when
  // a row is installed.
  EXPECT_EQ(doc["entries"][0]["args"],
            Json::array({"-y", "@modelcontextprotocol/server-filesystem@0.6.2", f.data_dir() + "/files"}));
  EXPECT_EQ(doc["entries"][3]["args"],
            Json::array({"mcp-server-sqlite@2025.4.25", "--db-path", f.data_dir() + "/mcp-sqlite.db"}));
  EXPECT_EQ(doc["entries"][4]["args"][1], "obsidian-mcp@1.0.6");
  EXPECT_EQ(doc["entries"][5]["args"][1], "@modelcontextprotocol/server-slack@2025.4.25");
  EXPECT_EQ(doc["entries"][1]["env_keys"], Json::array({"GITHUB_PERSONAL_ACCESS_TOKEN"}));
}

// Unknown fields are tolerated at both the document and entry level, and absent optional fields
// fall back to empty lists or nullopt; wrong types and missing required fields are refused.
TEST(Marketplace, CatalogueDocumentsAreReadStrictly) {
  const std::string base = R"("slug":"s","name":"n","description":"d","category":"c","transport":"stdio","version":"1")";
  api::MarketplaceCatalog minimal = api::parse_marketplace_catalog(R"({"version":2,"extra":true,"entries":[{)" + base +
                                                                   R"(,"unknown":[1]}]})");
  ASSERT_EQ(minimal.entries.size(), 1u);
  EXPECT_EQ(minimal.version, 2u);
  EXPECT_TRUE(minimal.entries[0].args.empty());
  EXPECT_TRUE(minimal.entries[0].env_keys.empty());
  EXPECT_EQ(minimal.entries[0].name_zh, std::nullopt);
  EXPECT_EQ(minimal.entries[0].command, std::nullopt);
  // When rendered, an entry without source_url shows null, and an entry without args shows an
  // empty array rather than omitting the field.
  Json listed = api::marketplace_json(minimal, std::nullopt)["entries"][0];
  EXPECT_TRUE(listed["source_url"].is_null());
  EXPECT_EQ(listed["args"], Json::array());

  struct Case {
    std::string doc;
    std::string error;
  };
  // Each refusal must carry this exact message text; the negative version is rejected as a type
  // error against an unsigned 32-bit field.
  const Case refused[] = {
      {R"({"version":1,"entries":[{"name":"n","description":"d","category":"c","transport":"stdio","version":"1"}]})",
       "missing field `slug`"},
      {R"({"version":1,"entries":[{"slug":"s","description":"d","category":"c","transport":"stdio","version":"1"}]})",
       "missing field `name`"},
      {R"({"entries":[]})", "missing field `version`"},
      {R"({"version":-1,"entries":[]})", "invalid type: integer `-1`, expected u32"},
      {R"({"version":1,"entries":[{)" + base + R"(,"args":"-y"}]})", "invalid type: string \"-y\", expected a sequence"},
      {R"({"version":1,"entries":[{)" + base + R"(,"name_zh":3}]})", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : refused) {
    try {
      api::parse_marketplace_catalog(c.doc);
      // Reached only when parsing did not throw, which counts as a failure for that case.
      ADD_FAILURE() << "read " << c.doc;
    } catch (const api::CatalogError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.doc;
    }
  }
  // A duplicated key inside one entry ("slug" given twice) is an error, not last-one-wins.
  EXPECT_THROW(api::parse_marketplace_catalog(R"({"version":1,"entries":[{)" + base + R"(,"slug":"t"}]})"),
               api::CatalogError);
}

// Rows are inserted straight into the table, bypassing install, to check how the listing renders
// and orders what is already stored.
TEST(Marketplace, TheRegistryListingShowsEveryRow) {
  MarketplaceFixture f;
  EXPECT_EQ(f.send(make_request("GET", "/v1/mcp/servers")).body, "[]");
  const std::string cols = "INSERT INTO mcp_servers (id, name, version, transport, command, args, env_keys, endpoint, "
                           "enabled, created_at, updated_at) VALUES ";
  f.store().exec(cols + "('mcp_b2', 'b', '2.0', 'stdio', 'run', '[\"x\"]', '[\"K\"]', NULL, 0, "
                        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  f.store().exec(cols + "('mcp_b1', 'b', '1.0', 'stdio', NULL, '[]', '[]', NULL, 1, "
                        "'2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z')");
  f.store().exec(cols + "('mcp_a', 'a', '1', 'http', NULL, '[]', '[]', 'https://mcp.example/x', 1, "
                        "'2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z')");
  web::Response r = f.send(make_request("GET", "/v1/mcp/servers"));
  ASSERT_EQ(r.status, 200);
  // Inserted b2, b1, a but listed a, b 1.0, b 2.0: sorted by name, then by the rows of one name in
  // ascending order. The enabled flag and the timestamps are not part of the listing.
  EXPECT_EQ(parse_json(r.body), parse_json(R"([
    {"id":"mcp_a","name":"a","version":"1","transport":"http","command":null,"args":[],"env_keys":[],
     "endpoint":"https://mcp.example/x"},
    {"id":"mcp_b1","name":"b","version":"1.0","transport":"stdio","command":null,"args":[],"env_keys":[],"endpoint":null},
    {"id":"mcp_b2","name":"b","version":"2.0","transport":"stdio","command":"run","args":["x"],"env_keys":["K"],
     "endpoint":null}])"));

  // With no repository in the state, listing servers is an internal_error (500), unlike install,
  // which answers 503 in that case.
  f.state().mcp_servers.reset();
  web::Response unwired = f.send(make_request("GET", "/v1/mcp/servers"));
  EXPECT_EQ(unwired.status, 500);
  EXPECT_EQ(parse_json(unwired.body)["code"], "internal_error");
}

// The store file as the sqlite3 program reads it.
std::string marketplace_sqlite3_query(const std::string& db, const std::string& sql) {
  // Runs the sqlite3 program as a separate process, so the row is read from the file on disk
  // rather than through the fixture's own connection pool.
  process::Command cmd{.program = "sqlite3", .args = {db, sql}};
  process::Collected out = run(process::run_collect(cmd, {}));
  return out.out.bytes;
}

TEST(Marketplace, InstallWritesOneRowPerEntry) {
  MarketplaceFixture f;
  // Extra fields in the install body are ignored.
  web::Response ok = f.install(R"({"slug":"memory","other":1})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json answer = parse_json(ok.body);
  EXPECT_EQ(marketplace_keys(answer), (std::vector<std::string>{"id", "slug", "name"}));
  std::string id = answer["id"].get<std::string>();
  // 36 characters, of which the "mcp_" prefix takes 4, leaving 32 after it.
  EXPECT_TRUE(id.starts_with("mcp_") && id.size() == 36) << id;
  EXPECT_EQ(answer["slug"], "memory");
  EXPECT_EQ(answer["name"], "memory");
  std::string row = marketplace_sqlite3_query(f.store().path(),
                                  "SELECT id, name, version, transport, command, args, env_keys, endpoint IS NULL, "
                                  "enabled, created_at = updated_at FROM mcp_servers");
  EXPECT_EQ(row, id + "|memory|0.6.2|stdio|npx|[\"-y\",\"@modelcontextprotocol/server-memory@0.6.2\"]|[]|1|1|1\n");

  // Installing the same slug again is not a no-op. The store refuses the second row, the API
  // reports a storage_error (500), and the count stays at one.
  web::Response again = f.install(R"({"slug":"memory"})");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(parse_json(again.body)["code"], "storage_error");
  EXPECT_EQ(f.store().count("SELECT COUNT(*) FROM mcp_servers"), 1);

  // Slugs are matched case-sensitively, so "MEMORY" is unknown (404) and writes nothing.
  EXPECT_EQ(f.install(R"({"slug":"MEMORY"})").status, 404);
  EXPECT_EQ(f.install(R"({"slug":"no-such-server"})").status, 404);
  EXPECT_EQ(f.store().count("SELECT COUNT(*) FROM mcp_servers"), 1);

  MarketplaceFixture fresh;
  // A one-element JSON array holding the slug is accepted as an alternative body form.
  web::Response as_list = fresh.install(R"(["memory"])");
  EXPECT_EQ(as_list.status, 200) << as_list.body;
  EXPECT_EQ(fresh.store().count("SELECT COUNT(*) FROM mcp_servers WHERE name = 'memory'"), 1);
}

TEST(Marketplace, InstallRefusesBodiesOfTheWrongShape) {
  MarketplaceFixture f;
  struct Case {
    const char* body;
    uint16_t status;
  };
  const Case cases[] = {
      {"{}", 422}, {"[]", 422}, {R"(["memory","github"])", 422}, {"[1]", 422}, {R"({"slug":1})", 422}, {"{", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(f.install(c.body).status, c.status) << c.body;
  // make_request passes no headers here, so the request lacks the JSON content type and is refused
  // with 415 before the body is read.
  EXPECT_EQ(f.send(make_request("POST", "/v1/mcp/marketplace/install", {}, R"({"slug":"memory"})")).status, 415);
  f.state().mcp_servers.reset();
  web::Response unwired = f.install(R"({"slug":"memory"})");
  // Without a repository, install answers 503 with a message naming the unwired repository.
  EXPECT_EQ(unwired.status, 503);
  EXPECT_EQ(parse_json(unwired.body)["message"], "service unavailable: MCP server repository not wired into AppState");
}

TEST(Marketplace, TheFilesystemServerIsRootedUnderTheDataDirectoryOrWhereAsked) {
  MarketplaceFixture f;
  ASSERT_EQ(f.install(R"({"slug":"filesystem"})").status, 200);
  std::string files = f.data_dir() + "/files";
  EXPECT_EQ(f.store().text("SELECT args FROM mcp_servers WHERE name = 'filesystem'"),
            R"(["-y","@modelcontextprotocol/server-filesystem@0.6.2",")" + files + R"("])");
  struct stat sb {};
  // Installing the filesystem entry creates the default root as a directory with mode 0700.
  ASSERT_EQ(::stat(files.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  MarketplaceFixture other;
  storage::testing::TempDir own;
  struct Case {
    std::string root;
    uint16_t status;
  };
  // Each custom root is refused with 400 invalid_request: a relative path, a path that does not
  // exist, and a path to a regular file.
  const Case refused[] = {{"relative/dir", 400}, {own.path().string() + "/missing", 400}, {own.file("plain"), 400}};
  // The file is created before the loop sends any request, so the third case sees an existing file
  // and not a missing path.
  std::ofstream(own.file("plain")) << "x";
  for (const auto& c : refused) {
    web::Response r = other.install(R"({"slug":"filesystem","root":)" + types::to_json_text(Json(c.root)) + "}");
    EXPECT_EQ(r.status, c.status) << c.root;
    EXPECT_EQ(parse_json(r.body)["code"], "invalid_request");
  }
  // A refused root leaves no row behind.
  EXPECT_EQ(other.store().count("SELECT COUNT(*) FROM mcp_servers"), 0);
  ASSERT_EQ(other.install(R"({"slug":"filesystem","root":)" + types::to_json_text(Json(own.path().string())) + "}").status, 200);
  EXPECT_EQ(other.store().text("SELECT args FROM mcp_servers"),
            R"(["-y","@modelcontextprotocol/server-filesystem@0.6.2",")" + own.path().string() + R"("])");
  // When a root is given, the default files directory under the data directory is not created.
  EXPECT_FALSE(std::filesystem::exists(other.data_dir() + "/files"));
}

TEST(Marketplace, TheSqliteServerKeepsItsDatabaseUnderTheDataDirectory) {
  MarketplaceFixture f;
  ASSERT_EQ(f.install(R"({"slug":"sqlite"})").status, 200);
  std::string db = f.data_dir() + "/mcp-sqlite.db";
  EXPECT_EQ(f.store().text("SELECT args FROM mcp_servers"),
            R"(["mcp-server-sqlite@2025.4.25","--db-path",")" + db + R"("])");
  struct stat sb {};
  ASSERT_EQ(::stat(db.c_str(), &sb), 0);
  // The SQLite server's database file is created up front with mode 0600.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  MarketplaceFixture unplaced;
  // With no data directory there is nowhere to place the database, so installing sqlite answers
  // 503.
  unplaced.state().data_dir.clear();
  EXPECT_EQ(unplaced.install(R"({"slug":"sqlite"})").status, 503);
}

// Runs `body` with the working directory set to `dir`, so that servers the
// supervisor starts (which inherit it) find the npm test peers there.
class MarketplaceWorkingDirectory {
 public:
  // current_path changes the working directory of the whole process, and the destructor restores
  // the saved one when the scope ends.
  explicit MarketplaceWorkingDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~MarketplaceWorkingDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// Installing with a supervisor makes it reload. A reload failure on another row is logged, not
// returned, so the install still answers 200.
TEST(Marketplace, InstallStartsTheServerAndReloadFailuresOnlyLog) {
  MarketplaceFixture f(/*with_supervisor=*/true);
  // An sse row registered by other means: every reload logs its failure.
  f.store().exec("INSERT INTO mcp_servers (id, name, version, transport, endpoint) "
                 "VALUES ('mcp_remote', 'remote', '1', 'sse', 'https://mcp.example/sse')");
  // npx finds the pinned package among the installed test peers, offline.
  MarketplaceWorkingDirectory peers(kestrune::testing::source_dir() + "/tests/peers/mcp-servers");
  // Captures info-level lines, so both the supervisor's warning and the marketplace's info line
  // can be counted.
  LogCapture log("info");
  web::Router router = api::build_api_router(f.state());
  web::Response r = run(router.handle(json_request("POST", "/v1/mcp/marketplace/install", R"({"slug":"memory"})")));
  EXPECT_EQ(r.status, 200) << r.body;
  // Exactly one warning shows that the install triggered exactly one reload.
  EXPECT_EQ(log.count("WARN kestrune_mcp::supervisor: mcp supervisor reload: spawn failed server=remote "
                      "error=\"invalid argument: sse transport supervisor pickup not implemented yet\""),
            1u);
  EXPECT_EQ(log.count("INFO kestrune_api::marketplace: mcp marketplace install: supervisor picked up new servers "
                      "slug=memory started=\"[McpKey { server_name: \\\"memory\\\", version: \\\"0.6.2\\\" }]\""),
            1u)
      << [&] {
           std::string all;
           for (auto& l : log.lines()) all += l + "\n";
           return all;
         }();
  std::vector<std::string> tools;
  // create_entities can only appear if the supervisor actually started the memory server and
  // listed its tools.
  for (auto& [client, tool] : f.state().mcp_clients->all_tools()) tools.push_back(tool.name);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "create_entities"), tools.end());
}

}  // namespace
