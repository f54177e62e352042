// `kestrune code` end to end through the program: a migrated store under a
// temporary data directory, a workspace created by the first run, a local
// bare repository as "origin" and a fake `gh` on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "audit/audit_bridge.h"
#include "audit/chain_fixture.h"
#include "repositories/store_and_lock_probe.h"
#include "run_binary.h"

namespace kestrune::cli {
namespace {

using audit::testing::command_output;
using kestrune::testing::RunOptions;
using kestrune::testing::RunResult;
using kestrune::testing::run_kestrune;
using kestrune::testing::slurp;
namespace fs = std::filesystem;

// Given to the program as KESTRUNE_AUDIT_SIGNING_KEY and reused at verification; the two must
// match, or the chain would not verify.
constexpr std::string_view kKey = "code-command-test-key";

// One temporary directory serves as both HOME and XDG_DATA_HOME, so the program's store lands at
// kestrune/data.db inside it. It also holds the workspace, a bin directory with the fake gh, and
// the file of gh's arguments.
class CodeFixture {
 public:
  // `migrated`: the data directory starts with a migrated store; else with none.
  explicit CodeFixture(bool migrated = true) {
    fs::create_directories(dir_.file("kestrune"));
    // A copy of the pre-migrated template, so the run starts with a schema but no audit rows.
    if (migrated) fs::copy_file(storage::testing::MigratedStore::migrated_template(), db());
    fs::create_directories(dir_.file("bin"));
    // A fake `gh`: records its arguments, prints the new PR's URL.
    std::ofstream(dir_.file("bin/gh")) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_.file("gh.args")
                                       << "'\necho https://git.example.test/o/r/pull/7\n";
    ::chmod(dir_.file("bin/gh").c_str(), 0755);
  }
  std::string db() const { return dir_.file("kestrune/data.db"); }
  std::string ws() const { return dir_.file("ws"); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Prepends "code --workspace <ws>". The bin directory goes first on PATH so the fake gh shadows
  // any real one. Passing nullopt leaves the signing variable unset, which selects the built-in
  // key.
  RunResult code(std::vector<std::string> args, std::optional<std::string> key = std::string(kKey)) const {
    args.insert(args.begin(), {"code", "--workspace", ws()});
    RunOptions o;
    o.env["XDG_DATA_HOME"] = dir_.path().string();
    o.env["HOME"] = dir_.path().string();
    o.env["PATH"] = dir_.file("bin") + ":" + std::getenv("PATH");
    if (key) o.env["KESTRUNE_AUDIT_SIGNING_KEY"] = *key;
    return run_kestrune(args, o);
  }
  // The statement sits inside double quotes on a shell line, so it must not itself contain double
  // quotes.
  std::string sql(const std::string& statement) const {
    return command_output("sqlite3 '" + db() + "' \"" + statement + "\"").out;
  }

 private:
  storage::testing::TempDir dir_;
};

// Takes the id after "— checkpoint " at the very end of the output. If there is no match, it
// records a failure and returns "".
std::string checkpoint_of(const std::string& line) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, std::regex("— checkpoint (\\S+)\n$"))) << line;
  return m.size() > 1 ? m[1].str() : "";
}

TEST(CodeCommand, GovernedOperationsPrintTheirLinesAndEnterTheChain) {
  CodeFixture f;
  // The first run creates the workspace and its git repository, which then reports clean.
  auto status = f.code({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "(clean)\n");
  EXPECT_TRUE(fs::is_directory(f.ws() + "/.git"));

  // "héllo" is reported as 6 bytes because é takes two bytes in UTF-8, so the count is in bytes,
  // not characters.
  auto write = f.code({"write", "src/deep/a.txt", "--content", "héllo"});
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(write.out.rfind("edited src/deep/a.txt (6 bytes) — checkpoint ", 0), 0u) << write.out;
  const std::string first = checkpoint_of(write.out);
  EXPECT_EQ(f.code({"status"}).out, "?? src/\n");

  auto commit = f.code({"commit", "first change"});
  ASSERT_EQ(commit.status, 0) << commit.err;
  // rev-parse output keeps its trailing newline, which is cut off before comparing with the commit
  // line.
  const std::string head = command_output("git -C '" + f.ws() + "' rev-parse HEAD").out;
  EXPECT_EQ(commit.out.rfind("committed " + head.substr(0, head.size() - 1) + " — checkpoint ", 0), 0u)
      << commit.out;

  auto second = f.code({"write", "src/deep/a.txt", "--content", "changed"});
  ASSERT_EQ(second.status, 0) << second.err;
  // This checkpoint is the one printed by the second write, and rolling back to it restores
  // "héllo", so it captures the file as it was before that write.
  const std::string before_second = checkpoint_of(second.out);
  auto rollback = f.code({"rollback", before_second});
  ASSERT_EQ(rollback.status, 0) << rollback.err;
  EXPECT_EQ(rollback.out, "rolled back to " + before_second + "\n");
  EXPECT_EQ(slurp(f.ws() + "/src/deep/a.txt"), "héllo");

  // An unknown checkpoint exits 1 with empty stdout, and the error text mentions governed
  // rollback.
  auto unknown = f.code({"rollback", "no-such-checkpoint"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("governed rollback"), std::string::npos) << unknown.err;

  ASSERT_EQ(command_output("git init -q --bare '" + f.file("origin.git") + "' && git -C '" + f.ws() +
                           "' remote add origin '" + f.file("origin.git") + "'")
                .status,
            0);
  std::string branch = command_output("git -C '" + f.ws() + "' rev-parse --abbrev-ref HEAD").out;
  branch.pop_back();
  auto push = f.code({"push", branch});
  ASSERT_EQ(push.status, 0) << push.err;
  EXPECT_EQ(push.out.rfind("pushed origin " + branch + "\n", 0), 0u) << push.out;
  // The pushed branch on origin points at the HEAD recorded after the commit step.
  EXPECT_EQ(command_output("git -C '" + f.file("origin.git") + "' rev-parse " + branch).out, head);

  auto pr = f.code({"open-pr", "Add a", "--body", "why"});
  ASSERT_EQ(pr.status, 0) << pr.err;
  EXPECT_EQ(pr.out, "opened PR: https://git.example.test/o/r/pull/7\n");
  // The fake gh wrote one argument per line, which shows the title and body as passed and the base
  // branch main.
  EXPECT_EQ(slurp(f.file("gh.args")), "pr\ncreate\n--title\nAdd a\n--body\nwhy\n--base\nmain\n");

  // Six audited actions in order. The status runs and the failed rollback added no row.
  EXPECT_EQ(f.sql("SELECT group_concat(action, ' ') FROM (SELECT action FROM audit_log ORDER BY id)"),
            "code.edit git.commit code.edit code.rollback git.push pr.open\n");
  // An independent sink on a one-connection pool verifies all six rows with the same key.
  auto pool = storage::open_store_blocking(f.db(), 1);
  auto sink = std::make_shared<const audit::SqliteAuditSink>(std::string(kKey), pool, false);
  auto verdict = storage::testing::run_async(audit::SqliteAuditBridge(sink).verify_audit_chain());
  EXPECT_EQ(verdict, (audit::ChainVerification{true, 6u, std::nullopt}));
  EXPECT_FALSE(first.empty());
}

TEST(CodeCommand, TheBuiltInKeyIsRefusedBeforeTheWorkspaceIsTouched) {
  CodeFixture f;
  // Both an unset and an empty variable fall to the built-in key. Each run exits 1 before the
  // workspace directory exists and before any audit row is written.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = f.code({"write", "a.txt", "--content", "x"}, key);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refusing to sign the audit chain with the well-known dev key: set a real key in env "
                         "`KESTRUNE_AUDIT_SIGNING_KEY`"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(f.ws()));
  }
  EXPECT_EQ(f.sql("SELECT count(*) FROM audit_log"), "0\n");
}

TEST(CodeCommand, AFreshDataHomeGetsItsSchemaOnFirstUse) {
  // No store at first: the first command creates and migrates it, and prints nothing on stderr.
  CodeFixture f(false);
  auto write = f.code({"write", "a.txt", "--content", "x"});
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(write.err, "");
  EXPECT_EQ(f.sql("SELECT action FROM audit_log"), "code.edit\n");
}

}  // namespace
}  // namespace kestrune::cli
