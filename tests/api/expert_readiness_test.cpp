/*
 * Tests the experts readiness report and the pieces behind it. GET /v1/experts combines the
 * bundled prerequisites catalogue with MCP server names from the store and programs found by
 * probing, and answers 503 without a store. readiness_report applies the grouping rules to any
 * parsed catalogue. The probe tests check that probe text is never run as shell commands and that
 * slow probes are cut off with their process group. The catalogue tests cover one-time parsing
 * across threads and the reader's refusals.
 */
#include "api/services/expert_readiness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "api/routes.h"
#include "api_fixture.h"
#include "growing_window.h"
#include "process/process_support.h"
#include "repositories/support_repo7.h"
#include "web/router.h"

using namespace kestrune;
using testing_web::LogCapture;
using testing_web::make_request;
using testing_web::run;
using types::Json;
using types::parse_json;

namespace {

// Wires a migrated SQLite store in as the MCP server registry. get builds a fresh router each
// time, so state changes take effect. add_row inserts a stdio server row whose id is "mcp_" plus
// the name.
struct ReadinessFixture {
  storage::testing::MigratedStore store;
  api::AppState state = testing_api::test_state();
  ReadinessFixture() { state.mcp_servers = std::make_shared<storage::SqliteMcpServerRepository>(store.pool()); }
  web::Response get() {
    LogCapture quiet("error");
    web::Router router = api::build_api_router(state);
    return run(router.handle(make_request("GET", "/v1/experts")));
  }
  void add_row(const std::string& name, bool enabled = true) {
    store.exec("INSERT INTO mcp_servers (id, name, version, transport, command, enabled) VALUES ('mcp_" + name +
               "', '" + name + "', '1', 'stdio', 'x', " + (enabled ? "1" : "0") + ")");
  }
};

// Finds an expert's entry by key, or nullptr when the report has none.
const Json* expert_status(const Json& report, const std::string& key) {
  for (const auto& e : report["experts"]) {
    if (e["key"] == key) return &e;
  }
  return nullptr;
}

TEST(ExpertReadiness, TheDataAnalystNeedsAnSqlSource) {
  ReadinessFixture r;
  web::Response before = r.get();
  ASSERT_EQ(before.status, 200) << before.body;
  Json report = parse_json(before.body);
  std::vector<std::string> top;
  for (auto it = report.begin(); it != report.end(); ++it) top.push_back(it.key());
  // The top-level keys come in this fixed order.
  EXPECT_EQ(top, (std::vector<std::string>{"version", "offline_hint", "offline_hint_en", "experts"}));
  EXPECT_EQ(report["version"], 1);
  EXPECT_EQ(report["offline_hint_en"],
            "Offline deploy: packages live on a local share / internal index. Point `UV_INDEX_URL` / `PIP_INDEX_URL` "
            "at it before installing (or `uv tool install --find-links <dir>` from a local wheel dir).");
  // With no servers registered, both SQL alternatives and every optional add-on are unsatisfied,
  // so the expert is not ready.
  const Json* analyst = expert_status(report, "data-analyst");
  ASSERT_NE(analyst, nullptr);
  EXPECT_EQ(*analyst, parse_json(R"json({
    "key":"data-analyst","persona_name":"数据分析助手","name":"Data Analyst Assistant","name_zh":"数据分析助手",
    "summary":"Query and analyze data over a connected SQL database.","summary_zh":"连上 SQL 数据库,查询与分析数据。",
    "ready":false,
    "required":[{"label":"At least one SQL data source (Postgres OR SQLite)",
                 "label_zh":"至少一个 SQL 数据源(Postgres 或 SQLite)","satisfied":false,
                 "any_of":[{"kind":"mcp","id":"postgres","label":"postgres","satisfied":false,"install":"postgres"},
                           {"kind":"mcp","id":"sqlite","label":"sqlite","satisfied":false,"install":"sqlite"}]}],
    "optional":[{"slug":"filesystem","name":"filesystem","name_zh":"文件系统","installed":false},
                {"slug":"fetch","name":"fetch","name_zh":"网页抓取","installed":false},
                {"slug":"memory","name":"memory","name_zh":"内存知识图谱","installed":false}]})json"));

  // A disabled row counts as registered; a name no entry carries counts for nothing.
  r.add_row("sqlite", /*enabled=*/false);
  // any_of needs only one entry, so the "sqlite" row alone satisfies the group and makes the
  // expert ready. "memory-fork" leaves the "memory" add-on, optional[2], uninstalled.
  r.add_row("memory-fork");
  Json after = parse_json(r.get().body);
  const Json* ready = expert_status(after, "data-analyst");
  EXPECT_EQ((*ready)["ready"], true);
  EXPECT_EQ((*ready)["required"][0]["satisfied"], true);
  EXPECT_EQ((*ready)["required"][0]["any_of"][1]["satisfied"], true);
  EXPECT_EQ((*ready)["optional"][2]["installed"], false);
}

TEST(ExpertReadiness, WithoutAStoreTheRouteIsUnavailable) {
  ReadinessFixture r;
  r.state.mcp_servers.reset();
  web::Response res = r.get();
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(parse_json(res.body)["message"], "service unavailable: MCP server store not available");
}

TEST(ExpertReadiness, ReportRulesForGroupsItemsAndAddOns) {
  // Unknown top-level fields are ignored and the version is passed through as given.
  api::ExpertPrerequisites p = api::parse_expert_prerequisites(R"({
    "version": 7, "ignored": true,
    "experts": [
      {"key": "free", "persona_name": "p", "name": "Free", "required": [], "optional": ["nowhere"]},
      {"key": "empty-group", "persona_name": "p", "name": "E", "required": [{"label": "none", "any_of": []}],
       "optional": []},
      {"key": "tools", "persona_name": "p", "name": "T", "optional": [],
       "required": [{"label": "a program", "any_of": [
          {"kind": "package", "id": "jq", "probe": "jq", "install": "apt-get install jq"},
          {"kind": "package", "id": "yq", "probe": "yq"},
          {"kind": "mcp", "slug": "not-in-catalogue"}]}]}]})");
  // The last two arguments are the registered server names and the programs already found.
  Json report = api::readiness_report(p, api::marketplace_catalog(), {"not-in-catalogue"}, {"yq"});
  EXPECT_TRUE(report["offline_hint"].is_null());
  EXPECT_EQ(report["version"], 7);
  const Json& free = report["experts"][0];
  // No required groups means ready. An optional slug outside the catalogue falls back to the slug
  // as its name, with a null name_zh.
  EXPECT_EQ(free["ready"], true);
  EXPECT_TRUE(free["name_zh"].is_null());
  EXPECT_EQ(free["optional"][0], parse_json(R"({"slug":"nowhere","name":"nowhere","name_zh":null,"installed":false})"));
  // A group with an empty any_of is never satisfied, so this expert is not ready.
  EXPECT_EQ(report["experts"][1]["ready"], false);
  EXPECT_EQ(report["experts"][1]["required"][0]["satisfied"], false);
  const Json& items = report["experts"][2]["required"][0]["any_of"];
  // A package label falls back to its id, and install is null when the catalogue gives none.
  EXPECT_EQ(items[0], parse_json(R"({"kind":"package","id":"jq","label":"jq","satisfied":false,
                                     "install":"apt-get install jq"})"));
  EXPECT_EQ(items[1], parse_json(R"({"kind":"package","id":"yq","label":"yq","satisfied":true,"install":null})"));
  // Only catalogue slugs can be installed, whatever the registry holds.
  EXPECT_EQ(items[2]["satisfied"], false);
  // One satisfied entry, yq, is enough for the group and so for the expert.
  EXPECT_EQ(report["experts"][2]["ready"], true);

  // An expert missing its required fields, or an item kind other than mcp or package, is refused
  // with CatalogError.
  EXPECT_THROW(api::parse_expert_prerequisites(R"({"version":1,"experts":[{"key":"k"}]})"), api::CatalogError);
  EXPECT_THROW(api::parse_expert_prerequisites(
                   R"({"version":1,"experts":[{"key":"k","persona_name":"p","name":"n","optional":[],
                       "required":[{"label":"l","any_of":[{"kind":"pip","id":"x"}]}]}]})"),
               api::CatalogError);
}

TEST(ExpertReadiness, ProbesLookProgramsUpWithoutRunningShellText) {
  storage::testing::TempDir dir;
  std::string marker = dir.file("pwned");
  struct Case {
    std::string probe;
    bool found;
  };
  // Separators and command substitution stay part of the probed name, so these look for programs
  // with those literal names and find none.
  const Case cases[] = {
      {"sh", true},
      {"kestrune-no-such-program", false},
      {"true; touch " + marker, false},
      {"$(touch " + marker + ")", false},
  };
  for (const auto& c : cases) {
    std::string probe = c.probe;
    EXPECT_EQ(run(api::probe_program(probe, api::ProbeOptions{})), c.found) << c.probe;
  }
  // The marker file never appears, so neither probe's text was run.
  EXPECT_FALSE(std::filesystem::exists(marker));
  api::ProbeOptions missing_shell;
  // Probes go through options.shell; with no shell at that path even "sh" is reported as not
  // found.
  missing_shell.shell = dir.file("no-shell");
  EXPECT_FALSE(run(api::probe_program("sh", missing_shell)));
}

// Reads whitespace-separated integers until the first non-number or end of file; a missing file
// gives an empty list.
std::vector<int> readiness_numbers_in(const std::string& path) {
  std::ifstream in(path);
  std::vector<int> out;
  for (int n; in >> n;) out.push_back(n);
  return out;
}

TEST(ExpertReadiness, SlowProbesAreCutOffAndRepeatedPairsProbedOnce) {
  storage::testing::TempDir dir;
  std::string calls = dir.file("calls");
  std::string sleeper = dir.file("sleeper");
  // A shell that records each probe; "slow" hangs, "fast" succeeds.
  std::string shell = dir.file("probe-shell");
  // The fake shell reads the probe from its second argument. Its slow branch backgrounds a sleep,
  // records that pid and waits on it, so it outlives any limit.
  std::ofstream(shell) << "#!/bin/sh\necho $$ >> " << calls << "\n"
                       << "case \"$2\" in *slow*) sleep 60 & echo $! > " << sleeper
                       << "; wait ;; *fast*) exit 0 ;; *) exit 1 ;; esac\n";
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  api::ExpertPrerequisites p = api::parse_expert_prerequisites(R"({"version":1,"experts":[
    {"key":"k","persona_name":"p","name":"n","optional":[],"required":[
      {"label":"a","any_of":[{"kind":"package","id":"slow","probe":"slow"},{"kind":"package","id":"fast","probe":"fast"}]},
      {"label":"b","any_of":[{"kind":"package","id":"fast","probe":"fast"},{"kind":"package","id":"slow","probe":"slow"}]}]}]})");
  // The same two probes in both groups collapse to two distinct pairs.
  EXPECT_EQ(api::probe_pairs(p).size(), 2u);

  storage::testing::MigratedStore store;
  auto registry = std::make_shared<storage::SqliteMcpServerRepository>(store.pool());
  // Both probes have to start, and the fast one to end, within the limit: a
  // loaded machine that starts them late is given a longer one.
  std::vector<int> pids, sleepers;
  // Each attempt clears the record files and runs with the current limit. A result counts only
  // when the slow probe got as far as starting its sleep and the fast one finished.
  auto probed = test_timing::in_growing_window(std::chrono::milliseconds(300), [&](std::chrono::milliseconds limit) {
    std::filesystem::remove(calls);
    std::filesystem::remove(sleeper);
    api::ProbeOptions options;
    options.shell = shell;
    options.limit = limit;
    Json report = run(api::expert_readiness(p, registry, options));
    pids = readiness_numbers_in(calls);
    sleepers = readiness_numbers_in(sleeper);
    const bool fast_ended = report["experts"][0]["required"][0]["any_of"][1]["satisfied"] == true;
    return sleepers.size() == 1 && fast_ended ? std::optional(report) : std::nullopt;
  });
  ASSERT_TRUE(probed) << "the probes never ran within the limit";
  // Two recorded shells, not four, show each distinct pair was probed once across both groups.
  ASSERT_EQ(pids.size(), 2u);
  const Json& report = *probed;
  const Json& a = report["experts"][0]["required"][0]["any_of"];
  EXPECT_EQ(a[0]["satisfied"], false);
  EXPECT_EQ(a[1]["satisfied"], true);
  EXPECT_EQ(report["experts"][0]["ready"], true);
  // The slow probe was stopped with its whole group, not left behind.
  EXPECT_FALSE(testing_process::is_alive(pids[0]));
  EXPECT_TRUE(testing_process::wait_until_gone(sleepers[0]));
}

}  // namespace

namespace {

// Eight threads ask for the catalogue at once. All get the same object, and the counter shows a
// single parse.
TEST(ExpertCatalogue, ParsedOnceForEveryThreadAndHoldsTheDataAnalyst) {
  std::vector<const api::ExpertPrerequisites*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &api::expert_prerequisites(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(api::expert_prerequisite_parse_count_for_tests(), 1);

  const api::ExpertPrerequisites& c = *seen[0];
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.offline_hint,
            "离线部署:包发布在本地共享盘/内网索引上。安装前设 `UV_INDEX_URL` / `PIP_INDEX_URL` 指向该地址(或把 wheel "
            "放进本地目录用 `uv tool install --find-links <dir>`)。具体地址见运维手册。");
  ASSERT_TRUE(c.offline_hint_en.has_value());
  ASSERT_FALSE(c.experts.empty());
  // The data analyst is the last entry; its one required group accepts either the postgres or the
  // sqlite MCP server.
  const api::ExpertBlueprint& analyst = c.experts.back();
  EXPECT_EQ(analyst.key, "data-analyst");
  EXPECT_EQ(analyst.persona_name, "数据分析助手");
  ASSERT_EQ(analyst.required.size(), 1u);
  ASSERT_EQ(analyst.required[0].any_of.size(), 2u);
  for (const auto& item : analyst.required[0].any_of) EXPECT_EQ(item.kind, api::RequirementItem::Kind::Mcp);
  EXPECT_EQ(analyst.required[0].any_of[0].slug, "postgres");
  EXPECT_EQ(analyst.required[0].any_of[1].slug, "sqlite");
  EXPECT_EQ(analyst.optional, (std::vector<std::string>{"filesystem", "fetch", "memory"}));
}

// Returns the CatalogError message; a parse that succeeds yields no message, so the caller's
// prefix check fails.
std::string catalogue_failure(const std::string& text) {
  try {
    api::parse_expert_prerequisites(text);
  } catch (const api::CatalogError& e) {
    return e.what();
  }
  return "";
}

TEST(ExpertCatalogue, ReaderRefusalsAndItemForms) {
  const std::string item_expert = R"({"key":"k","persona_name":"p","name":"n","required":[{"label":"l","any_of":[ITEM]}]})";
  // Builds a whole document around one item, including an unknown "_note" field that the reader
  // ignores.
  auto doc = [&](const std::string& item) {
    std::string e = item_expert;
    e.replace(e.find("ITEM"), 4, item);
    return R"({"_note":"x","version":1,"experts":[)" + e + "]}";
  };
  struct Case {
    std::string text;
    std::string want_prefix;
  };
  // Refusals are checked by message prefix: a missing or repeated field, an unknown kind, and a
  // package item without a probe.
  const std::vector<Case> refused = {
      {R"({"experts":[]})", "missing field `version`"},
      {R"({"version":1,"version":2,"experts":[]})", "duplicate field `version`"},
      {doc(R"({"kind":"npm","slug":"x"})"), "unknown variant `npm`, expected `mcp` or `package`"},
      {doc(R"({"slug":"x"})"), "missing field `kind`"},
      {doc(R"({"kind":"package","id":"x"})"), "missing field `probe`"},
  };
  for (const Case& c : refused) EXPECT_EQ(catalogue_failure(c.text).rfind(c.want_prefix, 0), 0u) << c.text;

  // "kind" last reads like "kind" first; install and optional may be absent,
  // optional texts may be null.
  api::ExpertPrerequisites p =
      api::parse_expert_prerequisites(doc(R"({"id":"jq","probe":"jq","kind":"package"})"));
  ASSERT_EQ(p.experts.size(), 1u);
  const api::RequirementItem& item = p.experts[0].required[0].any_of[0];
  EXPECT_EQ(item.kind, api::RequirementItem::Kind::Package);
  EXPECT_EQ(item.probe, "jq");
  EXPECT_FALSE(item.install.has_value());
  EXPECT_TRUE(p.experts[0].optional.empty());
  // An explicit null offline_hint reads as absent.
  EXPECT_FALSE(api::parse_expert_prerequisites(R"({"version":1,"offline_hint":null,"experts":[]})").offline_hint);
}

}  // namespace
