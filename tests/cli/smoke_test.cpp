// Settings loading in the dispatcher and the smoke check, end to end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "run_binary.h"

using kestrune::testing::run_kestrune;
using kestrune::testing::RunOptions;

namespace {

// mkdtemp rewrites tpl in place, and path_ keeps the created name. The destructor removes
// everything beneath it.
class TempDir {
 public:
  TempDir() {
    char tpl[] = "/tmp/kestrune-cli-XXXXXX";
    path_ = mkdtemp(tpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

// Log lines without their time stamps: "INFO target: message k=v".
std::vector<std::string> log_lines(const std::string& err) {
  // Each line loses everything up to its first space, which is the time stamp, and then any
  // leading spaces. "T  INFO a: b" becomes "INFO a: b". A line without a space is kept whole. The
  // trailing newline moves start past the end, so no empty last entry is added.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    auto space = line.find(' ');
    if (space != std::string::npos) line = line.substr(space + 1);
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace

// --config is accepted both before and after the subcommand. The outer message always names the
// command that failed.
TEST(SettingsLoading, BadConfigurationFilePrintsTheErrorChain) {
  TempDir dir;
  std::string bad = dir.write("bad.yaml", "server: [unclosed\n");
  RunOptions env;
  env.env["XDG_DATA_HOME"] = dir.path();

  struct Case {
    std::vector<std::string> args;
    std::string outer;
  };
  for (const Case& c : {Case{{"serve", "--config", bad}, "load settings for serve"},
                        Case{{"--config", bad, "serve"}, "load settings for serve"},
                        Case{{"--config", bad, "smoke"}, "load settings for smoke"},
                        Case{{"acp", "--config", bad}, "load settings for acp"}}) {
    auto r = run_kestrune(c.args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string head = "Error: " + c.outer + "\n\nCaused by:\n    0: loading " + bad + "\n    1: config: ";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }

  // doctor wraps the reason in one message without causes.
  auto doctor = run_kestrune({"doctor", "--config", bad}, env);
  // doctor reports the reason as one "load config:" message, not as a cause chain.
  EXPECT_EQ(doctor.status, 1);
  EXPECT_EQ(doctor.err.rfind("Error: load config: ", 0), 0u) << doctor.err;
  EXPECT_EQ(doctor.err.find("Caused by"), std::string::npos);
}

// A value that is not a port, given with no file, yields a single cause with no number. doctor
// words it as "load env config:".
TEST(SettingsLoading, BadEnvironmentValueHasOneUnnumberedCause) {
  TempDir dir;
  RunOptions env;
  env.env["XDG_DATA_HOME"] = dir.path();
  env.env["KESTRUNE_SERVER__PORT"] = "not-a-port";
  auto r = run_kestrune({"serve"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: load settings for serve\n\nCaused by:\n    config(env): ", 0), 0u) << r.err;

  auto doctor = run_kestrune({"doctor"}, env);
  EXPECT_EQ(doctor.err.rfind("Error: load env config: ", 0), 0u) << doctor.err;
}

TEST(SettingsLoading, CommandsThatNeverReadTheConfigurationIgnoreIt) {
  // --config names a file that does not exist; `service status` must not
  // care (whatever the service manager says about the service).
  TempDir dir;
  // No environment is passed, so only the absence of a signal and of any "load" text is checked.
  // The exit status is left to whatever the service manager reports.
  auto r = run_kestrune({"--config", dir.path() + "/missing/c.yaml", "service", "status"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err.find("load"), std::string::npos) << r.err;
}

// With nothing configured, smoke prints nothing, creates the database under
// XDG_DATA_HOME/kestrune, and exits with 0.
TEST(Smoke, FreshInstallationPassesSilently) {
  TempDir dir;
  RunOptions env;
  env.env["XDG_DATA_HOME"] = dir.path();
  auto r = run_kestrune({"smoke"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/kestrune/data.db").c_str(), &st), 0);
  // Only the owner may read and write the database file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run finds the schema in place.
  EXPECT_EQ(run_kestrune({"smoke"}, env).status, 0);
}

TEST(Smoke, InfoFilterShowsTheSixProgressLinesInOrder) {
  TempDir dir;
  RunOptions env;
  env.env["XDG_DATA_HOME"] = dir.path();
  env.env["SPDLOG_LEVEL"] = "info";
  env.env["KESTRUNE_AUTH__USERNAME"] = "owner";
  auto r = run_kestrune({"smoke"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> core;
  // Only lines of the kestrune_core target are kept, so log lines from other targets do not break
  // the order check.
  for (const auto& l : log_lines(r.err)) {
    if (l.find("kestrune_core:") != std::string::npos) core.push_back(l);
  }
  const std::vector<std::string> expected = {
      "INFO kestrune_core: smoke: opening the SQLite store",
      "INFO kestrune_core: smoke: db ok",
      // A user name without a password is no owner authentication.
      "INFO kestrune_core: smoke: owner-auth gate configured (DEC-033: no OIDC/RBAC) auth_enabled=false",
      "INFO kestrune_core: smoke: audit chain round-trip",
      "INFO kestrune_core: smoke: audit ok",
      "INFO kestrune_core: smoke: PASS",
  };
  EXPECT_EQ(core, expected) << r.err;

  // Adding a password turns owner authentication on, and the password's value must not appear
  // anywhere in the logs.
  env.env["KESTRUNE_AUTH__PASSWORD"] = "secret";
  auto with_auth = run_kestrune({"smoke"}, env);
  EXPECT_NE(with_auth.err.find("auth_enabled=true"), std::string::npos) << with_auth.err;
  EXPECT_EQ(with_auth.err.find("secret"), std::string::npos);
}

TEST(Smoke, UncreatableDatabaseLocationFailsAtConnect) {
  TempDir dir;
  std::string file = dir.write("not-a-dir", "x");
  RunOptions env;
  // The variable names a regular file, so the kestrune directory beneath it cannot be created, and
  // smoke fails at "db connect".
  env.env["XDG_DATA_HOME"] = file;  // the store's directory would go under a file
  auto r = run_kestrune({"smoke"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: db connect\n\nCaused by:\n    cannot create directory " + file + "/kestrune: ", 0), 0u)
      << r.err;
}

// A directive naming kestrune_core shows its progress lines.
TEST(Smoke, TargetDirectivesLeaveOtherTargetsAtError) {
  TempDir dir;
  RunOptions env;
  env.env["XDG_DATA_HOME"] = dir.path();
  env.env["SPDLOG_LEVEL"] = "kestrune_core=info";
  auto shown = run_kestrune({"smoke"}, env);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("smoke: PASS"), std::string::npos) << shown.err;

  // A directive for another target leaves kestrune_core at error level, so a passing run prints
  // nothing at all.
  env.env["SPDLOG_LEVEL"] = "kestrune_other=debug";
  auto hidden = run_kestrune({"smoke"}, env);
  ASSERT_EQ(hidden.status, 0) << hidden.err;
  EXPECT_EQ(hidden.err, "");
}

// The filter is read once, where logging is installed: a bad directive is
// reported once; `acp` logs info and above without reading the variable.
TEST(Logging, FilterVariableIsParsedOnce) {
  // An invalid directive produces exactly one "ignoring" line, and smoke still passes.
  TempDir dir;
  RunOptions env;
  env.env["XDG_DATA_HOME"] = dir.path();
  env.env["SPDLOG_LEVEL"] = "nonsense=x";
  auto r = run_kestrune({"smoke"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "ignoring `nonsense=x`: invalid level\n");

  // With stdin closed, acp's stderr must contain no "ignoring" note, even though the bad directive
  // is still set.
  env.close_stdin = true;
  auto acp = run_kestrune({"acp"}, env);
  EXPECT_EQ(acp.err.find("ignoring"), std::string::npos) << acp.err;
}
