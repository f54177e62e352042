// `kestrune doctor` through the program: fresh and migrated stores under a
// temporary data directory, a loopback fake Ollama (through OLLAMA_HOST)
// and a fake health endpoint on the serve port. The serve port defaults to
// 1 here (nothing listens there, so it reads as free).
#include <gtest/gtest.h>

#include <filesystem>

#include "audit/chain_fixture.h"
#include "cli/doctor_command.h"
#include "http/fixture_server.h"
#include "run_binary.h"

namespace kestrune::cli {
namespace {

using audit::testing::command_output;
using kestrune::fixture::FixtureServer;
using kestrune::fixture::ScriptedResponse;
using kestrune::testing::RunOptions;
using kestrune::testing::RunResult;
using kestrune::testing::run_kestrune;

// Gives each test its own data home: every run points XDG_DATA_HOME and HOME at one temporary
// directory, so the program's store resolves to <dir>/kestrune/data.db inside it.
class DoctorHome {
 public:
  // The store path the program is expected to use under this data home; the report rows embed it
  // verbatim, so it must match the program's own layout.
  std::string db() const { return dir_.file("kestrune/data.db"); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // The caller's variables are copied first, then XDG_DATA_HOME and HOME are overwritten, so a
  // caller cannot redirect the data home; only the serve port falls back to a default.
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
    RunOptions o;
    o.env = std::move(env);
    o.env["XDG_DATA_HOME"] = dir_.path().string();
    o.env["HOME"] = dir_.path().string();
    // A caller-supplied port wins, which lets the port tests aim the probe at a fixture server;
    // otherwise port 1 is used, where the report reads "1 is free".
    if (!o.env.contains("KESTRUNE_SERVER__PORT")) o.env["KESTRUNE_SERVER__PORT"] = "1";
    return run_kestrune(args, o);
  }
  // Runs `kestrune doctor` with extra variables and returns status, stdout and stderr for
  // row-level checks.
  RunResult doctor(std::map<std::string, std::string> env = {}) const { return run({"doctor"}, std::move(env)); }

 private:
  // Owns the temporary directory for the life of the helper; db() and file() both resolve paths
  // under it.
  storage::testing::TempDir dir_;
};

// The report's lines that start with `symbol name`.
std::string row(const RunResult& r, const std::string& name) {
  std::string out;
  size_t at = 0;
  // Walks stdout one '\n'-terminated line at a time; a final line without a newline is never
  // examined.
  for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = r.out.substr(at, nl - at);
    // The name must appear with a space on each side before byte 6. "✓" is three UTF-8 bytes, so
    // "✓ database …" matches at byte 3 and "! database …" at byte 1. "✗ providers    skipped —
    // database unavailable" also contains " database ", but far later, so it stays out of the
    // database row. Every matching line is kept, so two providers rows come back together.
    if (line.find(" " + name + " ") != std::string::npos && line.find(" " + name + " ") < 6) out += line + "\n";
  }
  return out;
}

// With no store yet, doctor prints only warnings and passes checks, exits 0, and must not create
// the database file.
TEST(Doctor, AFreshInstallWarnsAndPasses) {
  DoctorHome h;
  auto r = h.doctor();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "! database     not created yet (" + h.db() +
                       ") — `kestrune serve` creates and migrates it on first start\n"
                       "! providers    skipped — database not created yet (`kestrune serve` seeds defaults on first "
                       "start)\n"
                       "✓ port         1 is free (no server running)\n"
                       "✓ bind/auth    loopback bind (127.0.0.1) — safe with or without owner auth\n");
  EXPECT_FALSE(std::filesystem::exists(h.db()));
}

// `smoke` runs first so the store exists, migrated and seeded with the default provider, as the
// database and providers rows below expect.
TEST(Doctor, TheDefaultOllamaIsProbedForItsModel) {
  DoctorHome h;
  ASSERT_EQ(h.run({"smoke"}).status, 0);
  FixtureServer ollama;
  struct Case {
    ScriptedResponse reply;
    std::string row;
    int status;
  };
  // The failure rows quote the probed URL, so the expectation is built from the fixture's own
  // address.
  const std::string url = ollama.url("/api/tags");
  // The model checked is qwen2.5-coder. A listed "qwen2.5-coder:latest" counts as pulled, and
  // extra fields are ignored. A body without "models" only warns (status 0). An HTTP 500 or an
  // entry lacking "name" fails (status 1).
  const std::vector<Case> cases = {
      {ScriptedResponse::text(200, R"({"models":[{"name":"llama3.2:1b"},{"name":"qwen2.5-coder:latest","size":1}]})"),
       "✓ ollama       reachable; model qwen2.5-coder is pulled\n", 0},
      {ScriptedResponse::text(200, R"({"other":1})"),
       "! ollama       reachable, but model qwen2.5-coder is not pulled — run: ollama pull qwen2.5-coder\n", 0},
      {ScriptedResponse::text(500, "oops"),
       "✗ ollama       " + url + " → HTTP 500 Internal Server Error — is that really an Ollama endpoint?\n", 1},
      {ScriptedResponse::text(200, R"({"models":[{"size":1}]})"),
       "✗ ollama       " + url + " answered but the tag list is unreadable: missing field `name`\n", 1},
  };
  for (const auto& c : cases) {
    // One scripted reply is queued for each doctor run in the loop.
    ollama.enqueue(c.reply);
    // A trailing "/" on the host is not doubled in the address.
    auto r = h.doctor({{"OLLAMA_HOST", "  " + ollama.url("/") + " "}});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(row(r, "database"), "✓ database     readable, schema current (" + h.db() + ")\n");
    EXPECT_EQ(row(r, "providers"), "✓ providers    default: Ollama (local) (local — no API key needed)\n");
    EXPECT_EQ(row(r, "ollama"), c.row) << r.out;
    // Even after a failed ollama row, the checks after it still appear.
    EXPECT_NE(row(r, "bind/auth"), "") << "the whole report is printed";
  }
  // The probe path is /api/tags, joined to the host without a doubled slash.
  EXPECT_EQ(ollama.requests().back().target, "/api/tags");

  // A malformed at-rest key: its own row before the key row.
  auto bad_key = h.doctor({{"KESTRUNE_AT_REST_KEY", "not-a-key"}, {"OLLAMA_HOST", "http://127.0.0.1:1"}});
  // An invalid at-rest key fails the run, and so does port 1 as the Ollama host, where nothing
  // answers.
  EXPECT_EQ(bad_key.status, 1);
  // row() returns both providers lines here, in report order.
  const std::string providers = row(bad_key, "providers");
  // rfind(…, 0) == 0 checks a prefix: the key error must be the first providers line.
  EXPECT_EQ(providers.rfind("✗ providers    KESTRUNE_AT_REST_KEY is set but invalid: ", 0), 0u) << providers;
  // The leading "\n" proves the default-provider row follows the key row instead of being replaced
  // by it.
  EXPECT_NE(providers.find("\n✓ providers    default: Ollama (local)"), std::string::npos) << providers;
  EXPECT_EQ(row(bad_key, "ollama").rfind("✗ ollama       unreachable at http://127.0.0.1:1 (", 0), 0u) << bad_key.out;
}

// A SQLite file with an unrelated table and no migrations only warns (status 0). The test pins the
// pending count at 42, and the providers check is skipped until the schema is current.
TEST(Doctor, UnreadableOrUnmigratedStores) {
  DoctorHome h;
  // The sqlite3 program does not create missing parent directories, so kestrune/ is made first.
  std::filesystem::create_directories(h.file("kestrune"));
  ASSERT_EQ(command_output("sqlite3 '" + h.db() + "' 'CREATE TABLE t (x)'").status, 0);
  auto unmigrated = h.doctor();
  EXPECT_EQ(unmigrated.status, 0) << unmigrated.out;
  EXPECT_EQ(row(unmigrated, "database"), "! database     readable, but 42 migration(s) pending (" + h.db() +
                                             ") — `kestrune serve` applies them on next start\n");
  EXPECT_EQ(row(unmigrated, "providers"),
            "! providers    skipped — schema not current; re-run doctor after `kestrune serve` migrates\n");

  // The store is replaced by bytes that are not a SQLite database at all.
  std::filesystem::remove(h.db());
  ASSERT_EQ(command_output("printf 'not a database at all, really not' > '" + h.db() + "'").status, 0);
  auto garbage = h.doctor();
  // An unopenable store fails the run (status 1), and the providers check is skipped as
  // unavailable.
  EXPECT_EQ(garbage.status, 1);
  EXPECT_EQ(row(garbage, "database").rfind("✗ database     cannot open " + h.db() + " read-only: ", 0), 0u)
      << garbage.out;
  EXPECT_EQ(row(garbage, "providers"), "✗ providers    skipped — database unavailable\n");
  // The file's bytes are unchanged afterwards, so doctor opened it without writing.
  EXPECT_EQ(command_output("cat '" + h.db() + "'").out, "not a database at all, really not");
}

// The fixture's port is passed as the serve port and doctor requests /healthz on it. A 200 "ok"
// means a kestrune server is already running (pass). A 204 means the port is held by something
// else (status 1). A reply that never comes reads as a failed probe.
TEST(Doctor, ThePortProbeAndTheBindRule) {
  DoctorHome h;
  FixtureServer health;
  const std::string port = std::to_string(health.port());
  health.enqueue(ScriptedResponse::text(200, "ok"));
  EXPECT_EQ(row(h.doctor({{"KESTRUNE_SERVER__PORT", port}}), "port"),
            "✓ port         a kestrune server is already serving on " + port + " (healthz ok)\n");
  EXPECT_EQ(health.requests().back().target, "/healthz");
  health.enqueue(ScriptedResponse::text(204, ""));
  auto held = h.doctor({{"KESTRUNE_SERVER__PORT", port}});
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(row(held, "port"), "✗ port         " + port +
                                   " is held by something that is not a healthy kestrune (healthz → HTTP 204) — try: "
                                   "lsof -i :" + port + "\n");
  // A reply marked silent; the expected row for it is "probing … failed".
  ScriptedResponse silent;
  silent.silent = true;
  health.enqueue(silent);
  auto stuck = h.doctor({{"KESTRUNE_SERVER__PORT", port}});
  EXPECT_EQ(stuck.status, 1);
  EXPECT_EQ(row(stuck, "port").rfind("✗ port         probing " + port + " failed: ", 0), 0u) << stuck.out;

  // Each case pairs environment variables with the expected bind/auth row and exit status.
  struct Bind {
    std::map<std::string, std::string> env;
    std::string row;
    int status;
  };
  const std::string refusal =
      "✗ bind/auth    serve will REFUSE to start (SEC-01): non-loopback bind ( 0.0.0.0 ) with owner auth disabled. Fix "
      "one of: 1) set auth.username + auth.password (KESTRUNE_AUTH__USERNAME / __PASSWORD); 2) bind loopback "
      "(KESTRUNE_SERVER__HOST=127.0.0.1); 3) (NOT recommended — only behind a trusted proxy) set "
      "KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK=1\n";
  // The cases show that " Yes " enables the override despite blanks and case. Credentials enable
  // auth and pass. Blank credentials still refuse. "LOCALHOST" counts as loopback regardless of
  // case.
  for (const auto& b : std::vector<Bind>{
           {{{"KESTRUNE_SERVER__HOST", " 0.0.0.0 "}}, refusal, 1},
           {{{"KESTRUNE_SERVER__HOST", " 0.0.0.0 "}, {"KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK", " Yes "}},
            "! bind/auth    non-loopback bind ( 0.0.0.0 ) with owner auth DISABLED — serve boots only because "
            "KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK is set; the /v1 API is exposed unauthenticated, make sure a "
            "trusted reverse proxy fronts it\n",
            0},
           {{{"KESTRUNE_SERVER__HOST", "0.0.0.0"}, {"KESTRUNE_AUTH__USERNAME", "o"}, {"KESTRUNE_AUTH__PASSWORD", "p"}},
            "✓ bind/auth    non-loopback bind (0.0.0.0) with owner auth enabled\n",
            0},
           // Credentials of white space only are no credentials.
           {{{"KESTRUNE_SERVER__HOST", " 0.0.0.0 "}, {"KESTRUNE_AUTH__USERNAME", " "}, {"KESTRUNE_AUTH__PASSWORD", " "}},
            refusal,
            1},
           {{{"KESTRUNE_SERVER__HOST", "LOCALHOST"}},
            "✓ bind/auth    loopback bind (LOCALHOST) — safe with or without owner auth\n",
            0},
       }) {
    // No case sets the port, so every run uses the default of 1.
    auto r = h.doctor(b.env);
    EXPECT_EQ(row(r, "bind/auth"), b.row) << r.out;
    EXPECT_EQ(r.status, b.status) << r.out;
    // The probe goes to 127.0.0.1 for a wildcard host given with blanks.
    if (b.env.at("KESTRUNE_SERVER__HOST") == " 0.0.0.0 ") {
      EXPECT_EQ(row(r, "port"), "✓ port         1 is free (no server running)\n") << r.out;
    }
  }
}

// The model to check is "" for an empty record, the first entry of models when set, and the first
// of default_for_models when that is set. Names are padded to 12 columns plus one space:
// "bind/auth" gains 4 spaces, while a longer name gets a single space.
TEST(Doctor, TheModelToCheckAndTheReportLayout) {
  storage::LlmProviderRecord p;
  EXPECT_EQ(ollama_model_to_check(p), "");
  p.models = {"a", "b"};
  EXPECT_EQ(ollama_model_to_check(p), "a");
  p.default_for_models = {"c"};
  EXPECT_EQ(ollama_model_to_check(p), "c");
  EXPECT_EQ(render_doctor_report({{"bind/auth", term::CheckStatus::Warning, "d"},
                                  {"a-name-longer-than-twelve", term::CheckStatus::Failure, "e"}}),
            "! bind/auth    d\n✗ a-name-longer-than-twelve e\n");
}

}  // namespace
}  // namespace kestrune::cli
