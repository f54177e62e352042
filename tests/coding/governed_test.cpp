/*
 * Tests the governed operations of a workspace one by one against a real git work tree, a
 * TableGate and a RecordingAudit. For edits and commits the expected order is: ask the gate with
 * scope tool_call.<tool>, take a "pre:<tool>" checkpoint, act, record the action with the pre
 * checkpoint, then take a "post:<action>" checkpoint. A denial is recorded as <action>_denied with
 * the reason and changes nothing; a failure after the gate keeps the pre checkpoint but records
 * nothing. A push validates its arguments first and records without checkpoints, and git_status
 * neither asks nor records.
 */
#include "coding/governed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include "async/task.h"
#include "coding/checkpoint.h"
#include "coding/governed_fixture.h"
#include "log/log_capture.h"

namespace kestrune::coding {
namespace {

using namespace testing_coding;

// Runs a governed edit to completion; a CodingError propagates to the test.
EditOutcome edit(const GovernedFixture& f, std::string path, EditSpec spec) {
  return run(f.governed.governed_edit_file(std::move(path), std::move(spec)));
}

TEST(GovernedEdit, AWholeFileWriteCreatesDirectoriesAndLeavesTwoCheckpointsAndOneRecord) {
  GovernedFixture f;
  // The missing directories new/dir are created by the write.
  EditOutcome out = edit(f, "new/dir/a.txt", WholeFile{"hello"});
  EXPECT_EQ(out.path, "new/dir/a.txt");
  EXPECT_EQ(out.replacements, 0u);
  EXPECT_EQ(out.bytes, 5u);
  EXPECT_EQ(read_file(f.ws.root / "new/dir/a.txt"), "hello");
  // Labels newest first: the post checkpoint comes after the pre checkpoint.
  EXPECT_EQ(f.checkpoint_labels(), (std::vector<std::string>{"checkpoint: post:code.edit", "checkpoint: pre:edit_file"}));
  // The outcome's checkpoint is the parent of the chain's tip, so it is the pre checkpoint taken
  // before the write.
  EXPECT_EQ(sh_line(f.ws.root, "git rev-parse " + checkpoint_ref(f.ws) + "~1"), out.checkpoint);
  // One code.edit record, counting zero replacements and carrying the pre checkpoint.
  EXPECT_EQ(f.audit->records(),
            (std::vector<Record>{{"code.edit", f.ws.id, "tool_call.edit_file", "new/dir/a.txt (+0 repl)", out.checkpoint}}));
  // The gate is asked exactly once.
  EXPECT_EQ(f.gate->asked(), std::vector<std::string>{"tool_call.edit_file"});
  // The temporary file used for the write does not remain.
  EXPECT_EQ(temporary_files(f.ws.root), std::vector<std::string>{});
}

TEST(GovernedEdit, SearchAndReplaceFirstOrAll) {
  struct Case {
    SearchReplace spec;
    std::string after;
    std::uint64_t replacements;
  };
  // Removing "x x" from "x x x" once leaves " x"; with all unset only the first match is replaced.
  const Case cases[] = {
      {{"x", "y", false}, "y x x", 1},
      {{"x", "y", true}, "y y y", 3},
      {{"aa", "b", true}, "b b b", 3},  // "aaaa" style: matches never overlap
      {{"x x", "", false}, " x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    GovernedFixture f;
    // The "aa" case starts from "aa aa aa", the others from "x x x".
    write(f.ws.root / "f.txt", c.spec.find == "aa" ? "aa aa aa" : "x x x");
    EditOutcome out = edit(f, "f.txt", c.spec);
    EXPECT_EQ(read_file(f.ws.root / "f.txt"), c.after);
    EXPECT_EQ(out.replacements, c.replacements);
    // bytes is the size of the file after the edit.
    EXPECT_EQ(out.bytes, c.after.size());
    // The summary counts the replacements, for example "f.txt (+3 repl)".
    EXPECT_EQ(f.audit->records().at(0).summary, "f.txt (+" + std::to_string(c.replacements) + " repl)");
  }
}

TEST(GovernedEdit, FailuresAfterTheGateKeepTheCheckpointBeforeAndRecordNothing) {
  struct Case {
    const char* name;
    std::string path;
    EditSpec spec;
    std::function<std::string(const GovernedFixture&)> text;
  };
  // Every case passes the gate, the unsafe and root paths included, so each leaves the pre
  // checkpoint.
  const std::vector<Case> cases = {
      {"search text not found", "f.txt", SearchReplace{"zz", "y", false},
       [](const GovernedFixture& f) {
         return "cannot edit " + (f.ws.root / "f.txt").string() + ": search text not found: zz";
       }},
      {"a missing file", "missing.txt", SearchReplace{"x", "y", false},
       [](const GovernedFixture& f) {
         return "workspace I/O failed at " + (f.ws.root / "missing.txt").string() + ": No such file or directory (os error 2)";
       }},
      {"not UTF-8", "bin.dat", SearchReplace{"x", "y", false},
       [](const GovernedFixture& f) {
         return "workspace I/O failed at " + (f.ws.root / "bin.dat").string() + ": stream did not contain valid UTF-8";
       }},
      {"a path leaving the root", "../x", WholeFile{"x"},
       [](const GovernedFixture&) { return std::string("unsafe path ../x: `..` may not escape the workspace root"); }},
      {"the root itself", "", WholeFile{"x"},
       [](const GovernedFixture& f) {
         // An empty path resolves to the root, which cannot be written as a file.
         return "workspace I/O failed at " + f.ws.root.string() + "/: Is a directory (os error 21)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GovernedFixture f;
    write(f.ws.root / "f.txt", "x x x");
    write(f.ws.root / "bin.dat", "x\xff");
    // Comparing this snapshot after the call shows the tree is unchanged.
    auto before = snapshot(f.ws.root);
    CodingError e = failure_of(f.governed.governed_edit_file(c.path, c.spec));
    EXPECT_EQ(e.what(), c.text(f));
    EXPECT_EQ(snapshot(f.ws.root), before);
    // Only the pre checkpoint; no post checkpoint follows a failure.
    EXPECT_EQ(f.checkpoint_labels(), std::vector<std::string>{"checkpoint: pre:edit_file"});
    EXPECT_EQ(f.audit->records(), std::vector<Record>{});
  }
}

TEST(GovernedEdit, ADenialIsRecordedAndChangesNothing) {
  GovernedFixture f;
  f.gate->denials["tool_call.edit_file"] = "budget exhausted";
  write(f.ws.root / "f.txt", "old");
  CodingError e = failure_of(f.governed.governed_edit_file("f.txt", WholeFile{"new"}));
  // A denial has kind Denied and its text names scope and reason.
  EXPECT_EQ(e.kind(), CodingError::Kind::Denied);
  EXPECT_EQ(e.what(), std::string("denied by policy: tool_call.edit_file (budget exhausted)"));
  EXPECT_EQ(read_file(f.ws.root / "f.txt"), "old");
  // A denied edit takes no checkpoint at all.
  EXPECT_EQ(f.checkpoint_labels(), std::vector<std::string>{});
  // The denial record carries the reason as summary and no checkpoint.
  EXPECT_EQ(f.audit->records(),
            (std::vector<Record>{{"code.edit_denied", f.ws.id, "tool_call.edit_file", "budget exhausted", std::nullopt}}));
}

TEST(GovernedEdit, AReplacedFileGetsANewFilesPermissions) {
  GovernedFixture f;
  write(f.ws.root / "run.sh", "old");
  ::chmod((f.ws.root / "run.sh").c_str(), 0755);
  // umask can only be read by setting it, so the old mask is set again at once.
  mode_t mask = ::umask(022);
  ::umask(mask);
  edit(f, "run.sh", WholeFile{"new"});
  struct stat st {};
  ASSERT_EQ(::stat((f.ws.root / "run.sh").c_str(), &st), 0);
  // The replaced file gets a new file's mode, not the old 0755: with a umask of 022 that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(GovernedEdit, AFailedCheckpointAfterTheEditIsOnlyLogged) {
  GovernedFixture f;
  write(f.ws.root / "blob.txt", "b");
  // Once the edit is recorded, the chain's ref is turned into a blob, so the
  // checkpoint after it cannot be committed.
  f.audit->on_record = [&](const Record&) {
    // hash-object -w stores blob.txt and prints its id, which update-ref writes into the chain's
    // ref.
    sh(f.ws.root, "git update-ref " + checkpoint_ref(f.ws) + " $(git hash-object -w blob.txt)");
  };
  testing_log::LogCapture logs;
  // The edit itself succeeds and returns its pre checkpoint.
  EditOutcome out = edit(f, "a.txt", WholeFile{"a"});
  EXPECT_EQ(read_file(f.ws.root / "a.txt"), "a");
  EXPECT_EQ(out.checkpoint.size(), 40u);
  // The failed post checkpoint surfaces only as one warning naming the action and the failing
  // commit-tree step.
  auto warnings = logs.matching("post-mutation checkpoint failed; rollback may not prune this edit's additions");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN kestrune_coding::governed"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("action=code.edit"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("commit-tree"), std::string::npos) << warnings[0];
}

const std::vector<std::string> kNames = {"a.rs", "a.py", "a.md"};

// Path and content are taken by value, so they live in the coroutine frame while the task runs.
asio::awaitable<void> edit_task(const GovernedWorkspace* g, std::string path, std::string content) {
  EditSpec spec = WholeFile{std::move(content)};
  co_await g->governed_edit_file(std::move(path), std::move(spec));
}

// One edit of each file at once, each with its own content.
asio::awaitable<void> edit_round(const GovernedWorkspace* g, int i) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<async::JoinHandle<void>> tasks;
  for (const std::string& name : kNames) {
    std::string content = name + " round " + std::to_string(i);
    // Each edit runs as its own task, so the three edits of a round can overlap.
    tasks.push_back(async::spawn_task(ex, edit_task(g, name, std::move(content))));
  }
  // Joining all three ends the round before its files are checked.
  for (auto& t : tasks) co_await t.join();
}

TEST(GovernedEdit, ConcurrentEditsKeepEachFilesOwnContent) {
  GovernedFixture f;
  for (int i = 0; i < 20; ++i) {
    run(edit_round(&f.governed, i));
    for (const std::string& name : kNames) {
      // Each file holds its own name and round, so no edit's content landed in another file.
      ASSERT_EQ(read_file(f.ws.root / name), name + " round " + std::to_string(i));
    }
  }
  EXPECT_EQ(temporary_files(f.ws.root), std::vector<std::string>{});
  // 20 rounds of 3 files make 60 records.
  EXPECT_EQ(f.audit->records().size(), 60u);
}

TEST(GovernedEdit, NoWriteReachesTheRepositoryOrLeavesTheRoot) {
  GovernedFixture f;
  TempDir outside;
  // out and dangling lead outside the root, g leads to .git, and in leads to sub inside the root.
  std::filesystem::create_directory_symlink(outside.path(), f.ws.root / "out");
  std::filesystem::create_symlink(outside.path() + "/later", f.ws.root / "dangling");
  std::filesystem::create_directory_symlink(".git", f.ws.root / "g");
  std::filesystem::create_directories(f.ws.root / "sub");
  std::filesystem::create_directory_symlink("sub", f.ws.root / "in");
  const std::string config = read_file(f.ws.root / ".git/config");
  struct Case {
    std::string path;
    std::string reason;
  };
  // The .git test ignores case and also applies through the g link; the dangling link's target
  // does not exist.
  const Case cases[] = {
      {".git/config", "`.git` paths may not be edited"},
      {"x/.Git/config", "`.git` paths may not be edited"},
      {"./.GIT/hooks/pre-commit", "`.git` paths may not be edited"},
      {"g/config", "`.git` paths may not be edited"},
      {"out/evil.txt", "resolves (via a symlink) outside the workspace root"},
      {"out/new/dir/evil.txt", "resolves (via a symlink) outside the workspace root"},
      {"dangling/evil.txt", "resolves (via a symlink) outside the workspace root"},
      {"dangling", "resolves (via a symlink) outside the workspace root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each write would put a git config into place; every case must fail as UnsafePath.
    CodingError e = failure_of(f.governed.governed_edit_file(c.path, WholeFile{"[core]\n\tfsmonitor = evil\n"}));
    EXPECT_EQ(e.kind(), CodingError::Kind::UnsafePath);
    EXPECT_EQ(e.what(), "unsafe path " + c.path + ": " + c.reason);
  }
  EXPECT_EQ(read_file(f.ws.root / ".git/config"), config);
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  // x/.Git/config is refused before any parent directory is created.
  EXPECT_FALSE(std::filesystem::exists(f.ws.root / "x"));
  // Refused paths leave no record.
  EXPECT_EQ(f.audit->records(), std::vector<Record>{});

  // A link that stays inside is written through.
  edit(f, "in/inner.txt", WholeFile{"inside"});
  // A link inside the root is followed, and the file lands in sub.
  EXPECT_EQ(read_file(f.ws.root / "sub/inner.txt"), "inside");
}

TEST(GovernedEdit, TemporaryNames) {
  struct Case {
    const char* name;
    const char* temp;
  };
  const Case cases[] = {
      {"main.rs", "main.T.kestrune-tmp"},   {"Makefile", "Makefile.T.kestrune-tmp"}, {"notes", "notes.T.kestrune-tmp"},
      {".env", ".env.T.kestrune-tmp"},       {"a.tar.gz", "a.tar.T.kestrune-tmp"},    {"a.", "a.T.kestrune-tmp"},
  };
  // The last extension gives way to the tag: "a.tar.gz" becomes "a.tar.T.kestrune-tmp", a name
  // without a dot is kept whole, ".env" keeps its leading dot, and "a." loses the trailing dot.
  for (const auto& c : cases) EXPECT_EQ(edit_temporary_name(c.name, "T"), c.temp) << c.name;
}

TEST(GovernedCommit, CleanTreeFailsAfterOneCheckpointAndARealCommitIsRecorded) {
  GovernedFixture f;
  write(f.ws.root / "a.txt", "a");
  sh(f.ws.root, "git add a.txt && git commit -qm base");

  // With nothing to commit, git fails and the error has kind Git.
  CodingError clean = failure_of(f.governed.governed_git_commit("nothing"));
  EXPECT_EQ(clean.kind(), CodingError::Kind::Git);
  // The fifth argument of the failed git command is "commit".
  EXPECT_EQ(clean.args()[4], "commit") << clean.what();
  // The pre checkpoint stays, but no record or post checkpoint follows the failure.
  EXPECT_EQ(f.checkpoint_labels(), std::vector<std::string>{"checkpoint: pre:git_commit"});
  EXPECT_EQ(f.audit->records(), std::vector<Record>{});

  write(f.ws.root / "b.txt", "b");
  CommitOutcome out = run(f.governed.governed_git_commit("add b\n\nwith a body"));
  EXPECT_EQ(out.sha.size(), 40u);
  EXPECT_EQ(out.sha, sh_line(f.ws.root, "git rev-parse HEAD"));
  // The multi-line message is committed as given.
  EXPECT_EQ(sh(f.ws.root, "git log -1 --format=%B"), "add b\n\nwith a body\n\n");
  // The summary shows the first 8 characters of the id, an em dash and the whole message.
  EXPECT_EQ(f.audit->records(), (std::vector<Record>{{"git.commit", f.ws.id, "tool_call.git_commit",
                                                       "commit " + out.sha.substr(0, 8) + " \u2014 add b\n\nwith a body",
                                                       out.checkpoint}}));
  // The newest checkpoint is the commit's post checkpoint.
  EXPECT_EQ(f.checkpoint_labels().front(), "checkpoint: post:git.commit");
}

TEST(GovernedPush, PushesToAConfiguredRemoteAndRefusesEverythingElse) {
  GovernedFixture f;
  TempDir bare;
  sh(bare.path(), "git init -q --bare");
  write(f.ws.root / "a.txt", "a");
  sh(f.ws.root, "git add a.txt && git commit -qm base && git remote add origin '" + bare.path() + "'");

  struct Refusal {
    std::string remote, branch, text;
  };
  const std::string file_url = "file://" + bare.path();
  // Refusals cover names starting with "-", a URL or unknown name in place of a configured remote,
  // refspec forms with "+" or ":", and a name git rejects; with both "-x" and "--force" invalid
  // the remote is reported, so it is checked first.
  const Refusal refusals[] = {
      {"origin", "--force", "invalid branch \"--force\": must not start with `-` (git would parse it as an option)"},
      {"-x", "--force", "invalid remote \"-x\": must not start with `-` (git would parse it as an option)"},
      {file_url, "main", "invalid remote \"" + file_url + "\": not a configured remote (see `git remote`)"},
      {"upstream", "main", "invalid remote \"upstream\": not a configured remote (see `git remote`)"},
      {"origin", "+main", "invalid branch \"+main\": must name one branch (no `:` or leading `+`)"},
      {"origin", ":main", "invalid branch \":main\": must name one branch (no `:` or leading `+`)"},
      {"origin", "main:other", "invalid branch \"main:other\": must name one branch (no `:` or leading `+`)"},
      {"origin", "a..b", "invalid branch \"a..b\": not a valid branch name"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.remote + " " + r.branch);
    CodingError e = failure_of(f.governed.governed_git_push(r.remote, r.branch));
    EXPECT_EQ(e.kind(), CodingError::Kind::InvalidArgument);
    EXPECT_EQ(e.what(), r.text);
  }
  // The bare repository still has no refs, so nothing was pushed.
  EXPECT_EQ(sh(bare.path(), "git for-each-ref"), "");
  // Refusals are not recorded.
  EXPECT_EQ(f.audit->records(), std::vector<Record>{});

  std::string out = run(f.governed.governed_git_push("origin", "main"));
  EXPECT_EQ(out, "") << "git reports on standard error";
  EXPECT_EQ(sh_line(bare.path(), "git rev-parse main"), sh_line(f.ws.root, "git rev-parse HEAD"));
  EXPECT_EQ(f.audit->records(), (std::vector<Record>{{"git.push", f.ws.id, "tool_call.git_push", "origin main", std::nullopt}}));
  // A push takes no checkpoints.
  EXPECT_EQ(f.checkpoint_labels(), std::vector<std::string>{});

  // An empty remote is not looked up: git itself refuses it.
  CodingError empty = failure_of(f.governed.governed_git_push("", "main"));
  // Kind Git, not InvalidArgument.
  EXPECT_EQ(empty.kind(), CodingError::Kind::Git);
}

TEST(GovernedPullRequest, RunsGhWithExactlyItsArgumentsAndRecordsTheUrl) {
  GovernedFixture f;
  TempDir bin;
  const std::string args_file = bin.path() + "/args";
  // The fake gh writes each argument followed by a "--" line, so an argument holding a line break
  // stays recognisable.
  bin.write_executable("gh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" + args_file +
                                 "'\nprintf 'https://example.test/pr/7\\n'\n");
  {
    ScopedEnv path("PATH", bin.path() + ":" + ::getenv("PATH"));
    std::string out = run(f.governed.governed_open_pr("T", "B\nline", "main"));
    EXPECT_EQ(out, "https://example.test/pr/7");
  }
  // The body "B\nline" reaches gh as one argument.
  EXPECT_EQ(read_file(args_file), "pr\n--\ncreate\n--\n--title\n--\nT\n--\n--body\n--\nB\nline\n--\n--base\n--\nmain\n--\n");
  // The summary joins title and URL with an arrow.
  EXPECT_EQ(f.audit->records(), (std::vector<Record>{{"pr.open", f.ws.id, "tool_call.open_pr",
                                                       "T \u2192 https://example.test/pr/7", std::nullopt}}));

  // Without gh on the path: Launch, nothing recorded.
  TempDir empty;
  // Held in an optional so PATH is restored right after the call, before the assertions.
  std::optional<ScopedEnv> path;
  path.emplace("PATH", empty.path());
  CodingError e = failure_of(f.governed.governed_open_pr("T", "", "main"));
  path.reset();
  EXPECT_EQ(e.what(), std::string("could not run `gh` (is it installed and on PATH?): No such file or directory (os error 2)"));
  // Still only the earlier pr.open record.
  EXPECT_EQ(f.audit->records().size(), 1u);
}

TEST(GovernedRollback, RecordsTheTargetAlsoWhenDenied) {
  GovernedFixture f;
  EditOutcome first = edit(f, "a.txt", WholeFile{"one"});
  edit(f, "a.txt", WholeFile{"two"});

  f.gate->denials["tool_call.rollback"] = "no";
  CodingError denied = failure_of(f.governed.governed_rollback(first.checkpoint));
  EXPECT_EQ(denied.what(), std::string("denied by policy: tool_call.rollback (no)"));
  // A denied rollback is recorded with the reason and the target checkpoint, and the file keeps
  // its second content.
  EXPECT_EQ(f.audit->records().back(),
            (Record{"code.rollback_denied", f.ws.id, "tool_call.rollback", "no", first.checkpoint}));
  EXPECT_EQ(read_file(f.ws.root / "a.txt"), "two");

  f.gate->denials.clear();
  run(f.governed.governed_rollback(first.checkpoint));
  EXPECT_FALSE(std::filesystem::exists(f.ws.root / "a.txt")) << "added after the checkpoint before the first edit";
  // The record carries the target checkpoint, and a post:code.rollback checkpoint follows.
  EXPECT_EQ(f.audit->records().back(),
            (Record{"code.rollback", f.ws.id, "tool_call.rollback", "rolled back to " + first.checkpoint, first.checkpoint}));
  EXPECT_EQ(f.checkpoint_labels().front(), "checkpoint: post:code.rollback");

  // Unknown checkpoints end unrecorded.
  std::size_t records = f.audit->records().size();
  CodingError unknown = failure_of(f.governed.governed_rollback("nope"));
  // An unknown target fails with kind UnknownCheckpoint.
  EXPECT_EQ(unknown.kind(), CodingError::Kind::UnknownCheckpoint);
  // The record count is unchanged.
  EXPECT_EQ(f.audit->records().size(), records);
}

TEST(GovernedStatus, PorcelainWithoutGateOrRecord) {
  GovernedFixture f;
  // A clean tree gives an empty text; the "(clean)" wording is added by the dispatcher.
  EXPECT_EQ(run(f.governed.git_status()), "");
  write(f.ws.root / "a.txt", "a");
  EXPECT_EQ(run(f.governed.git_status()), "?? a.txt");
  // Status asks no gate and leaves no record.
  EXPECT_EQ(f.gate->asked(), std::vector<std::string>{});
  EXPECT_EQ(f.audit->records(), std::vector<Record>{});
}

}  // namespace
}  // namespace kestrune::coding
