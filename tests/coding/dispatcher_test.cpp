/*
 * Drives CodingMcpClient end to end over a scratch git workspace: each call names a tool, passes
 * JSON argument text and is compared with an expected CallToolResult built by ok or failed.
 * DispatchFixture inherits the fixture's workspace, TableGate and RecordingAudit, so after the
 * calls a test can check which scopes the gate was asked for and which audit records were kept.
 * Unknown names and bad arguments come back as error results, not exceptions. The change test runs
 * real git against a bare remote and a fake gh placed first on PATH.
 */
#include "coding/dispatcher.h"

#include <gtest/gtest.h>

#include "coding/governed_fixture.h"
#include "types/json.h"
#include "types/version.h"

namespace kestrune::coding {
namespace {

using namespace testing_coding;
using types::Json;

// Template of the unknown-name answer; its list names eleven tools, the same count list_tools
// returns for a client built with both flags true.
const std::string kUnknown =
    "unknown coding tool `{}`; available: read_file, list_dir, grep, git_status, edit_file, git_commit, rollback, "
    "git_push, open_pr, run_command, run_code";

std::string unknown_text(const std::string& name) {
  std::string text = kUnknown;
  // Fills the single `{}` slot: for "Grep" the text begins "unknown coding tool `Grep`;", and an
  // empty name leaves the backticks with nothing between them.
  return text.replace(text.find("{}"), 2, name);
}

// Adds a client over the fixture's governed workspace, built with both flags true;
// ConnectListAndShutdown shows this offers 11 tools where false, false offers 7.
struct DispatchFixture : GovernedFixture {
  std::shared_ptr<CodingMcpClient> client = std::make_shared<CodingMcpClient>(governed, true, true);
  agent::CallToolResult call(const std::string& name, const std::string& args) {
    // Parses the argument text first, so a case may pass any JSON value (null, an array, an
    // object) and the client decides what to do with it.
    return run(client->call_tool(name, types::parse_json(args)));
  }
};

// The three members are the text, an empty second member and the error flag; ok sets the flag
// false and failed sets it true.
agent::CallToolResult ok(std::string text) { return {std::move(text), {}, false}; }
agent::CallToolResult failed(std::string text) { return {std::move(text), {}, true}; }

TEST(Dispatcher, ConnectListAndShutdown) {
  DispatchFixture f;
  // The identity pairs a fixed name with the build's version string.
  EXPECT_EQ(run(f.client->connect()), (agent::ToolSourceIdentity{"kestrune-coding", std::string(types::kVersion)}));
  EXPECT_EQ(run(f.client->list_tools()).size(), 11u);
  CodingMcpClient base(f.governed, false, false);
  EXPECT_EQ(run(base.list_tools()).size(), 7u);
  run(f.client->shutdown());
  // Listing shapes only what is offered: a call still reaches every tool.
  EXPECT_EQ(run(base.call_tool("run_command", types::parse_json(R"({"command":"exit 3"})"))),
            ok("[exit 3] (no output)"));
}

TEST(Dispatcher, ReadToolsAndArgumentHandling) {
  DispatchFixture f;
  const auto root = f.ws.root.string();
  write(f.ws.root / "b", "bee\n");
  write(f.ws.root / "A", "-v here\r\nline two\n");
  std::filesystem::create_directory(f.ws.root / "a");
  std::filesystem::create_directory(f.ws.root / "empty");
  std::filesystem::create_directory_symlink("a", f.ws.root / "link");
  write(f.ws.root / "bad.txt", "x\xff");
  // Expected root listing: byte order puts "A" before "a", directories end in "/", .git is listed,
  // and the symlink to a directory has no slash.
  const std::string root_listing = ".git/\nA\na/\nb\nbad.txt\nempty/\nlink";

  struct Case {
    std::string name, args;
    agent::CallToolResult result;
  };
  // A path that is not a string, or arguments that are not an object, make list_dir list the root
  // but make read_file fail; an empty path resolves to the root itself.
  const std::vector<Case> cases = {
      // Unknown names are answered before any argument is looked at.
      {"Grep", "null", failed(unknown_text("Grep"))},
      {"grep ", R"({"pattern":"x"})", failed(unknown_text("grep "))},
      {"", "{}", failed(unknown_text(""))},
      {"list_dir", "{}", ok(root_listing)},
      {"list_dir", R"({"path":5})", ok(root_listing)},
      {"list_dir", "[1]", ok(root_listing)},
      {"list_dir", R"({"path":"empty"})", ok("(empty)")},
      {"list_dir", R"({"path":"b"})", failed("workspace I/O failed at " + root + "/b: Not a directory (os error 20)")},
      {"list_dir", R"({"path":"../x"})", failed("unsafe path ../x: `..` may not escape the workspace root")},
      {"read_file", R"({"path":"A"})", ok("-v here\r\nline two\n")},
      {"read_file", R"({"path":""})", failed("workspace I/O failed at " + root + "/: Is a directory (os error 21)")},
      {"read_file", R"({"path":"bad.txt"})",
       failed("workspace I/O failed at " + root + "/bad.txt: stream did not contain valid UTF-8")},
      {"read_file", R"({"path":7})", failed("missing required string argument `path`")},
      {"read_file", "[]", failed("missing required string argument `path`")},
      {"grep", R"({"pattern":"-v"})", ok("A:1:-v here")},
      {"grep", R"({"pattern":"e"})", ok("A:1:-v here\nA:2:line two\nb:1:bee")},
      {"grep", R"({"pattern":"nowhere to be found"})", ok("(no matches)")},
      {"git_status", "{}", ok("?? A\n?? b\n?? bad.txt\n?? link")},
      {"run_command", "{}", failed("missing required string argument `command`")},
      {"run_code", R"({"code":null})", failed("missing required string argument `code`")},
      {"git_push", R"({"remote":"origin"})", failed("missing required string argument `branch`")},
      {"open_pr", R"({"body":"b"})", failed("missing required string argument `title`")},
      {"edit_file", R"({"path":"x"})",
       failed("edit_file needs either `content` (whole-file write) or `find` (search-replace)")},
      {"git_commit", "{}", failed("missing required string argument `message`")},
      {"rollback", R"({"checkpoint":1})", failed("missing required string argument `checkpoint`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    EXPECT_EQ(f.call(c.name, c.args), c.result);
  }
  // Successful reads leave the gate unasked and the audit empty too, so the read tools are neither
  // gated nor recorded.
  EXPECT_EQ(f.gate->asked(), std::vector<std::string>{}) << "no argument failure reaches the gate";
  EXPECT_EQ(f.audit->records(), std::vector<Record>{});

  // A pattern git refuses is git's failure, shown as such.
  auto refused = f.call("grep", R"({"pattern":"\\("})");
  EXPECT_TRUE(refused.is_error);
  // The failure text begins with the git argument list, whose first options point the hooks path
  // at /dev/null, and names exit code 128 and the workspace root.
  EXPECT_EQ(refused.text.rfind(R"(git ["-c", "core.hooksPath=/dev/null")", 0), 0u) << refused.text;
  EXPECT_NE(refused.text.find("failed (exit 128) in " + root), std::string::npos) << refused.text;

  // Commits A and b, changes b and deletes the two other untracked entries, so b is the only
  // difference left.
  sh(f.ws.root, "git add A b && git commit -qm base && printf changed > b && rm bad.txt link");
  // Porcelain form: a space, then M for a change in the work tree.
  EXPECT_EQ(f.call("git_status", "{}"), ok(" M b"));
  sh(f.ws.root, "git checkout -q b");
  // An empty status reaches the caller as "(clean)", not as an empty text.
  EXPECT_EQ(f.call("git_status", "{}"), ok("(clean)"));
}

TEST(Dispatcher, ChangingToolsAnswerWithTheirTexts) {
  DispatchFixture f;
  TempDir bare;
  sh(bare.path(), "git init -q --bare");
  // The empty base commit gives HEAD a commit to push; the bare repository becomes the configured
  // remote origin.
  sh(f.ws.root, "git commit -q --allow-empty -m base && git remote add origin '" + bare.path() + "'");

  auto edited = f.call("edit_file", R"({"path":"a.txt","content":"hello"})");
  ASSERT_FALSE(edited.is_error) << edited.text;
  // The answer separates the checkpoint with an em dash; a whole-file write counts zero
  // replacements.
  const std::string prefix = "edited a.txt (+0 repl, 5 bytes) \u2014 checkpoint ";
  ASSERT_EQ(edited.text.rfind(prefix, 0), 0u) << edited.text;
  const std::string checkpoint = edited.text.substr(prefix.size());
  // The checkpoint is the full 40-character commit id.
  EXPECT_EQ(checkpoint.size(), 40u);
  // "hello" holds two "l", so with all set both are replaced and the size stays 5 bytes.
  EXPECT_EQ(f.call("edit_file", R"({"path":"a.txt","find":"l","replace":"L","all":true})").text.rfind(
                "edited a.txt (+2 repl, 5 bytes) \u2014 checkpoint ", 0),
            0u);

  auto committed = f.call("git_commit", R"({"message":"add a"})");
  const std::string head = sh_line(f.ws.root, "git rev-parse HEAD");
  // The commit answer carries the full id of the new HEAD.
  EXPECT_EQ(committed.text.rfind("committed " + head + " \u2014 checkpoint ", 0), 0u) << committed.text;

  // A remote that is not a string falls back to origin; the bare repository's main then equals
  // HEAD.
  EXPECT_EQ(f.call("git_push", R"({"remote":7,"branch":"main"})"), ok("pushed origin main"));
  EXPECT_EQ(sh_line(bare.path(), "git rev-parse main"), head);
  EXPECT_EQ(f.call("git_push", R"({"branch":"--force"})"),
            failed("invalid branch \"--force\": must not start with `-` (git would parse it as an option)"));

  TempDir bin;
  const std::string args_file = bin.path() + "/args";
  // Fake gh: writes every argument followed by "|" to the args file and prints a URL, which
  // open_pr reports.
  bin.write_executable("gh", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + args_file + "'\necho https://example.test/pr/1\n");
  {
    // Puts the fake gh ahead of the real PATH; ScopedEnv restores PATH at the end of the block.
    ScopedEnv path("PATH", bin.path() + ":" + ::getenv("PATH"));
    EXPECT_EQ(f.call("open_pr", R"({"title":"T"})"), ok("opened PR: https://example.test/pr/1"));
  }
  // Only title was given, so the body is passed empty ("--body||") and the base is main.
  EXPECT_EQ(read_file(args_file), "pr|create|--title|T|--body||--base|main|");

  EXPECT_EQ(f.call("rollback", R"({"checkpoint":")" + checkpoint + R"("})"), ok("rolled back to " + checkpoint));
  // The checkpoint came from the first edit, before a.txt existed, so rollback removes the file.
  EXPECT_FALSE(std::filesystem::exists(f.ws.root / "a.txt"));
  EXPECT_EQ(f.call("rollback", R"({"checkpoint":"nope"})").is_error, true);

  f.gate->denials["tool_call.git_push"] = "egress off";
  // A denied call is an error result carrying the scope and the table's reason.
  EXPECT_EQ(f.call("git_push", R"({"branch":"main"})"), failed("denied by policy: tool_call.git_push (egress off)"));

  std::vector<std::string> actions;
  for (const auto& r : f.audit->records()) actions.push_back(r.action);
  // One record per successful change plus one for the denied push; the failed "nope" rollback and
  // the rejected "--force" push add none.
  EXPECT_EQ(actions, (std::vector<std::string>{"code.edit", "code.edit", "git.commit", "git.push", "pr.open",
                                               "code.rollback", "git.push_denied"}));
}

}  // namespace
}  // namespace kestrune::coding
