/*
 * Exercises the coding workspace layer against real git repositories in temporary directories. It
 * covers open_workspace creating, initialising and reopening a root with its stored id, and
 * run_program and run_git turning child exits into CodingError values with fixed message shapes.
 * It also covers coding_child_environment filtering the server's environment, and run_git keeping
 * hooks and fsmonitor programs from starting. Each test builds its own TempDir and drives the
 * asynchronous calls through run, or through failure_of when an error is expected. Tests that
 * change PATH, GIT_* variables or the current directory do so through ScopedEnv or restore the
 * directory by hand.
 */
#include "coding/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "coding/checkpoint.h"
#include "coding/coding_error.h"
#include "coding/git_fixture.h"

namespace kestrune::coding {
namespace {

using namespace testing_coding;

// A nested path that does not exist yet comes back canonical, with a 36-character version-7 id
// stored without a trailing newline and local user name and email set; a second open returns an
// equal workspace and does not reset a changed user.name.
TEST(OpenWorkspace, ANewNestedPathIsCreatedInitialisedAndKeepsItsIdentity) {
  TempDir tmp;
  std::filesystem::path given = tmp.path() + "/a/b/c";
  CodingWorkspace ws = run(open_workspace(given));

  EXPECT_EQ(ws.root, std::filesystem::canonical(given));
  ASSERT_EQ(ws.id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first character of the third group, which holds the
  // UUID version digit.
  EXPECT_EQ(ws.id[14], '7') << "a version-7 UUID";
  // read_file compares the whole file, so any trailing newline after the id would fail this check.
  EXPECT_EQ(read_file(ws.root / ".git/kestrune-workspace-id"), ws.id) << "no line break";
  EXPECT_EQ(sh_line(ws.root, "git config --local user.name"), "kestrune");
  EXPECT_EQ(sh_line(ws.root, "git config --local user.email"), std::string(kWorkspaceUserEmail));

  // Reopening keeps the id and leaves the configuration alone.
  sh(ws.root, "git config --local user.name someone");
  CodingWorkspace again = run(open_workspace(given));
  EXPECT_EQ(again, ws);
  EXPECT_EQ(sh_line(ws.root, "git config --local user.name"), "someone");
}

// Ids are trimmed of spaces, tabs, CR and LF at both ends but keep inner blanks; content that is
// empty after trimming, or that is not UTF-8, is replaced by a fresh id.
TEST(OpenWorkspace, TheIdFileIsReadTrimmedOrReplaced) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> id;  // unset: a new id replaces the content
  };
  const Case cases[] = {
      {"a line break after the id", "abc\n", "abc"},
      {"surrounding blanks", "  \tabc def \n", "abc def"},
      {"empty", "", std::nullopt},
      {"only white space", " \n\t\r\n", std::nullopt},
      {"not UTF-8", "ab\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The repository is created here by plain git init, so open_workspace finds an existing one
    // and must leave its configuration untouched.
    sh(tmp.path(), "git init -q");
    write(tmp.path() + "/.git/kestrune-workspace-id", c.content);
    CodingWorkspace ws = run(open_workspace(tmp.path()));
    if (c.id) {
      EXPECT_EQ(ws.id, *c.id);
      // A usable id is not rewritten, so the file keeps its newline and surrounding blanks.
      EXPECT_EQ(read_file(tmp.path() + "/.git/kestrune-workspace-id"), c.content) << "left as it was";
    } else {
      EXPECT_EQ(ws.id.size(), 36u);
      EXPECT_EQ(read_file(tmp.path() + "/.git/kestrune-workspace-id"), ws.id);
    }
    // git config --get exits 1 for an unset key; the || true keeps sh from failing, so empty
    // output means user.name was never set.
    EXPECT_EQ(sh(tmp.path(), "git config --local --get user.name || true"), "") << "an existing repository is not configured";
  }
}

TEST(OpenWorkspace, FailuresNameWhereTheyHappened) {
  TempDir tmp;
  sh(tmp.path(), "git init -q && mkdir sub && echo x > file");
  const std::string sub = tmp.path() + "/sub";

  // Inside a work tree but not its top: no initialisation, and the id file
  // cannot be written.
  CodingError inside = failure_of(open_workspace(sub));
  EXPECT_EQ(inside.kind(), CodingError::Kind::Io);
  EXPECT_EQ(inside.what(), "workspace I/O failed at " + sub + "/.git/kestrune-workspace-id: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(sub + "/.git"));

  // Under a regular file: the root cannot be created; the path is the one given.
  std::string given = tmp.path() + "/file/ws";
  // file is a regular file, so creating file/ws fails with ENOTDIR (20); the rfind(..., 0) == 0
  // check only requires this prefix, allowing more text after it.
  CodingError blocked = failure_of(open_workspace(given));
  EXPECT_EQ(blocked.kind(), CodingError::Kind::Io);
  EXPECT_EQ(std::string(blocked.what()).rfind("workspace I/O failed at " + given + ": Not a directory (os error 20)", 0), 0u)
      << blocked.what();
}

TEST(OpenWorkspace, ARelativeRootIsTakenAgainstTheCurrentDirectory) {
  TempDir tmp;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  CodingWorkspace ws = run(open_workspace("rel/ws"));
  // ws.root is compared only after the directory is restored, so it must already be absolute
  // against tmp rather than kept as rel/ws.
  std::filesystem::current_path(old);
  EXPECT_EQ(ws.root, std::filesystem::canonical(tmp.path() + "/rel/ws"));
  EXPECT_TRUE(std::filesystem::is_directory(ws.root / ".git"));
}

TEST(OpenWorkspace, WithoutGitOnThePathOpeningFailsToLaunchIt) {
  TempDir tmp, empty_bin;
  // empty_bin holds no programs, so spawning git finds nothing and the error is Launch, naming the
  // program in backticks.
  ScopedEnv path("PATH", empty_bin.path().c_str());
  CodingError e = failure_of(open_workspace(tmp.path() + "/ws"));
  EXPECT_EQ(e.kind(), CodingError::Kind::Launch);
  EXPECT_EQ(e.what(), std::string("could not run `git` (is it installed and on PATH?): No such file or directory (os error 2)"));
}

TEST(RunProgram, ResultsAndFailures) {
  TempDir tmp;
  sh(tmp.path(), "git init -q");
  const std::string root = std::filesystem::canonical(tmp.path());

  // Output: trailing white space goes, leading stays; invalid bytes become U+FFFD.
  std::vector<std::string> printf_args = {"  abc123\\n\\n \\377\\n"};
  EXPECT_EQ(run(run_program("printf", root, printf_args, std::nullopt)), "  abc123\n\n \xEF\xBF\xBD");

  // A git failure: the whole argument list, code 128, the directory, then
  // git's standard error without its last line break.
  CodingError git = failure_of(run_git(root, {"rev-parse", "--verify", "no-such-rev"}, std::nullopt));
  EXPECT_EQ(git.kind(), CodingError::Kind::Git);
  EXPECT_EQ(git.exit_code(), 128);
  EXPECT_EQ(git.what(), "git [\"-c\", \"core.hooksPath=/dev/null\", \"-c\", \"core.fsmonitor=false\", \"rev-parse\", "
                        "\"--verify\", \"no-such-rev\"] failed (exit 128) in " +
                            root + ":\nfatal: Needed a single revision");

  // Any program's failure is the same variant; a signal gives -1; control
  // characters and quotes in arguments are escaped.
  CodingError killed = failure_of(run_program("sh", root, {"-c", "echo \"bye\"\tnow >&2; kill -9 $$"}, std::nullopt));
  EXPECT_EQ(killed.exit_code(), -1);
  EXPECT_EQ(killed.what(), "sh [\"-c\", \"echo \\\"bye\\\"\\tnow >&2; kill -9 $$\"] failed (exit -1) in " + root + ":\nbye now");

  // A missing working directory is a failure to start.
  CodingError launch = failure_of(run_program("true", root + "/missing", {}, std::nullopt));
  EXPECT_EQ(launch.kind(), CodingError::Kind::Launch);
  EXPECT_EQ(launch.what(), std::string("could not run `true` (is it installed and on PATH?): No such file or directory (os error 2)"));
}

// Only allowlisted variables pass: API keys, the at-rest key, the non-UTF-8 LANG and every GIT_*
// location variable are dropped, and GIT_TERMINAL_PROMPT is forced to 0.
TEST(ChildEnvironment, AllowlistGitSettingsPromptAndIndex) {
  const process::Environment process_env = {
      {"HOME", "/home/me"},
      {"OPENAI_API_KEY", "sk-secret"},
      {"PATH", "/usr/bin"},
      {"LANG", "C.\xff"},  // not UTF-8: skipped
      {"KESTRUNE_AT_REST_KEY", "k"},
      {"GIT_AUTHOR_NAME", "Ann"},
      {"GIT_DIR", "/elsewhere/.git"},
      {"GIT_WORK_TREE", "/elsewhere"},
      {"GIT_INDEX_FILE", "/elsewhere/index"},
      {"GIT_OBJECT_DIRECTORY", "/elsewhere/objects"},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", "/elsewhere/alt"},
      {"GIT_COMMON_DIR", "/elsewhere/common"},
      {"GIT_TERMINAL_PROMPT", "1"},
      {"GIT_SSH_COMMAND", "ssh -i key"},
      {"GH_TOKEN", "ghp_x"},
      {"SSH_AUTH_SOCK", "/run/agent"},
  };
  // The comparison is order-sensitive, so the output follows this fixed order rather than the
  // input order.
  const process::Environment without_index = {
      {"PATH", "/usr/bin"},          {"HOME", "/home/me"},          {"SSH_AUTH_SOCK", "/run/agent"},
      {"GH_TOKEN", "ghp_x"},         {"GIT_AUTHOR_NAME", "Ann"},    {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_SSH_COMMAND", "ssh -i key"},
  };
  EXPECT_EQ(coding_child_environment(process_env, std::nullopt), without_index);
  process::Environment with_index = without_index;
  // GIT_INDEX_FILE comes back only when an index path is passed, and then as the last entry.
  with_index.emplace_back("GIT_INDEX_FILE", "/ws/.git/kestrune-cp-1.index");
  EXPECT_EQ(coding_child_environment(process_env, std::filesystem::path("/ws/.git/kestrune-cp-1.index")), with_index);
}

TEST(RunProgram, AServersGitLocationVariablesNeverRedirectARun) {
  TempDir tmp, other;
  sh(other.path(), "git init -q && echo o > o.txt && git add o.txt && git commit -qm other");
  const std::string other_head = sh_line(other.path(), "git rev-parse HEAD");
  CodingWorkspace ws = run(open_workspace(tmp.path()));

  // These point at the other repository in the test process itself, which run_program's child
  // would otherwise inherit.
  ScopedEnv dir("GIT_DIR", (other.path() + "/.git").c_str());
  ScopedEnv tree("GIT_WORK_TREE", other.path().c_str());
  ScopedEnv index("GIT_INDEX_FILE", (other.path() + "/.git/index").c_str());
  ScopedEnv author("GIT_AUTHOR_NAME", "Ann Tester");
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  ScopedEnv key("OPENAI_API_KEY", "sk-should-not-leak");

  std::string env = run(run_program("env", ws.root, {}, std::nullopt));
  std::vector<std::string> lines;
  std::istringstream in(env);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  auto has_name = [&](const std::string& n) {
    // Matching up to the '=' keeps a name from matching a longer variable that starts with it.
    return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.rfind(n + "=", 0) == 0; });
  };
  EXPECT_TRUE(has("GIT_AUTHOR_NAME=Ann Tester"));
  EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=0"));
  for (auto name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "OPENAI_API_KEY"}) EXPECT_FALSE(has_name(name)) << name;

  // git acts on the workspace, and a checkpoint leaves the other repository alone.
  EXPECT_EQ(run(run_git(ws.root, {"rev-parse", "--show-toplevel"}, std::nullopt)), ws.root.string());
  write(ws.root / "w.txt", "w");
  run(create_checkpoint(ws, "probe"));
  // The GIT_* variables set above are unset first, so git inspects other through its own
  // directory.
  EXPECT_EQ(sh_line(other.path(), "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE; git rev-parse HEAD"), other_head);
  EXPECT_EQ(sh_line(other.path(), "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE; git for-each-ref refs/kestrune"), "");
  EXPECT_EQ(sh_line(other.path(), "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE; git status --porcelain"), "");
}

TEST(RunGit, NeitherHooksNorAnFsmonitorProgramRun) {
  TempDir tmp;
  CodingWorkspace ws = run(open_workspace(tmp.path()));
  // The marker sits beside tmp, outside the work tree, so writing it cannot show up in git status;
  // it is removed by hand at the end.
  const std::string marker = tmp.path() + "/../" + std::filesystem::path(tmp.path()).filename().string() + "-marker";
  write(ws.root / ".git/hooks/pre-commit", "#!/bin/sh\necho hook >> '" + marker + "'\n");
  // Git skips hooks that are not executable, so both scripts need the execute bit for the control
  // run to prove anything.
  std::filesystem::permissions(ws.root / ".git/hooks/pre-commit", std::filesystem::perms::owner_all);
  write(ws.root / "monitor.sh", "#!/bin/sh\necho monitor >> '" + marker + "'\nexit 1\n");
  std::filesystem::permissions(ws.root / "monitor.sh", std::filesystem::perms::owner_all);
  // This is set in the local config, which run_git's -c core.fsmonitor=false overrides for its own
  // runs.
  sh(ws.root, "git config core.fsmonitor \"$PWD/monitor.sh\"");

  write(ws.root / "a.txt", "a");
  run(run_git(ws.root, {"add", "a.txt"}, std::nullopt));
  run(run_git(ws.root, {"commit", "-q", "-m", "one"}, std::nullopt));
  run(run_git(ws.root, {"status", "--porcelain"}, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(marker)) << read_file(marker);

  // The same commands run by hand do start both programs.
  write(ws.root / "b.txt", "b");
  // Running plain git here is the control: it shows that both programs do run, so their earlier
  // absence comes from run_git's options.
  sh(ws.root, "git add b.txt && git commit -q -m two && git status --porcelain >/dev/null");
  std::string ran = read_file(marker);
  std::filesystem::remove(marker);
  EXPECT_NE(ran.find("hook"), std::string::npos);
  EXPECT_NE(ran.find("monitor"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::coding
