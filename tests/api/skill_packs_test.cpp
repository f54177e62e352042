// The skill-pack catalogue (the compiled-in document and the reader's
// refusals) and the installed-pack routes over a migrated store, with the
// sqlite3 program as the outside reader and writer of its rows.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <map>

#include "api/app_state.h"
#include "api/routes.h"
#include "api/services/skill_packs.h"
#include "api_fixture.h"
#include "repositories/sqlite3_tool.h"
#include "repositories/store_and_lock_probe.h"
#include "web/router.h"

using namespace kestrune;
using storage::testing::sqlite3_tool;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using types::Json;

namespace skill_packs_test {

// Member names in the order the parsed object yields them, for order-sensitive comparisons.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Linear search by exact slug. It returns nullptr when no pack matches; the pointer refers into
// catalog, so catalog must outlive its use.
const Json* pack_in(const Json& catalog, std::string_view slug) {
  for (const Json& p : catalog["packs"]) {
    if (p["slug"] == slug) return &p;
  }
  return nullptr;
}

// Builds the app state and, unless told otherwise, wires the installed-pack store over the
// migrated database. Then it builds the router once, which is why the router is held in an
// optional. db_ is declared before state_, so the store exists when the constructor body uses its
// pool.
class SkillApi {
 public:
  explicit SkillApi(bool with_store = true) : state_(testing_api::test_state()) {
    if (with_store) state_.installed_packs = std::make_shared<storage::SqliteInstalledSkillPackStore>(db_.pool());
    // Holds an error-level log capture while the router is built.
    testing_web::LogCapture quiet("error");
    router_.emplace(api::build_api_router(state_));
  }
  web::Response send(web::Request request) { return run(router_->handle(std::move(request))); }
  web::Response get(const std::string& target) { return send(make_request("GET", target)); }
  // Every POST goes to the install route, with the given JSON body.
  web::Response post(const std::string& body) { return send(json_request("POST", "/v1/skills/install", body)); }
  web::Response del(const std::string& id) { return send(make_request("DELETE", "/v1/skills/install/" + id)); }
  // Runs SQL text through the sqlite3 program against the store's file, outside the repository's
  // own connections.
  std::string sql(const std::string& text) const { return sqlite3_tool(db_.path(), text); }

 private:
  storage::testing::MigratedStore db_;
  api::AppState state_;
  std::optional<web::Router> router_;
};

// The catalogue body is identical with or without a query string and is compact JSON beginning
// with the version and packs members. It holds 37 packs with unique slugs, each with the same 11
// members in a fixed order.
TEST(SkillCatalogTest, ServesTheWholeCompiledInCatalogueWhateverTheQuery) {
  SkillApi api;
  auto plain = api.get("/v1/skills/catalog");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(testing_web::header(plain, "content-type"), "application/json");
  EXPECT_EQ(api.get("/v1/skills/catalog?category=dev").body, plain.body);
  EXPECT_EQ(plain.body.find("\n"), std::string::npos);
  // rfind with position 0 returns 0 only when the text starts with the given prefix.
  EXPECT_EQ(plain.body.rfind("{\"version\":1,\"packs\":[", 0), 0u);

  Json doc = types::parse_json(plain.body);
  const Json& packs = doc["packs"];
  ASSERT_EQ(packs.size(), 37u);
  EXPECT_EQ(packs.front()["slug"], "ar-collections");
  EXPECT_EQ(packs.back()["slug"], "release-notes-team");
  const std::vector<std::string> members = {"slug",     "name", "name_zh",  "description", "description_zh", "version",
                                            "category", "tier", "requires", "knobs",       "screenshot_url"};
  std::set<std::string> slugs;
  for (const Json& p : packs) {
    EXPECT_EQ(keys_of(p), members) << p["slug"];
    // insert reports false for a slug seen before.
    EXPECT_TRUE(slugs.insert(p["slug"].get<std::string>()).second) << p["slug"];
    EXPECT_EQ(keys_of(p["requires"]), (std::vector<std::string>{"feature_flags", "env_keys"}));
    for (const auto& [name, knob] : p["knobs"].items()) {
      const bool is_string = knob["type"] == "string";
      EXPECT_EQ(keys_of(knob).front(), "type") << name;
      // A knob carries enum exactly when its type is string.
      EXPECT_EQ(knob.contains("enum"), is_string) << name;
    }
    if (p["tier"] == "general" && p["slug"] != "release-notes-team") {
      EXPECT_NE(p["description"].get<std::string>().find("skill template"), std::string::npos) << p["slug"];
    }
  }

  const Json& pptx = *pack_in(doc, "pptx");
  EXPECT_EQ(pptx["knobs"], Json::object());
  EXPECT_TRUE(pptx["screenshot_url"].is_null());
  EXPECT_EQ(pptx["requires"], types::parse_json(R"({"feature_flags":[],"env_keys":[]})"));
  EXPECT_EQ(pack_in(doc, "pr-review")->at("screenshot_url"), "https://kestrune.dev/screenshots/pr-review.png");
  EXPECT_EQ(pack_in(doc, "rag-legal")->at("knobs")["collection_id"],
            types::parse_json(R"({"type":"string","enum":[],"default":"legal",)"
                        R"j("description":"RAG collection slug to search (must be indexed first)"})j"));
  // Checked against the raw text so that both the number rendering of 0.4 and the member order
  // after default are pinned.
  EXPECT_NE(plain.body.find(R"("runbook_match_threshold":{"type":"number","default":0.4,)"), std::string::npos);
  // This pack carries all 11 members.
  EXPECT_EQ(pack_in(doc, "sales-qualification")->size(), 11u);

  // Knobs compared as maps: one pack's whole set.
  Json expected = types::parse_json(R"({
    "review_scope": {"type":"string","enum":["full","diff_only"],"default":"diff_only",
                     "description":"Whether to review the full file or only changed lines"},
    "security_checks": {"type":"boolean","default":true,"description":"Run OWASP-aligned security pattern checks"},
    "require_tests": {"type":"boolean","default":true,"description":"Flag PRs that reduce test coverage"},
    "max_files_per_review": {"type":"integer","default":50,"description":"Skip review if PR touches more files than this"}
  })");
  // Both sides are copied into std::map so that the comparison ignores knob order. The size check
  // catches extra knobs.
  std::map<std::string, Json> want;
  for (const auto& [k, v] : expected.items()) want[k] = v;
  const Json& got_knobs = pack_in(doc, "pr-review")->at("knobs");
  std::map<std::string, Json> got;
  for (const auto& [k, v] : got_knobs.items()) got[k] = v;
  EXPECT_EQ(got.size(), want.size());
  // A name missing from got is inserted as null by operator[], so its value check fails.
  for (const auto& [k, v] : want) EXPECT_EQ(got[k], v) << k;
}

// Lookup compares slugs byte for byte: different case, a trailing space and the empty slug all
// miss.
TEST(SkillCatalogTest, FindComparesBytes) {
  ASSERT_NE(api::find_skill_pack("pr-review"), nullptr);
  EXPECT_EQ(api::find_skill_pack("pr-review")->version, "1.0.0");
  for (std::string_view miss : {"PR-REVIEW", "pr-review ", ""}) EXPECT_EQ(api::find_skill_pack(miss), nullptr) << miss;
}

// Builds a one-pack catalogue with the required members. The caller's text, starting with a comma,
// is placed after category.
std::string one_pack(const std::string& members) {
  return R"({"version":1,"packs":[{"slug":"s","name":"n","description":"d","version":"1","category":"c")" + members +
         "}]}";
}

// An unknown pack member is ignored, tier defaults to specialized, and requires and the optional
// texts default to empty or absent. A repeated knob name keeps the first position but takes the
// later definition, so k is an integer with default 3 and its earlier enum is gone.
TEST(SkillCatalogTest, ReaderDefaultsAndLaterKnobWins) {
  auto cat = api::parse_skill_pack_catalog(one_pack(
      R"(,"extra":[1],"knobs":{"k":{"default":1,"description":"a","type":"number","enum":["x"]},)"
      R"("k":{"description":"b","default":3,"type":"integer"},"f":{"type":"number","default":1,"description":"c"}})"));
  const auto& p = cat.packs.at(0);
  EXPECT_EQ(p.tier, "specialized");
  EXPECT_TRUE(p.requires_.feature_flags.empty() && p.requires_.env_keys.empty());
  EXPECT_FALSE(p.name_zh || p.description_zh || p.screenshot_url);
  ASSERT_EQ(p.knobs.size(), 2u);
  EXPECT_EQ(p.knobs[0].first, "k");
  EXPECT_EQ(p.knobs[0].second.type, api::KnobSchema::Type::Integer);
  EXPECT_EQ(p.knobs[0].second.integer_default, 3);
  std::string text = types::to_json_text(api::skill_pack_catalog_json(cat));
  // A number knob written with default 1 is rendered as 1.0.
  EXPECT_NE(text.find(R"("f":{"type":"number","default":1.0,"description":"c"})"), std::string::npos) << text;
}

TEST(SkillCatalogTest, ReaderRefusalsCarryLineAndColumn) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {one_pack(R"(,"knobs":{"k":{"default":1,"description":"a"}})"), "missing field `type`"},
      {one_pack(R"(,"knobs":{"k":{"type":"float","default":1,"description":"a"}})"),
       "unknown variant `float`, expected one of `integer`, `number`, `boolean`, `string`"},
      {one_pack(R"(,"knobs":{"k":{"type":"string","description":"a"}})"), "missing field `default`"},
      {one_pack(R"(,"knobs":{"k":{"type":"integer","default":1.5,"description":"a"}})"),
       "invalid type: floating point `1.5`, expected i64"},
      {one_pack(R"(,"knobs":{"k":{"type":"integer","type":"integer","default":1,"description":"a"}})"),
       "duplicate field `type`"},
      {one_pack(R"(,"slug":"again")"), "duplicate field `slug`"},
      {one_pack(R"(,"tier":null)"), "invalid type: null, expected a string"},
      {R"({"version":1,"packs":[{"slug":"s","name":"n","description":"d","version":"1"}]})",
       "missing field `category`"},
      {R"({"packs":[]})", "missing field `version`"},
      {R"({"version":1,"packs":[],})", "trailing comma"},
      {R"({"version":1,"packs":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    try {
      api::parse_skill_pack_catalog(c.doc);
      // Reached only when parsing accepted the document.
      ADD_FAILURE() << "accepted: " << c.doc;
    } catch (const types::JsonError& e) {
      // A prefix check, since the message may continue past the expected text.
      EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message() << "\n" << c.doc;
      EXPECT_EQ(e.line(), 1u) << c.doc;
      EXPECT_GT(e.column(), 0u) << c.doc;
    }
  }
}

// An install answers 200 with ten members in a fixed order and a fresh id, and the list then
// returns that same view. A second install of the slug answers 409, and DELETE works only by id.
TEST(InstalledPackRoutesTest, InstallListAndUninstall) {
  SkillApi api;
  EXPECT_EQ(api.get("/v1/skills/installed").body, "[]");

  auto r = api.post(R"({"pack_slug":"pr-review"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json view = types::parse_json(r.body);
  const std::vector<std::string> view_keys{"id",     "pack_id",          "name",    "version",     "description",
                                           "agents", "inbound_adapters", "outputs", "recorded_at", "activation_status"};
  EXPECT_EQ(keys_of(view), view_keys);
  EXPECT_EQ(view["pack_id"], "pr-review");
  EXPECT_EQ(view["name"], "PR Review Assistant");
  EXPECT_EQ(view["version"], "1.0.0");
  EXPECT_EQ(view["agents"], Json::array());
  EXPECT_EQ(view["activation_status"], "pending");
  const std::string id = view["id"];
  // 36 characters with '4' at index 14, the version digit of a hyphenated version-4 UUID.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // config is stored as the text null, not SQL NULL, and installed_at carries a +00:00 offset,
  // while the listed recorded_at ends in Z.
  std::string row = api.sql("SELECT typeof(config) || '|' || config || '|' || installed_at FROM installed_skill_packs");
  EXPECT_EQ(row.rfind("text|null|", 0), 0u) << row;
  EXPECT_EQ(row.substr(row.size() - 6), "+00:00") << row;
  Json listed = types::parse_json(api.get("/v1/skills/installed").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], view);
  EXPECT_EQ(keys_of(listed[0]), view_keys);
  EXPECT_EQ(listed[0]["recorded_at"].get<std::string>().back(), 'Z');

  // A second install of the slug, whatever the config: 409; the row stays.
  auto again = api.post(R"({"pack_id":"pr-review","config":{"x":1}})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(types::parse_json(again.body)["message"], "conflict: pack already installed");
  EXPECT_EQ(api.sql("SELECT config FROM installed_skill_packs"), "null");

  // Refusals: both names (422), an unknown slug (404, nothing written).
  auto both = api.post(R"({"pack_id":"pr-review","pack_slug":"pr-review"})");
  // Giving both names is a duplicate field, so they are one member under two names.
  EXPECT_EQ(both.status, 422);
  EXPECT_NE(both.body.find("duplicate field"), std::string::npos) << both.body;
  EXPECT_EQ(api.post(R"({"config":{}})").status, 422);
  // An unknown slug answers 404 and writes nothing; the count stays 1.
  EXPECT_EQ(api.post(R"({"pack_id":"no-such-pack"})").status, 404);
  EXPECT_EQ(api.sql("SELECT count(*) FROM installed_skill_packs"), "1");

  // DELETE by slug is 404; by id answers {"deleted": id} and the row goes.
  EXPECT_EQ(api.del("pr-review").status, 404);
  auto gone = api.del(id);
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"deleted":")" + id + R"("})");
  EXPECT_EQ(api.get("/v1/skills/installed").body, "[]");
}

// Rows written outside the API still list, in the order c, a, b here. A slug missing from the
// catalogue uses the slug as name with a null description. Non-string agents are dropped, and
// status is active only when agents remain, so c with an empty list stays pending.
TEST(InstalledPackRoutesTest, RowsWrittenElsewhereList) {
  SkillApi api;
  api.sql(
      "INSERT INTO installed_skill_packs (id, pack_slug, version, config, installed_at) VALUES "
      "('a', 'not-in-catalogue', '9', '{\"agents\":[\"a\",\"b\",3]}', '2026-01-01T00:00:00.5+00:00');"
      "INSERT INTO installed_skill_packs (id, pack_slug, version) VALUES ('b', 'pptx', '1.0.0');"
      "INSERT INTO installed_skill_packs (id, pack_slug, version, config, installed_at) VALUES "
      "('c', 'pdf', '1.0.0', '{\"agents\":[]}', '2025-06-01T00:00:00Z');");
  Json listed = types::parse_json(api.get("/v1/skills/installed").body);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "c");
  EXPECT_EQ(listed[0]["activation_status"], "pending");
  EXPECT_EQ(listed[1]["id"], "a");
  EXPECT_EQ(listed[1]["name"], "not-in-catalogue");
  EXPECT_TRUE(listed[1]["description"].is_null());
  EXPECT_EQ(listed[1]["agents"], types::parse_json(R"(["a","b"])"));
  EXPECT_EQ(listed[1]["activation_status"], "active");
  // The stored .5+00:00 is rendered as .500Z.
  EXPECT_EQ(listed[1]["recorded_at"], "2026-01-01T00:00:00.500Z");
  EXPECT_EQ(listed[2]["name"], "PPTX / Slide Decks");

  // One row that does not decode fails the whole list: the generic 500, the
  // store's text in the log only.
  api.sql("UPDATE installed_skill_packs SET config = 'not json' WHERE id = 'c'");
  testing_web::LogCapture log("error");
  auto r = api.get("/v1/skills/installed");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(types::parse_json(r.body)["message"], "internal error");
  EXPECT_TRUE(log.contains("skill pack store: backend error: ")) << ::testing::PrintToString(log.lines());
  // A config stored as a SQL blob rather than text also fails the list.
  api.sql("UPDATE installed_skill_packs SET config = X'7B7D' WHERE id = 'c'");
  EXPECT_EQ(api.get("/v1/skills/installed").status, 500);
}

// Two threads post the same slug at once, and exactly one gets 200 and the other 409. The multiset
// ignores which thread won.
TEST(InstalledPackRoutesTest, ConcurrentInstallsOfOneSlugLetOneWin) {
  SkillApi api;
  // Each thread blocks in arrive_and_wait until both have arrived, so the two posts overlap.
  std::latch start(2);
  auto install = [&] {
    start.arrive_and_wait();
    return api.post(R"({"pack_id":"doc-qa"})").status;
  };
  auto a = std::async(std::launch::async, install);
  auto b = std::async(std::launch::async, install);
  std::multiset<int> statuses = {a.get(), b.get()};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 409}));
}

// The body is decoded before the store is checked, so a malformed body still answers 400.
// Well-formed requests to each route answer 503 with the same message.
TEST(InstalledPackRoutesTest, WithoutTheStoreEveryRouteAnswers503AfterTheBody) {
  SkillApi api(false);
  EXPECT_EQ(api.post("{").status, 400);
  std::vector<web::Response> answers;
  answers.push_back(api.get("/v1/skills/installed"));
  answers.push_back(api.post(R"({"pack_id":"pr-review"})"));
  answers.push_back(api.del("x"));
  for (const auto& r : answers) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(types::parse_json(r.body)["message"], "service unavailable: skill pack repository not wired");
  }
}

// A PackRuntime whose rescan returns a fixed slug list, or throws types::Error when built with
// nullopt, so both the route's success and failure answers can be driven.
class ScriptedRescan final : public api::PackRuntime {
 public:
  explicit ScriptedRescan(std::optional<std::vector<std::string>> answer) : answer_(std::move(answer)) {}
  async::Task<std::vector<std::string>> rescan() override {
    if (!answer_) throw types::Error("read installed_skill_packs");
    co_return *answer_;
  }

 private:
  std::optional<std::vector<std::string>> answer_;
};

// With no runtime the route answers 503. A slug list answers 200 with an activated array, even
// when empty. A thrown error answers the generic 500, with its text logged after a backend error
// prefix.
TEST(PackRescanRouteTest, AnswersTheActivatedSlugsOrTheFailure) {
  // Created before the requests so that the failure's log line is captured.
  testing_web::LogCapture log("error");
  auto rescan_with = [](std::shared_ptr<api::PackRuntime> runtime) {
    api::AppState state = testing_api::test_state();
    state.pack_agents = std::move(runtime);
    web::Router router = api::build_api_router(state);
    return run(router.handle(make_request("POST", "/v1/admin/skills/rescan")));
  };
  auto none = rescan_with(nullptr);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(types::parse_json(none.body)["message"],
            "service unavailable: skill-pack agent rescan not wired (build without `packs`, or no persona/team store)");
  auto ok = rescan_with(std::make_shared<ScriptedRescan>(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"activated":["a","b"]})");
  EXPECT_EQ(rescan_with(std::make_shared<ScriptedRescan>(std::vector<std::string>{})).body, R"({"activated":[]})");
  auto failed = rescan_with(std::make_shared<ScriptedRescan>(std::nullopt));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(types::parse_json(failed.body)["message"], "internal error");
  EXPECT_TRUE(log.contains("backend error: read installed_skill_packs")) << ::testing::PrintToString(log.lines());
}

}  // namespace skill_packs_test
