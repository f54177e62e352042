// Loading pack manifests and activating pack agent teams over a migrated
// store with the SQLite persona and team repositories; pack directories are
// written into a temporary directory per test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>

#include "core/pack_runtime.h"
#include "core/packs.h"
#include "personas/sqlite_store.h"
#include "repositories/store_and_lock_probe.h"
#include "repositories/store_and_log_capture.h"
#include "types/error.h"

using namespace kestrune;
using storage::testing::run_async;
using storage::testing::TempDir;
using Lines = std::vector<std::string>;

namespace pack_runtime_test {

// Parent directories are created first, so pack files can be written at any depth in a fresh
// temporary directory.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The demo pack: agents triage and fixer, fixer leads and declares tools.
std::filesystem::path write_demo_pack(const TempDir& dir, const std::string& lead = "fixer") {
  std::filesystem::path pack = dir.path() / "demo";
  // triage is listed as a bare path and fixer as a path: entry, so both list forms are read. The
  // lead name is substituted into the manifest.
  write_file(pack / "pack.yaml", "name: demo\nversion: 1.0.0\nagents:\n  - agents/triage.yaml\n  - path: agents/fixer.yaml\n"
                                 "lead_agent: " + lead + "\n");
  write_file(pack / "agents/triage.yaml", "name: triage\nsystem_prompt: sort things\n");
  // fixer sets a model and two tools while triage sets neither; the persona query below shows the
  // difference.
  write_file(pack / "agents/fixer.yaml",
             "name: fixer\nsystem_prompt: fix things\nllm:\n  model: m1\ntools:\n  - name: a\n  - name: b\n");
  return pack;
}

// The error's own message and the messages of its causes.
Lines chain_of(const std::function<void()>& fn) {
  // An empty result means fn returned normally. Any thrown exception is turned into its message
  // chain.
  try {
    fn();
  } catch (...) {
    return types::error_chain(std::current_exception());
  }
  return {};
}

// A migrated store with SQLite persona and team repositories sharing its pool, and a runtime over
// all three. install inserts a pack row with the given raw config text, and config reads that text
// back.
struct Activation {
  storage::testing::MigratedStore db;
  std::shared_ptr<personas::SqlitePersonaRepository> personas =
      std::make_shared<personas::SqlitePersonaRepository>(db.pool());
  std::shared_ptr<personas::SqliteTeamRepository> teams = std::make_shared<personas::SqliteTeamRepository>(db.pool());
  core::SqlitePackRuntime runtime{db.pool(), personas, teams};

  void install(const std::string& slug, const std::string& config) {
    db.exec("INSERT INTO installed_skill_packs (id, pack_slug, version, config) VALUES ('id-" + slug + "', '" + slug +
            "', '1', '" + config + "')");
  }
  Lines rescan() { return run_async(runtime.rescan()); }
  std::string config(const std::string& slug) {
    return db.text("SELECT config FROM installed_skill_packs WHERE pack_slug = '" + slug + "'");
  }
};

TEST(PackManifestTest, LoadFailuresAndChecks) {
  TempDir dir;
  auto pack = dir.path() / "p";
  // The manifest path is relative to dir.path(), which the error messages then show joined.
  auto load = [&] { run_async(core::load_pack_manifest(dir.path(), "p/pack.yaml")); };
  const std::string manifest = (pack / "pack.yaml").string();

  std::filesystem::create_directories(pack);
  // With no pack.yaml, the chain is the read context and then the OS error.
  EXPECT_EQ(chain_of(load), (Lines{"read pack manifest: " + manifest, "No such file or directory (os error 2)"}));
  // An empty file, two YAML documents in one file, and a manifest without a version each fail to
  // parse. Only the context line is checked because the parser's own text follows it.
  for (std::string text : {"", "name: a\nversion: '1'\n---\nname: b\nversion: '1'\n", "name: demo\n"}) {
    write_file(pack / "pack.yaml", text);
    Lines chain = chain_of(load);
    ASSERT_EQ(chain.size(), 2u) << text;
    EXPECT_EQ(chain[0], "parse pack manifest: " + manifest) << text;
  }
  // The first missing entry is reported (the second migration), not the
  // missing agent after it; a directory named as a watch passes.
  write_file(pack / "pack.yaml",
             "name: demo\nversion: '1'\nmigrations: [m1.sql, m2.sql]\nwatches: [w]\nagents: [gone.yaml]\n");
  write_file(pack / "m1.sql", "");
  std::filesystem::create_directories(pack / "w");
  EXPECT_EQ(chain_of(load),
            (Lines{"validate pack 'demo'", "migration path does not exist: " + (pack / "m2.sql").string()}));
  // With both migrations present the manifest loads, even though gone.yaml is empty. Loading
  // checks that listed agent files exist, not what they contain.
  write_file(pack / "m2.sql", "");
  write_file(pack / "gone.yaml", "");
  storage::testing::log_capture::LogCapture log;
  auto loaded = run_async(core::load_pack_manifest(dir.path(), "p/pack.yaml"));
  EXPECT_EQ(loaded.name, "demo");
  // One event is logged per load, with the counts of listed migrations and agents.
  auto events = log.matching("pack manifest loaded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("migrations=2"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("agents=1"), std::string::npos) << events[0];
}

// The one reader of pack files never waits on a FIFO and never reads
// without bound: what a link reaches must be a regular file of at most
// kMaxPackFileBytes, whichever pack file it is (the manifest here, the
// documents in PackJobWiring and PackActivationTest).
TEST(PackManifestTest, WhatIsNotARegularFileOrTooLargeIsRefusedWithoutReadingIt) {
  TempDir dir;
  const auto pack = dir.path() / "p";
  const auto manifest = pack / "pack.yaml";
  const auto real = dir.path() / "real.yaml";
  write_file(real, "name: demo\nversion: '1'\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;  // empty: the manifest loads
  };
  const std::string too_large =
      "larger than the limit of a pack file (" + std::to_string(core::kMaxPackFileBytes) + " bytes)";
  // A directory passes the type check and fails at the read with the OS error. The FIFO and the
  // device are refused by their type alone.
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); }, "not a regular file (a FIFO)"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", manifest); },
       "not a regular file (a character device)"},
      {"a directory", [&] { std::filesystem::create_directory(manifest); }, "Is a directory (os error 21)"},
      {"one byte over the limit",
       [&] {
         write_file(manifest, "name: demo\nversion: '1'\n");
         std::filesystem::resize_file(manifest, core::kMaxPackFileBytes + 1);
       },
       too_large},
      {"a link to a file over the limit",
       [&] {
         write_file(dir.path() / "big.yaml", "");
         std::filesystem::resize_file(dir.path() / "big.yaml", core::kMaxPackFileBytes + 1);
         std::filesystem::create_symlink(dir.path() / "big.yaml", manifest);
       },
       too_large},
      {"a link to a regular file", [&] { std::filesystem::create_symlink(real, manifest); }, ""},
      {"exactly at the limit",
       [&] {
         // The head ends in '#', so the padding is a YAML comment and the file still parses at
         // exactly kMaxPackFileBytes.
         const std::string head = "name: demo\nversion: '1'\n#";
         write_file(manifest, head + std::string(core::kMaxPackFileBytes - head.size(), 'x'));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty pack directory, so the previous case's manifest, FIFO or link
    // is gone.
    std::filesystem::remove_all(pack);
    std::filesystem::create_directories(pack);
    c.plant();
    Lines chain = chain_of([&] { run_async(core::load_pack_manifest(dir.path(), "p/pack.yaml")); });
    if (c.reason.empty()) {
      EXPECT_EQ(chain, Lines{});
    } else {
      EXPECT_EQ(chain, (Lines{"read pack manifest: " + manifest.string(), c.reason}));
    }
  }
}

TEST(PackManifestTest, EmptyPackDirReadsPackYamlInTheWorkingDirectory) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  // The working directory is switched to the temporary directory for the load and restored right
  // after.
  std::filesystem::current_path(dir.path());
  write_file(dir.path() / "pack.yaml", "name: here\nversion: '1'\nanomalies: [a.yaml]\n");
  Lines chain = chain_of([] { run_async(core::load_pack_manifest(core::current_dir_or_dot(), "pack.yaml")); });
  std::filesystem::current_path(old);
  // The directory passed in is joined to the listed path, so the error shows the full path of
  // a.yaml.
  EXPECT_EQ(chain, (Lines{"validate pack 'here'", "anomaly spec path does not exist: " +
                                                      (dir.path() / "a.yaml").string()}));
  // With an empty pack dir the listed path stays relative and the error names a.yaml alone. The
  // working directory is restored before the rethrow reaches chain_of.
  Lines bare = chain_of([&] {
    std::filesystem::current_path(dir.path());
    try {
      run_async(core::load_pack_manifest("", "pack.yaml"));
    } catch (...) {
      std::filesystem::current_path(old);
      throw;
    }
  });
  EXPECT_EQ(bare, (Lines{"validate pack 'here'", "anomaly spec path does not exist: a.yaml"}));
}

TEST(PackActivationTest, ListEnabledPacksSkipsBadConfigs) {
  Activation a;
  // enabled given as the string "true" does not count as enabled, and no log line names the slug.
  a.install("s-string", R"({"enabled":"true","pack_dir":"/x"})");
  // An enabled pack without pack_dir is skipped with a warning.
  a.install("s-nodir", R"({"enabled":true})");
  // Config text that is not JSON is skipped with a warning.
  a.install("s-bad", "not json");
  a.install("s-off", R"({"enabled":false,"pack_dir":"/x"})");
  // An empty pack_dir string is still present, so s-ok is listed with it.
  a.install("s-ok", R"({"pack_dir":"","enabled":true})");
  // A config stored as a BLOB is not listed either.
  a.db.exec("INSERT INTO installed_skill_packs (id, pack_slug, version, config) VALUES ('b', 's-blob', '1', "
            "X'7B7D')");
  storage::testing::log_capture::LogCapture log;
  auto packs = run_async(core::list_enabled_packs(a.db.pool()));
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].slug, "s-ok");
  EXPECT_EQ(packs[0].pack_dir, "");
  EXPECT_EQ(log.matching("enabled pack has no pack_dir in config; skipping").size(), 1u);
  EXPECT_EQ(log.matching("installed pack has unparseable config JSON; skipping").size(), 1u);
  EXPECT_TRUE(log.matching("s-string").empty());
}

TEST(PackActivationTest, ActivatesTheDemoTeamOnceAndRecordsItsAgents) {
  TempDir dir;
  auto pack = write_demo_pack(dir);
  Activation a;
  // The extra key k must come through the rewrite that adds the agents array.
  a.install("demo", R"({"enabled":true,"pack_dir":")" + pack.string() + R"(","k":1})");
  EXPECT_EQ(a.rescan(), Lines{"demo"});
  EXPECT_EQ(a.config("demo"),
            R"({"enabled":true,"pack_dir":")" + pack.string() + R"(","k":1,"agents":["demo/fixer","demo/triage"]})");
  // Each persona as name, default model and tool allowlist, with '-' for NULL. fixer gets model m1
  // and no allowlist despite declaring tools.
  EXPECT_EQ(a.db.text("SELECT group_concat(name || ':' || ifnull(default_model, '-') || ':' || "
                      "ifnull(tool_allowlist, '-'), ' ') FROM (SELECT * FROM personas ORDER BY name)"),
            "demo/fixer:m1:- demo/triage:-:-");
  auto teams = run_async(a.teams->list());
  ASSERT_EQ(teams.size(), 1u);
  // Finds a persona id by name, or a default Uuid when none matches.
  auto by_name = [&](const std::string& n) {
    for (const auto& p : run_async(a.personas->list())) {
      if (p.name == n) return p.id;
    }
    return personas::Uuid{};
  };
  EXPECT_EQ(teams[0].name, "demo");
  EXPECT_EQ(teams[0].lead_persona_id, by_name("demo/fixer"));
  // Members list the lead first, then the others in manifest order.
  EXPECT_EQ(teams[0].member_persona_ids, (std::vector<personas::Uuid>{by_name("demo/fixer"), by_name("demo/triage")}));
  EXPECT_EQ(teams[0].recommended_pack_slugs, Lines{"demo"});

  // Again: nothing new, same answer; the agents array is replaced in place.
  EXPECT_EQ(a.rescan(), Lines{"demo"});
  // The rescan found the existing personas and team by name and created no new rows.
  EXPECT_EQ(a.db.count("SELECT count(*) FROM personas"), 2);
  EXPECT_EQ(a.db.count("SELECT count(*) FROM expert_teams"), 1);

  // An archived persona of the name is not reused.
  a.db.exec("UPDATE personas SET archived = 1 WHERE name = 'demo/triage'");
  // The archived demo/triage is passed over and a fresh one is created, so two rows share the
  // name.
  EXPECT_EQ(a.rescan(), Lines{"demo"});
  EXPECT_EQ(a.db.count("SELECT count(*) FROM personas WHERE name = 'demo/triage'"), 2);
}

// Agent files the reader refuses are skipped with the warning of any
// unreadable agent; the agents around them still become the team, one of
// them through a link to a regular file.
TEST(PackActivationTest, AgentFilesTheReaderRefusesAreSkippedAndTheOthersActivate) {
  TempDir dir;
  const auto pack = dir.path() / "demo";
  write_file(pack / "pack.yaml",
             "name: demo\nversion: '1'\nagents: [fifo.yaml, triage.yaml, zero.yaml, big.yaml, fixer.yaml]\n"
             "lead_agent: fixer\n");
  write_file(dir.path() / "elsewhere/triage.yaml", "name: triage\nsystem_prompt: sort things\n");
  std::filesystem::create_symlink(dir.path() / "elsewhere/triage.yaml", pack / "triage.yaml");
  write_file(pack / "fixer.yaml", "name: fixer\nsystem_prompt: fix things\n");
  // The manifest lists the refused files between the good ones, so skipping them must not end the
  // scan.
  ASSERT_EQ(::mkfifo((pack / "fifo.yaml").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", pack / "zero.yaml");
  write_file(pack / "big.yaml", "name: big\n");
  std::filesystem::resize_file(pack / "big.yaml", core::kMaxPackFileBytes + 1);

  auto manifest = run_async(core::load_pack_manifest(dir.path(), "demo/pack.yaml"));
  // The plan holds personas and warnings without touching the store; the rescan further down
  // writes them.
  core::PackAgentPlan plan = run_async(core::activate_pack_agents(manifest, pack));
  Lines warnings;
  // Each refused file gives the same warning, built around the read context and its full path, in
  // manifest order.
  for (const char* name : {"fifo.yaml", "zero.yaml", "big.yaml"}) {
    warnings.push_back("agent '" + std::string(name) + "' could not be parsed: read agent def: " +
                       (pack / name).string());
  }
  EXPECT_EQ(plan.warnings, warnings);
  Lines personas;
  for (const auto& p : plan.personas) personas.push_back(p.name);
  // The surviving agents keep manifest order, and triage is read through its link.
  EXPECT_EQ(personas, (Lines{"demo/triage", "demo/fixer"}));

  Activation a;
  a.install("demo", R"({"enabled":true,"pack_dir":")" + pack.string() + R"("})");
  EXPECT_EQ(a.rescan(), Lines{"demo"});
  // The rescan records the agents lead first, as in the demo pack.
  EXPECT_EQ(a.config("demo"),
            R"({"enabled":true,"pack_dir":")" + pack.string() + R"(","agents":["demo/fixer","demo/triage"]})");
}

TEST(PackActivationTest, LeadFallbackTriggersAndCoincidingNames) {
  TempDir dir;
  {  // A lead naming no agent: the first persona leads.
    auto pack = write_demo_pack(dir, "nobody");
    Activation a;
    a.install("demo", R"({"enabled":true,"pack_dir":")" + pack.string() + R"("})");
    EXPECT_EQ(a.rescan(), Lines{"demo"});
    // Only the tail of the config from "agents" is compared. With no agent named nobody, manifest
    // order stands: triage, then fixer.
    EXPECT_EQ(a.config("demo").substr(a.config("demo").find("\"agents\"")), R"("agents":["demo/triage","demo/fixer"]})");
  }
  {  // Every agent has triggers: nothing is activated, config untouched.
    auto pack = dir.path() / "trig";
    write_file(pack / "pack.yaml", "name: trig\nversion: '1'\nagents: [a.yaml]\n");
    // The pack's only agent declares a trigger, so no persona is made, rescan lists nothing, and
    // the config gets no agents key.
    write_file(pack / "a.yaml", "name: a\ntriggers:\n  - cron: '* * * * *'\n");
    Activation a;
    a.install("trig", R"({"enabled":true,"pack_dir":")" + pack.string() + R"("})");
    EXPECT_EQ(a.rescan(), Lines{});
    EXPECT_EQ(a.config("trig").find("agents"), std::string::npos);
    EXPECT_EQ(a.db.count("SELECT count(*) FROM personas"), 0);
  }
  {  // Two members with one persona name: the team store refuses.
    auto pack = dir.path() / "dup";
    // Both a.yaml and b.yaml are named twin, which makes two members with the persona name
    // demo/twin. The team is named after the pack name demo, not the slug dup.
    write_file(pack / "pack.yaml", "name: demo\nversion: '1'\nagents: [l.yaml, a.yaml, b.yaml]\n");
    write_file(pack / "l.yaml", "name: lead\n");
    write_file(pack / "a.yaml", "name: twin\n");
    write_file(pack / "b.yaml", "name: twin\nsystem_prompt: other\n");
    Activation a;
    a.install("dup", R"({"enabled":true,"pack_dir":")" + pack.string() + R"("})");
    storage::testing::log_capture::LogCapture log;
    EXPECT_EQ(a.rescan(), Lines{});
    auto warned = log.matching("failed to activate pack agent team; skipping");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("create team demo: "), std::string::npos) << warned[0];
  }
}

TEST(PackActivationTest, RescanLogsTheOwnMessageOfAFailedPackAndGoesOn) {
  TempDir dir;
  auto good = write_demo_pack(dir);
  auto bad = dir.path() / "bad";
  // m2.sql is missing, so this pack fails validation. It is installed before the good pack to show
  // that the failure does not stop the rescan.
  write_file(bad / "pack.yaml", "name: demo2\nversion: '1'\nmigrations: [m1.sql, m2.sql]\n");
  write_file(bad / "m1.sql", "");
  Activation a;
  a.install("bad", R"({"enabled":true,"pack_dir":")" + bad.string() + R"("})");
  a.install("demo", R"({"enabled":true,"pack_dir":")" + good.string() + R"("})");
  storage::testing::log_capture::LogCapture log;
  EXPECT_EQ(a.rescan(), Lines{"demo"});
  auto warned = log.matching("failed to activate pack agent team; skipping");
  ASSERT_EQ(warned.size(), 1u);
  // The warning carries the outer message of the error but not its cause's text.
  EXPECT_NE(warned[0].find("validate pack 'demo2'"), std::string::npos) << warned[0];
  EXPECT_EQ(warned[0].find("migration path does not exist"), std::string::npos) << warned[0];
}

// Another writer's change to the row, made while the rewrite holds it
// between its read and its write, is applied after it and kept.
TEST(PackActivationTest, AConcurrentConfigChangeSurvivesTheRewrite) {
  // The probe lets the hook below wait until another connection's write has been refused while the
  // rewrite holds the row.
  auto& probe = storage::testing::WriteLockProbe::install();
  TempDir dir;
  auto pack = write_demo_pack(dir);
  Activation a;
  a.install("demo", R"({"enabled":true,"pack_dir":")" + pack.string() + R"("})");
  std::future<void> other;
  probe.reset();
  // The hook runs inside the rewrite between its read and its write. It starts an update of k on a
  // second connection and waits until that write has been refused once.
  core::pack_config_rewrite_hook() = [&] {
    other = std::async(std::launch::async, [&] {
      storage::testing::RawConnection c(a.db.path());
      c.exec("UPDATE installed_skill_packs SET config = json_set(config, '$.k', 2) WHERE pack_slug = 'demo'");
    });
    EXPECT_TRUE(probe.wait_for_refused(1));
  };
  EXPECT_EQ(a.rescan(), Lines{"demo"});
  // The hook is cleared so nothing after this test runs it. get() then waits for the update and
  // rethrows if it failed.
  core::pack_config_rewrite_hook() = nullptr;
  other.get();
  // k comes after agents because json_set added it to the object the rewrite had written, so the
  // update ran after the write and both changes are kept.
  EXPECT_EQ(a.config("demo"), R"({"enabled":true,"pack_dir":")" + pack.string() +
                                  R"(","agents":["demo/fixer","demo/triage"],"k":2})");
}

}  // namespace pack_runtime_test
