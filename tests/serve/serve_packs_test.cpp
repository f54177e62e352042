// `kestrune serve` with an enabled installed skill pack: the boot scan
// activates its agent team, the rescan route reports it, and the
// installed-pack routes show it; sqlite3 plants and reads the rows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "repositories/sqlite3_tool.h"
#include "serve_e2e_support.h"
#include "types/json.h"

using namespace kestrune::testing;
using kestrune::storage::testing::sqlite3_tool;
using kestrune::types::Json;

namespace {

// Creates any missing parent directories first. The temporary ofstream is flushed and closed at
// the end of the statement, before the server reads the file.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(ServePacks, BootScanActivatesAnEnabledPackAndRescanReportsIt) {
  ServeEnv e;
  {  // A first start creates and migrates the store.
    // Run and stopped before the insert, so the table exists and sqlite3 writes while no server
    // holds the store.
    ServerProcess first({"serve", "--port", "0"}, e.env());
    ASSERT_TRUE(first.wait_for_output("running at")) << first.err();
    first.interrupt();
    ASSERT_EQ(first.wait(), 0) << first.err();
  }
  std::filesystem::path pack = std::filesystem::path(e.dir.path()) / "packs" / "demo";
  // The manifest names two agents, triage first and fixer second, with fixer as the lead.
  write_file(pack / "pack.yaml", "name: demo\nversion: 1.0.0\nagents: [triage.yaml, fixer.yaml]\nlead_agent: fixer\n");
  write_file(pack / "triage.yaml", "name: triage\nsystem_prompt: sort\n");
  write_file(pack / "fixer.yaml", "name: fixer\nllm:\n  model: m\ntools:\n  - name: a\n  - name: b\n");
  // The extra key "k":1 is kept when the scan rewrites this config (see the query below).
  const std::string config = R"({"enabled":true,"pack_dir":")" + pack.string() + R"(","k":1})";
  sqlite3_tool(e.db(), "INSERT INTO installed_skill_packs (id, pack_slug, version, config) VALUES ('r1', 'demo', "
                       "'1.0.0', '" + config + "');");

  ServerProcess p({"serve", "--port", "0"}, e.env());
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value_or(0);
  // Keeps only kestrune_core lines, each reduced to "LEVEL message k=v".
  auto events = log_events(p.err());
  // event_index matches by prefix, so any fields after the message do not matter.
  EXPECT_GE(event_index(events, "INFO serve: activated 1 pack agent team(s) from enabled packs"), 0) << p.err();

  // No body is given, so the POST goes without Content-Type or Content-Length.
  auto rescan = send_local_request(port, "POST", "/v1/admin/skills/rescan");
  EXPECT_EQ(rescan.status, 200);
  EXPECT_EQ(rescan.body, R"({"activated":["demo"]})");
  // The scan appends an "agents" list to the stored config. The list is ordered "demo/fixer",
  // "demo/triage", not in manifest order.
  EXPECT_EQ(sqlite3_tool(e.db(), "SELECT config FROM installed_skill_packs;"),
            R"({"enabled":true,"pack_dir":")" + pack.string() + R"(","k":1,"agents":["demo/fixer","demo/triage"]})");
  // Each agent becomes a persona named "<pack>/<agent>". fixer gets default model "m" from
  // llm.model, yet its tools a and b leave tool_allowlist NULL ('-'). sqlite3_tool's output has no
  // trailing newline, unlike ServeEnv::sql.
  EXPECT_EQ(sqlite3_tool(e.db(), "SELECT name || ':' || ifnull(default_model, '-') || ':' || "
                                 "ifnull(tool_allowlist, '-') FROM personas WHERE name LIKE 'demo/%' ORDER BY name;"),
            "demo/fixer:m:-\ndemo/triage:-:-");
  // Exactly one team is created, named after the pack.
  EXPECT_EQ(sqlite3_tool(e.db(), "SELECT count(*) FROM expert_teams WHERE name = 'demo';"), "1");

  auto listed = send_local_request(port, "GET", "/v1/skills/installed");
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json views = kestrune::types::parse_json(listed.body);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["activation_status"], "active");
  EXPECT_EQ(views[0]["name"], "demo");

  auto installed = send_local_request(port, "POST", "/v1/skills/install", R"({"pack_slug":"pr-review"})");
  EXPECT_EQ(installed.status, 200) << installed.body;
  // A pack installed from the catalogue stays "pending" rather than "active" until it is
  // activated.
  EXPECT_EQ(kestrune::types::parse_json(installed.body)["activation_status"], "pending");
  auto catalog = send_local_request(port, "GET", "/v1/skills/catalog?category=dev");
  // The dev category of the catalogue holds 37 packs.
  EXPECT_EQ(kestrune::types::parse_json(catalog.body)["packs"].size(), 37u);

  p.interrupt();
  EXPECT_EQ(p.wait(), 0) << p.err();
}

TEST(ServePacks, WithTheSchedulerOnEnabledPacksGetTheirAnomalyAndWatchJobs) {
  ServeEnv e;
  auto env = e.env();
  // The same env, with the scheduler on, is used for both starts.
  env["KESTRUNE_SCHEDULER__ENABLED"] = "true";
  {
    ServerProcess first({"serve", "--port", "0"}, env);
    ASSERT_TRUE(first.wait_for_output("running at")) << first.err();
    first.interrupt();
    ASSERT_EQ(first.wait(), 0) << first.err();
  }
  std::filesystem::path pack = std::filesystem::path(e.dir.path()) / "packs" / "demo";
  write_file(pack / "pack.yaml", "name: demo\nversion: 1.0.0\nwatches: [w1.yaml]\nanomalies: [a1.yaml]\n");
  write_file(pack / "w1.yaml",
             "id: w1\nsource: {kind: sql, query: 'SELECT id FROM sessions'}\nschedule: {kind: interval_secs, secs: 30}\n"
             "on_match: {action: notify, target: 'log:ops'}\n");
  // The window, detector and cool_off fields are not carried into the stored job payload checked
  // below.
  write_file(pack / "a1.yaml",
             "id: a1\nkpi_query: SELECT count(*) FROM sessions\nwindow: 60\n"
             "detector: {kind: z_score, sigma_threshold: 3, min_count: 5}\ncool_off: 0\n"
             "on_anomaly: {kind: notify, channel: 'log:ops'}\n");
  // A second enabled pack whose anomaly document does not parse: skipped.
  std::filesystem::path broken = std::filesystem::path(e.dir.path()) / "packs" / "broken";
  write_file(broken / "pack.yaml", "name: broken\nversion: '1'\nanomalies: [bad.yaml]\n");
  // "id: [" opens a flow sequence that never closes, so this document fails to parse and its pack
  // is skipped with a warning.
  write_file(broken / "bad.yaml", "id: [\n");
  // A third whose documents are a FIFO no one writes to and a link to an
  // endless device: skipped unread, and the server still binds.
  std::filesystem::path stuck = std::filesystem::path(e.dir.path()) / "packs" / "stuck";
  write_file(stuck / "pack.yaml",
             "name: stuck\nversion: '1'\nanomalies: [a.yaml]\nwatches: [w.yaml]\nagents: [a.yaml]\n");
  // A FIFO with no writer would block any read, and /dev/zero never ends. The expected read
  // errors, plus a server that still reaches "running at", show that neither file stopped the
  // boot.
  ASSERT_EQ(::mkfifo((stuck / "a.yaml").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", stuck / "w.yaml");
  // Three enabled rows are planted; only the first has documents that load.
  sqlite3_tool(e.db(), "INSERT INTO installed_skill_packs (id, pack_slug, version, config) VALUES "
                       "('r1', 'demo', '1', '{\"enabled\":true,\"pack_dir\":\"" + pack.string() + "\"}'), "
                       "('r2', 'broken', '1', '{\"enabled\":true,\"pack_dir\":\"" + broken.string() + "\"}'), "
                       "('r3', 'stuck', '1', '{\"enabled\":true,\"pack_dir\":\"" + stuck.string() + "\"}');");

  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  auto events = log_events(p.err());
  // One anomaly job and one watch job are wired, both from demo; broken and stuck add none.
  EXPECT_GE(event_index(events, "INFO serve: wired 1 pack anomaly job(s) from enabled packs"), 0) << p.err();
  EXPECT_GE(event_index(events, "INFO serve: wired 1 pack watch job(s) from enabled packs"), 0) << p.err();
  EXPECT_GE(event_index(events, "WARN failed to wire pack anomalies; skipping"), 0) << p.err();
  for (const std::string& unread : {"anomaly spec " + (stuck / "a.yaml").string(),
                                   "watch spec " + (stuck / "w.yaml").string()}) {
    // Each unread document appears in an error field shaped "read <kind> spec <path>".
    EXPECT_NE(p.err().find("error=\"read " + unread + "\""), std::string::npos) << unread << "\n" << p.err();
  }
  p.interrupt();
  EXPECT_EQ(p.wait(), 0) << p.err();

  // Job ids take the form "pack:<slug>:<kind>:<spec id>" and names "<slug> · <id>" (U+00B7). The
  // payload holds the kind, the spec id and the query or source. Sinks come from the watch target
  // and the anomaly channel, here both "log:ops".
  EXPECT_EQ(sqlite3_tool(e.db(), "SELECT id || '|' || name || '|' || payload || '|' || sinks FROM scheduled_jobs "
                                 "WHERE id LIKE 'pack:%' ORDER BY id;"),
            "pack:demo:anomaly:a1|demo \u00b7 a1|{\"kind\":\"pack.anomaly\",\"spec_id\":\"a1\",\"kpi_query\":"
            "\"SELECT count(*) FROM sessions\"}|[\"log:ops\"]\n"
            "pack:demo:watch:w1|demo \u00b7 w1|{\"kind\":\"pack.watch\",\"spec_id\":\"w1\",\"source\":{\"kind\":\"sql\","
            "\"query\":\"SELECT id FROM sessions\"}}|[\"log:ops\"]");
}
