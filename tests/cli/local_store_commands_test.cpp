// The local store commands: `memory export` / `memory import` and `stats`,
// end to end through the program on stores under a temporary data
// directory, and the stats renderers on their own; many commands opening
// one new store at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "cli/memory_command.h"
#include "cli/stats_command.h"
#include "storage/migrate.h"
#include "run_binary.h"

using kestrune::testing::RunOptions;
using kestrune::testing::RunResult;
using kestrune::testing::run_kestrune;
namespace cli = kestrune::cli;

namespace local_store_commands_test {

// A data directory: the store is <dir>/kestrune/data.db.
class LocalStore {
 public:
  // mkdtemp replaces the XXXXXX in this writable array in place and creates a fresh directory, so
  // parallel tests never share a data home.
  LocalStore() {
    char tpl[] = "/tmp/kestrune-local-XXXXXX";
    dir_ = mkdtemp(tpl);
  }
  // Removes the whole data home, including any store the program created.
  ~LocalStore() { std::filesystem::remove_all(dir_); }
  // Mirrors the program's layout under XDG_DATA_HOME; assertions on file existence rely on this
  // exact path.
  std::string db() const { return dir_ + "/kestrune/data.db"; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // Binary mode writes "\r\n" bytes verbatim. The temporary stream is flushed and closed at the
  // end of the statement, before the path is returned for the program to read.
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
    return file(name);
  }
  // Unlike the doctor helper, no serve port is set; these commands only touch the local store.
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    o.env = std::move(env);
    o.env["XDG_DATA_HOME"] = dir_;
    o.env["HOME"] = dir_;
    return run_kestrune(args, o);
  }
  // The sqlite3 program's output for `sql` on the store.
  std::string sql(const std::string& statement) const { return kestrune::testing::sqlite3_output(db(), statement); }

 private:
  // Absolute path of the temporary directory; each path helper builds on it.
  std::string dir_;
};

// Exporting from a store with no memories prints nothing to stdout and exits 0.
TEST(MemoryCommand, ExportThenImportIntoAnotherStoreRoundTrips) {
  LocalStore a;
  auto empty = a.run({"memory", "export"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  std::string lines =
      "{\"kind\":\"facts\",\"content\":\"tea, not coffee\",\"tags\":[\"drink\"],\"ttl_at\":\"2099-01-01T00:00:00+01:00\"}\r\n"
      "\n"
      "[\"episodes\",\"went hiking\",[\"source:manual\"]]\n"
      "{\"kind\":\"Facts\",\"content\":\"x\"}\n"
      "{\"kind\":\"preferences\",\"content\":\"old\",\"ttl_at\":\"2026-01-01T00:00:00Z\"}\n"
      "{\"kind\":\"preferences\",\"content\":\"   \"}";
  auto imported = a.run({"memory", "import", a.write("in.jsonl", lines)});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "imported 2 memorie(s), skipped 3 line(s)\n"
            "  line 4: invalid JSON: unknown variant `Facts`, expected one of `facts`, `episodes`, `preferences` at "
            "line 1 column 15\n"
            "  line 5: expired ttl_at: 2026-01-01 00:00:00 UTC is in the past\n"
            "  line 6: content must not be blank\n");

  // With --out, records go to the file and stdout carries only the summary.
  auto to_file = a.run({"memory", "export", "--out", a.file("out.jsonl")});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "exported 2 memorie(s) to " + a.file("out.jsonl") + "\n");
  // --kind keeps only that kind: exactly one exported line, the tea fact.
  auto facts = a.run({"memory", "export", "--kind", "facts"});
  EXPECT_EQ(std::count(facts.out.begin(), facts.out.end(), '\n'), 1);
  EXPECT_NE(facts.out.find("\"tea, not coffee\""), std::string::npos);
  // Kind names are case-sensitive: "Facts" fails with status 1 and the error goes to stderr.
  auto bad_kind = a.run({"memory", "export", "--kind", "Facts"});
  EXPECT_EQ(bad_kind.status, 1);
  EXPECT_NE(bad_kind.err.find("unknown kind 'Facts': expected one of 'facts', 'episodes', 'preferences'"),
            std::string::npos)
      << bad_kind.err;

  // A second, separate store receives the exported file, proving export and import round-trip
  // between stores.
  LocalStore b;
  auto again = b.run({"memory", "import", a.file("out.jsonl")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "imported 2 memorie(s), skipped 0 line(s)\n");
  // The ttl is stored in UTC: 2099-01-01T00:00:00+01:00 becomes 2098-12-31T23:00:00+00:00. The
  // episode keeps only its "source:manual" tag, while the fact, which had no source tag, carries
  // "source:imported".
  EXPECT_EQ(b.sql("SELECT kind, content, tags, ttl_at FROM memories ORDER BY kind;"),
            "episodes|went hiking|[\"source:manual\"]|\n"
            "facts|tea, not coffee|[\"drink\",\"source:imported\"]|2098-12-31T23:00:00+00:00\n");
  // length() on a blob counts bytes; each of the two imported memories holds a 1536-byte
  // embedding.
  EXPECT_EQ(b.sql("SELECT COUNT(*) FROM memories WHERE length(content_embedding) = 1536;"), "2\n");
}

// A file over the 10000-line limit (10001 here) is refused as a whole: status 1, and not one row
// is stored.
TEST(MemoryCommand, OversizedImportsAndAnUnreachableEmbedder) {
  LocalStore s;
  std::string many;
  for (int i = 0; i < 10001; ++i) many += "[\"facts\",\"x\"]\n";
  auto refused = s.run({"memory", "import", s.write("many.jsonl", many)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("import memories: import has 10001 lines; the maximum per call is 10000 — split the "
                             "document into smaller batches"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(s.sql("SELECT COUNT(*) FROM memories;"), "0\n");

  // A missing input file fails with a read error that names the path.
  auto unreadable = s.run({"memory", "import", s.file("absent.jsonl")});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.err.find("read " + s.file("absent.jsonl")), std::string::npos) << unreadable.err;

  // Twenty-five lines go to an embedder at an unreachable address. Every line fails, and after 20
  // consecutive failures the import stops. The last 5 lines are never tried.
  std::string lines;
  for (int i = 0; i < 25; ++i) lines += "[\"facts\",\"x\"]\n";
  auto aborted = s.run({"memory", "import", s.write("some.jsonl", lines)}, {{"OLLAMA_HOST", "http://127.0.0.1:9"}});
  // An aborted import still exits 0; the abort is reported on stdout.
  ASSERT_EQ(aborted.status, 0) << aborted.err;
  // The 22 newlines are the summary, 20 per-line errors and the ABORTED line.
  EXPECT_EQ(std::count(aborted.out.begin(), aborted.out.end(), '\n'), 22) << aborted.out;
  EXPECT_EQ(aborted.out.rfind("imported 0 memorie(s), skipped 20 line(s)\n  line 1: store rejected the memory: "
                              "embedding error: Ollama HTTP request failed (is Ollama running at http://127.0.0.1:9?)",
                              0),
            0u)
      << aborted.out;
  EXPECT_NE(aborted.out.find("\nABORTED: aborted at line 20: 20 consecutive store failures (embedder or store "
                             "likely unavailable); remaining lines were not attempted\n"),
            std::string::npos);
}

// An invalid --by value fails before the store is opened, so no database file appears.
TEST(StatsCommand, TablesAndDocumentsOverARecordedLedger) {
  LocalStore s;
  auto before = s.run({"stats", "--by", "MODEL"});
  EXPECT_EQ(before.status, 1);
  EXPECT_NE(before.err.find("unknown --by value 'MODEL': expected one of model, day, session"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(s.db()));

  // A fresh data home: the store is created and migrated.
  auto fresh = s.run({"stats"});
  // A first run on an empty data home creates and migrates the store and reports that nothing is
  // recorded.
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "no usage recorded yet\n");
  // With no usage, --json still prints the plain message rather than a JSON document.
  EXPECT_EQ(s.run({"stats", "--json"}).out, "no usage recorded yet\n");
  // The ledger is seeded directly. "priced" costs 3.0 USD per 1k prompt tokens and 15.0 per 1k
  // completion tokens; "free" has NULL prices. The "small" model has one call through each
  // provider.
  s.sql(
      "INSERT INTO llm_providers (id, name, kind, endpoint, cost_per_1k_input_usd, cost_per_1k_output_usd) VALUES "
      "('priced', 'priced', 'openai', 'http://x', 3.0, 15.0), ('free', 'free', 'openai', 'http://y', NULL, NULL);"
      "INSERT INTO token_usage (ts, session_id, provider_id, model, prompt_tokens, completion_tokens, total_tokens) "
      "VALUES ('2026-06-01T00:00:00Z', 'sess_0123456789abcdef0123456789abcdef', 'priced', 'gpt-big', 1000, 2000, "
      "3000), ('2026-06-30T08:00:00Z', NULL, 'priced', 'small', 10, 5, 15), "
      "('2026-06-30T09:00:00Z', NULL, 'free', 'small', 20, 10, 30);");

  // gpt-big costs 1000/1000×3 + 2000/1000×15 = 33.0000. "small" mixes a priced and an unpriced
  // call and shows an em dash, and the total then shows one too.
  auto by_model = s.run({"stats"});
  ASSERT_EQ(by_model.status, 0) << by_model.err;
  EXPECT_EQ(by_model.out,
            "MODEL                          CALLS    PROMPT_TOK     COMPL_TOK     TOTAL_TOK  EST_COST_USD\n"
            "gpt-big                            1          1000          2000          3000       33.0000\n"
            "small                              2            30            15            45             \u2014\n"
            "TOTAL                              3          1030          2015          3045             \u2014\n");
  // The two June 30 rows, at 08:00 and 09:00, fall outside --until 2026-06-30, leaving only the
  // June 1 call. Its 37-character session id is cut to 27 characters plus "…".
  auto by_session = s.run({"stats", "--by", "session", "--until", "2026-06-30"});
  EXPECT_EQ(by_session.out,
            "SESSION                        CALLS    PROMPT_TOK     COMPL_TOK     TOTAL_TOK  EST_COST_USD\n"
            "sess_0123456789abcdef012345\u2026       1          1000          2000          3000       33.0000\n"
            "TOTAL                              1          1000          2000          3000       33.0000\n");
  // Only the June 30 rows remain. Their group holds an unpriced call, so est_cost_usd is JSON null
  // both in the row and in the total.
  auto by_day = s.run({"stats", "--by", "day", "--since", "2026-06-30", "--json"});
  EXPECT_EQ(by_day.out,
            "{\n  \"rows\": [\n    {\n      \"key\": \"2026-06-30\",\n      \"calls\": 2,\n      \"prompt_tokens\": 30,\n"
            "      \"completion_tokens\": 15,\n      \"total_tokens\": 45,\n      \"est_cost_usd\": null\n    }\n  ],\n"
            "  \"total\": {\n    \"calls\": 2,\n    \"prompt_tokens\": 30,\n    \"completion_tokens\": 15,\n"
            "    \"total_tokens\": 45,\n    \"est_cost_usd\": null\n  }\n}\n");
  // Calls without a session group under the key "(none)".
  auto none = s.run({"stats", "--by", "session", "--since", "2026-06-30"});
  EXPECT_NE(none.out.find("\n(none)  "), std::string::npos) << none.out;
}

// Keys are measured in characters, not bytes. A 28-character key is shown whole, while "é" plus 30
// x's (31 characters) becomes "é", 26 x's and "…". Costs print with four decimals, and the total
// is 0.25 + 1.5 = 1.7500.
TEST(StatsCommand, RenderersCutKeysAndSumOnlyPricedGroups) {
  std::vector<cli::UsageStatsRow> rows = {
      {std::string(28, 'k'), 1, 1, 2, 3, 0.25},
      {"\u00e9" + std::string(30, 'x'), 2, 10, 20, 30, 1.5},
  };
  std::string table = cli::render_usage_stats_table(rows, cli::StatsGroupBy::Day);
  EXPECT_EQ(table,
            "DAY                            CALLS    PROMPT_TOK     COMPL_TOK     TOTAL_TOK  EST_COST_USD\n" +
                std::string(28, 'k') + "       1             1             2             3        0.2500\n" +
                "\u00e9" + std::string(26, 'x') +
                "\u2026       2            10            20            30        1.5000\n"
                "TOTAL                              3            11            22            33        1.7500\n");
  // The JSON total carries the same sums, with the cost as a number when every group is priced.
  EXPECT_EQ(kestrune::types::to_json_text(cli::usage_stats_to_json(rows)["total"]),
            R"({"calls":3,"prompt_tokens":11,"completion_tokens":22,"total_tokens":33,"est_cost_usd":1.75})");
  // Grouping by session selects the session id with NULL mapped to '(none)'. With only the second
  // flag set, the day query filters on u.ts <= ? alone.
  EXPECT_EQ(cli::usage_stats_sql(cli::StatsGroupBy::Session, true, true).substr(0, 40),
            "SELECT COALESCE(u.session_id, '(none)') ");
  EXPECT_NE(cli::usage_stats_sql(cli::StatsGroupBy::Day, false, true).find(" WHERE u.ts <= ? GROUP BY grp"),
            std::string::npos);
}

// Every command that opens the store runs the migrations; the first
// commands on a new store, started together, race to apply them.
TEST(NewStoreOpenedByManyProcesses, EveryProcessSucceedsAndEachMigrationIsAppliedOnce) {
  // Twenty `stats` processes start at once on one new store. Each must succeed, and each migration
  // must be recorded as applied exactly once.
  LocalStore s;
  std::vector<std::future<RunResult>> runs;
  for (int i = 0; i < 20; ++i) runs.push_back(std::async(std::launch::async, [&s] { return s.run({"stats"}); }));
  for (auto& run : runs) {
    RunResult r = run.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no usage recorded yet\n");
  }
  std::string every_version;
  // Builds "version|1" for every embedded migration: one successful schema_migrations row per
  // version, and no missing versions.
  for (const auto& m : kestrune::storage::embedded_migrations()) every_version += std::to_string(m.version) + "|1\n";
  EXPECT_EQ(s.sql("SELECT version, COUNT(*) FROM schema_migrations WHERE success GROUP BY version ORDER BY version;"),
            every_version);
}

}  // namespace local_store_commands_test

namespace pack_commands_test {

using local_store_commands_test::LocalStore;

// Writes `files` (relative path, text) under `root`.
void write_tree(const std::filesystem::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
  // Creates each file's parent directories first; an existing file at that path is overwritten.
  for (const auto& [rel, text] : files) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
}

// The validate report shows several rules. The description is trimmed, and the unknown keys Zeta
// and alpha are listed. "gpu" is not a known feature. The missing out.md marks the pack as
// scaffold. All 4 agent files are counted, but the team holds only fixer and triage (2 personas):
// watcher is event-triggered and broken.yaml does not parse.
TEST(PackCommand, ValidateReportsWhatThePackWouldRegisterAndItsWarnings) {
  LocalStore s;
  std::filesystem::path pack = s.file("p");
  write_tree(pack, {{"pack.yaml",
                     "name: demo\nversion: '2.0'\ndescription: '  Demo pack  '\nZeta: 1\nalpha: 2\n"
                     "requires:\n  kestrune_version: '>=0.1'\n  features: [llm, gpu]\n"
                     "agents: [triage.yaml, fixer.yaml, watcher.yaml, broken.yaml]\nlead_agent: fixer\n"
                     "sources: [in.csv]\noutputs: [out.md]\n"},
                    {"triage.yaml", "name: triage\n"},
                    {"fixer.yaml", "name: fixer\ntools:\n  - name: a\n  - name: b\n"},
                    {"watcher.yaml", "name: watcher\ntriggers: [{on: x}]\n"},
                    {"broken.yaml", "- not a mapping\n"},
                    {"in.csv", ""}});
  const std::string report =
      "\u2713 pack 'demo' v2.0 \u2014 manifest valid\n"
      "  Demo pack\n"
      "  would register: 0 migration(s), 0 watch(es), 0 anomaly(ies), 4 agent(s); declares 1 source(s) + 1 output(s)\n"
      "  requires kestrune >=0.1\n"
      "  requires features: llm, gpu\n"
      "  \u26a0 unrecognised feature(s) not provided by this build: gpu\n"
      "  \u26a0 ignored unknown manifest key(s) (parsed but not loaded): Zeta, alpha\n"
      "  \u26a0 1 declared source/output file(s) not found \u2014 pack is scaffold: out.md\n"
      "  agent team (Phase 4): would activate 'demo' \u2014 lead 'demo/fixer', members: demo/triage \u2192 2 persona(s)\n"
      "  \u26a0 1 event-triggered agent(s) not activated in v1 (Phase 4b): demo/watcher\n"
      "  \u26a0 agent 'fixer' declares 2 inline tool(s) (a, b) \u2014 NOT executed in v1; the agent uses the platform "
      "toolbox\n"
      "  \u26a0 agent 'broken.yaml' could not be parsed: parse agent def: " +
      (pack / "broken.yaml").string() + "\n";
  // Validation accepts either the pack directory or its pack.yaml and prints the same report.
  for (const std::string& target : {pack.string(), (pack / "pack.yaml").string()}) {
    auto r = s.run({"pack", "validate", target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, report) << target;
  }
  // Validation never creates the store.
  EXPECT_FALSE(std::filesystem::exists(s.db()));
}

// A directory of packs validates each subdirectory holding pack.yaml, reported as a, b, c.
// plain-file and empty/ are not packs, so the count is 3. A newline in a pack name shows as "; ".
// One failure makes the exit status 1 and adds a stderr summary.
TEST(PackCommand, ValidateADirectoryOfPacks) {
  LocalStore s;
  std::filesystem::path root = s.file("packs");
  write_tree(root, {{"c/pack.yaml", "name: c\nversion: '1'\n"},
                    {"a/pack.yaml", "name: a\nversion: '1'\n"},
                    {"b/pack.yaml", "name: \"b\\nsecond line\"\nversion: '1'\nmigrations: [m.sql]\n"},
                    {"plain-file", ""},
                    {"empty/readme", ""}});
  auto r = s.run({"pack", "validate", root.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\u2713 a\n\u2717 b: validate pack at " + (root / "b").string() +
                       ": validate pack 'b; second line': migration path does not exist: " +
                       (root / "b/m.sql").string() + "\n\u2713 c\n\n2/3 pack(s) valid\n");
  EXPECT_NE(r.err.find("1 of 3 pack(s) failed validation"), std::string::npos) << r.err;

  // A directory with no <subdir>/pack.yaml, only a loose file, is an error, not an empty success.
  auto none = s.run({"pack", "validate", (root / "empty").string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no packs found under " + (root / "empty").string() + " (expected <subdir>/pack.yaml)"),
            std::string::npos)
      << none.err;
  // A path that does not exist fails with a read error that names it.
  auto missing = s.run({"pack", "validate", s.file("nowhere")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("read packs directory " + s.file("nowhere")), std::string::npos) << missing.err;
}

// Installing through a symlink records the canonical real directory as pack_dir. Reinstalling
// keeps the row's id and installed_at but rewrites the version and config.
TEST(PackCommand, InstallRecordsTheCanonicalPackAndReinstallKeepsTheRow) {
  LocalStore s;
  std::filesystem::path pack = s.file("real");
  write_tree(pack, {{"pack.yaml", "name: demo\nversion: '1'\nanomalies: [a.yaml]\n"}, {"a.yaml", ""}});
  std::filesystem::create_directory_symlink(pack, s.file("link"));

  // Installing reports the same manifest validation first, then the installed line.
  auto first = s.run({"pack", "install", s.file("link")});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "\u2713 pack 'demo' v1 \u2014 manifest valid\n"
            "  would register: 0 migration(s), 0 watch(es), 1 anomaly(ies), 0 agent(s); declares 0 source(s) + 0 "
            "output(s)\n\u2713 installed 'demo' v1 (enabled) \u2014 its 1 anomaly spec(s) wire on the next `serve` boot\n");
  // The id and install time are captured to show that the reinstall below keeps them unchanged.
  const std::string row = s.sql("SELECT id || '|' || installed_at FROM installed_skill_packs;");
  EXPECT_EQ(s.sql("SELECT version || ' ' || config FROM installed_skill_packs;"),
            "1 {\"enabled\":true,\"pack_dir\":\"" + std::filesystem::canonical(pack).string() + "\"}\n");

  // Again, by the bare manifest name from inside the pack, with a new version.
  write_tree(pack, {{"pack.yaml", "name: demo\nversion: '2'\nanomalies: [a.yaml]\n"}});
  // An extra "agents" key is added to config; its absence after the reinstall shows config is
  // replaced, not merged.
  s.sql("UPDATE installed_skill_packs SET config = json_set(config, '$.agents', json('[\"demo/x\"]'));");
  auto old = std::filesystem::current_path();
  // A relative "pack.yaml" is resolved from the working directory, so the test moves into the
  // pack. It moves back before any ASSERT can return early, so later tests do not run inside a
  // directory that gets removed.
  std::filesystem::current_path(pack);
  auto second = s.run({"pack", "install", "pack.yaml"});
  std::filesystem::current_path(old);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(s.sql("SELECT id || '|' || installed_at FROM installed_skill_packs;"), row);
  EXPECT_EQ(s.sql("SELECT version || ' ' || config FROM installed_skill_packs;"),
            "2 {\"enabled\":true,\"pack_dir\":\"" + std::filesystem::canonical(pack).string() + "\"}\n");
}

// A manifest with no version fails to install with status 1. The migrations still ran, so the
// installed_skill_packs table exists, and it holds no row.
TEST(PackCommand, InstallOfAnInvalidPackStillLeavesAMigratedStore) {
  LocalStore s;
  write_tree(s.file("bad"), {{"pack.yaml", "name: bad\n"}});
  auto r = s.run({"pack", "install", s.file("bad")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("validate pack at " + s.file("bad")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("parse pack manifest: "), std::string::npos) << r.err;
  EXPECT_EQ(s.sql("SELECT count(*) FROM installed_skill_packs;"), "0\n");
}

}  // namespace pack_commands_test
