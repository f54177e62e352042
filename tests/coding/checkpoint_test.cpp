/*
 * Tests checkpoint creation and rollback on real git repositories in temporary directories, using
 * helpers that run shell commands, snapshot trees and list leftover temporary index files. Each
 * checkpoint is a commit on a per-workspace ref, checkpoint_ref(ws), with the previous checkpoint
 * as its parent. Creating one must leave HEAD, branches, tags, the staged index and ignored files
 * untouched. Rollback restores a checkpoint's files and removes paths that later checkpoints
 * added, within rules the scenario table spells out. It refuses any id that is not on this
 * workspace's chain and then changes nothing.
 */
#include "coding/checkpoint.h"

#include <gtest/gtest.h>

#include "coding/coding_error.h"
#include "coding/git_fixture.h"
#include "coding/workspace.h"

namespace kestrune::coding {
namespace {

using namespace testing_coding;
using Snapshot = std::map<std::string, std::string>;

// Creates a checkpoint through the fixture's run helper and returns the new commit id as text.
std::string checkpoint(const CodingWorkspace& ws, const char* label) { return run(create_checkpoint(ws, label)); }

TEST(Checkpoint, TwoCheckpointsFormAChainBesideTheUsersHistory) {
  TempDir tmp;
  CodingWorkspace ws = run(open_workspace(tmp.path()));
  const std::string root = ws.root;
  write(ws.root / ".gitignore", "*.log\n");
  write(ws.root / "tracked.txt", "v1\n");
  // A base commit and a side branch give the user's history and refs something to compare against
  // afterwards.
  sh(root, "git add . && git commit -qm base && git branch side");
  write(ws.root / "tracked.txt", "v2\n");
  sh(root, "git add tracked.txt");  // a staged change the checkpoints must not disturb
  write(ws.root / "untracked.txt", "u\n");
  write(ws.root / "build.log", "ignored\n");

  // The user-visible repository state is recorded before any checkpoint, so the checks below can
  // show that checkpoints left it alone.
  const std::string head = sh(root, "git rev-parse HEAD");
  const std::string branches = sh(root, "git for-each-ref refs/heads refs/tags");
  const std::string staged = sh(root, "git diff --cached");
  const std::string status = sh(root, "git status --porcelain");

  std::string first = checkpoint(ws, "first");
  write(ws.root / "later.txt", "l\n");
  std::string second = checkpoint(ws, "pre:edit_file");

  // A full 40-character hexadecimal commit id.
  EXPECT_EQ(first.size(), 40u);
  // Each log line is "parent subject". The second checkpoint's parent is the first, and the first
  // has no parent, so its line starts with a space and the chain is not attached to HEAD.
  EXPECT_EQ(sh(root, "git log --format='%P %s' " + checkpoint_ref(ws)),
            first + " checkpoint: pre:edit_file\n checkpoint: first\n");
  EXPECT_EQ(sh_line(root, "git rev-parse " + checkpoint_ref(ws)), second);
  // Untracked files are captured, but the ignored build.log is not.
  EXPECT_EQ(sh(root, "git ls-tree -r --name-only " + second), ".gitignore\nlater.txt\ntracked.txt\nuntracked.txt\n");
  // The checkpoint records the work-tree content, v2, not the committed v1.
  EXPECT_EQ(sh(root, "git show " + first + ":tracked.txt"), "v2\n");

  EXPECT_EQ(sh(root, "git rev-parse HEAD"), head);
  EXPECT_EQ(sh(root, "git for-each-ref refs/heads refs/tags"), branches);
  EXPECT_EQ(sh(root, "git diff --cached"), staged);
  // The only difference from the earlier status is later.txt, which the test itself wrote. Neither
  // checkpoint staged or unstaged anything.
  EXPECT_EQ(sh(root, "git status --porcelain"), "M  tracked.txt\n?? later.txt\n?? untracked.txt\n");
  EXPECT_EQ(status, "M  tracked.txt\n?? untracked.txt\n");
  // Each checkpoint's temporary index must be gone, both after a success and after a failure.
  EXPECT_EQ(temporary_indexes(ws.root), std::vector<std::string>{});
}

TEST(Checkpoint, AnEmptyWorkTreeGivesTheEmptyTree) {
  TempDir tmp;
  CodingWorkspace ws = run(open_workspace(tmp.path()));
  std::string id = checkpoint(ws, "empty");
  // With no files, the checkpoint's tree is git's empty tree.
  EXPECT_EQ(sh_line(ws.root, "git rev-parse " + id + "^{tree}"), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST(Checkpoint, AFailedRunIsReportedAndLeavesNoIndexBehind) {
  TempDir tmp;
  CodingWorkspace ws = run(open_workspace(tmp.path()));
  write(ws.root / "a.txt", "a");
  // The chain's ref names a blob: staging and the tree succeed (the index
  // exists by then), the commit fails.
  sh(ws.root, "git update-ref " + checkpoint_ref(ws) + " $(git hash-object -w a.txt)");
  try {
    checkpoint(ws, "x");
    ADD_FAILURE() << "created";
  } catch (const CodingError& e) {
    EXPECT_EQ(e.kind(), CodingError::Kind::Git) << e.what();
    // The failing git run is recognised by its recorded arguments, which include the commit-tree
    // subcommand.
    EXPECT_EQ(e.args()[4], "commit-tree") << e.what();
  }
  EXPECT_EQ(temporary_indexes(ws.root), std::vector<std::string>{});
}

// One rollback scenario: `prepare` builds the chain and the work tree and
// returns the checkpoint to roll back to; `expect` gives what the work
// tree must hold afterwards (entries not named must match the snapshot
// taken just before the rollback, except `removed`).
struct RollbackCase {
  const char* name;
  std::function<std::string(const CodingWorkspace&)> prepare;
  Snapshot changed;                  // entries that must have these values afterwards
  std::vector<std::string> removed;  // entries that must be gone
  // When set, the rollback must fail with UnknownCheckpoint, and changed and removed are unused.
  bool unknown = false;              // UnknownCheckpoint expected, nothing touched
};

TEST(Rollback, Scenarios) {
  TempDir outside;
  const std::string outside_dir = outside.path();
  const std::vector<RollbackCase> cases = {
      {"the newest restores modified and deleted files and removes nothing",
       [](const CodingWorkspace& ws) {
         // Rolling back to the newest checkpoint has no later additions to remove, so c.txt
         // survives while a.txt and b.txt return.
         write(ws.root / "a.txt", "a1");
         write(ws.root / "b.txt", "b1");
         std::string cp = checkpoint(ws, "one");
         write(ws.root / "a.txt", "a2");
         std::filesystem::remove(ws.root / "b.txt");
         write(ws.root / "c.txt", "never captured");
         return cp;
       },
       {{"a.txt", "file:a1"}, {"b.txt", "file:b1"}, {"c.txt", "file:never captured"}},
       {}},
      {"an older one removes what the newest added, names with spaces and line breaks included",
       [](const CodingWorkspace& ws) {
         // Paths added in "two" but absent from "one" are removed, even names with spaces, line
         // breaks and non-ASCII bytes. after.txt appeared after the newest checkpoint, so it
         // stays, and the emptied dir remains as a directory.
         write(ws.root / "keep.txt", "k1");
         std::string cp = checkpoint(ws, "one");
         write(ws.root / "keep.txt", "k2");
         write(ws.root / "with space.txt", "s");
         write(ws.root / "line\nbreak.txt", "n");
         write(ws.root / "dir/inner.txt", "i");
         write(ws.root / "caf\xc3\xa9.txt", "c");
         checkpoint(ws, "two");
         write(ws.root / "after.txt", "created after the newest");
         return cp;
       },
       {{"keep.txt", "file:k1"}, {"dir", "dir"}, {"after.txt", "file:created after the newest"}},
       {"with space.txt", "line\nbreak.txt", "dir/inner.txt", "caf\xc3\xa9.txt"}},
      {"a link to a file is removed, a link to a directory is skipped",
       [](const CodingWorkspace& ws) {
         write(ws.root / "target.txt", "t");
         write(ws.root / "sub/x.txt", "x");
         std::string cp = checkpoint(ws, "one");
         // A link added later is removed when it points to a file. A link to a directory stays as
         // it is.
         std::filesystem::create_symlink("target.txt", ws.root / "to-file");
         std::filesystem::create_directory_symlink("sub", ws.root / "to-dir");
         checkpoint(ws, "two");
         return cp;
       },
       {{"target.txt", "file:t"}, {"to-dir", "link:sub"}},
       {"to-file"}},
      {"a rename is not an addition",
       [](const CodingWorkspace& ws) {
         std::string body(2000, 'r');
         write(ws.root / "old.txt", body);
         std::string cp = checkpoint(ws, "one");
         // The renamed file is not treated as an addition, so new.txt stays while old.txt comes
         // back.
         std::filesystem::rename(ws.root / "old.txt", ws.root / "new.txt");
         checkpoint(ws, "two");
         return cp;
       },
       {{"old.txt", "file:" + std::string(2000, 'r')}, {"new.txt", "file:" + std::string(2000, 'r')}},
       {}},
      {"an added file that is gone already is skipped",
       [](const CodingWorkspace& ws) {
         std::string cp = checkpoint(ws, "one");
         write(ws.root / "gone.txt", "g");
         checkpoint(ws, "two");
         // Removing gone.txt before rollback checks that an already missing addition is passed
         // over without an error.
         std::filesystem::remove(ws.root / "gone.txt");
         return cp;
       },
       {},
       {}},
      {"ignored files are neither restored nor removed",
       [](const CodingWorkspace& ws) {
         // Ignored files are never captured, so old.log is not restored and new.log is not
         // removed.
         write(ws.root / ".gitignore", "*.log\n");
         write(ws.root / "old.log", "o");
         std::string cp = checkpoint(ws, "one");
         std::filesystem::remove(ws.root / "old.log");
         write(ws.root / "new.log", "n");
         checkpoint(ws, "two");
         return cp;
       },
       {{"new.log", "file:n"}},
       {}},
      {"a checkpoint newer than the work tree",
       [](const CodingWorkspace& ws) {
         write(ws.root / "a.txt", "1");
         std::string one = checkpoint(ws, "one");
         write(ws.root / "a.txt", "2");
         write(ws.root / "b.txt", "b");
         std::string two = checkpoint(ws, "two");
         // After rolling back to "one", rolling to "two" must restore the newer content, which
         // shows that rollback does not drop later checkpoints from the chain.
         run(rollback_to_checkpoint(ws, one));
         return two;
       },
       {{"a.txt", "file:2"}, {"b.txt", "file:b"}},
       {}},
      {"an added path under a directory that now links outside is left alone",
       [outside_dir](const CodingWorkspace& ws) {
         std::string cp = checkpoint(ws, "one");
         write(ws.root / "d/victim.txt", "v");
         checkpoint(ws, "two");
         // The added path d/victim.txt now resolves through a link to a real file outside.
         // Rollback must leave it alone, and the outside snapshot checked below must stay
         // unchanged.
         write(outside_dir + "/victim.txt", "outside");
         std::filesystem::remove_all(ws.root / "d");
         std::filesystem::create_directory_symlink(outside_dir, ws.root / "d");
         return cp;
       },
       {},
       {}},
      {"a commit of the user's branch", [](const CodingWorkspace& ws) {
         write(ws.root / "a.txt", "a");
         sh(ws.root, "git add a.txt && git commit -qm mine");
         checkpoint(ws, "one");
         write(ws.root / "a.txt", "changed");
         // HEAD is a real commit, but it is not on the checkpoint chain, so it is unknown.
         return sh_line(ws.root, "git rev-parse HEAD");
       }, {}, {}, true},
      {"a checkpoint of another workspace", [](const CodingWorkspace& ws) {
         write(ws.root / "a.txt", "a");
         checkpoint(ws, "one");
         // Same root but a different id, so its checkpoints go to a different ref and are unknown
         // to ws.
         CodingWorkspace other{"other-workspace", ws.root};
         std::string theirs = checkpoint(other, "theirs");
         write(ws.root / "a.txt", "changed");
         return theirs;
       }, {}, {}, true},
      {"no revision at all", [](const CodingWorkspace& ws) {
         write(ws.root / "a.txt", "a");
         checkpoint(ws, "one");
         write(ws.root / "a.txt", "changed");
         return std::string("nope");
       }, {}, {}, true},
  };

  // Each scenario gets a fresh repository, so cases cannot affect each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    CodingWorkspace ws = run(open_workspace(tmp.path()));
    std::string target = c.prepare(ws);
    // Expectations are applied on top of the state as prepared, so every entry not named must come
    // through the rollback unchanged.
    Snapshot before = snapshot(ws.root);
    Snapshot outside_before = snapshot(outside_dir);
    if (c.unknown) {
      try {
        run(rollback_to_checkpoint(ws, target));
        ADD_FAILURE() << "rolled back";
      } catch (const CodingError& e) {
        EXPECT_EQ(e.kind(), CodingError::Kind::UnknownCheckpoint);
        EXPECT_EQ(e.what(), "unknown checkpoint \"" + target + "\" for this workspace — list checkpoints before rolling back");
      }
      // A refused rollback must not touch the work tree at all.
      EXPECT_EQ(snapshot(ws.root), before);
      continue;
    }
    run(rollback_to_checkpoint(ws, target));
    Snapshot expected = before;
    for (const auto& [k, v] : c.changed) expected[k] = v;
    for (const auto& k : c.removed) expected.erase(k);
    EXPECT_EQ(snapshot(ws.root), expected);
    EXPECT_EQ(snapshot(outside_dir), outside_before);
    EXPECT_EQ(temporary_indexes(ws.root), std::vector<std::string>{});
  }
}

TEST(Rollback, ANewIdStartsANewChain) {
  TempDir tmp;
  CodingWorkspace ws = run(open_workspace(tmp.path()));
  write(ws.root / "a.txt", "a");
  std::string old = checkpoint(ws, "old chain");
  // Deleting the stored id makes the next open_workspace pick a new id, which gives a new
  // checkpoint ref.
  std::filesystem::remove(ws.root / ".git/kestrune-workspace-id");
  CodingWorkspace reopened = run(open_workspace(tmp.path()));
  ASSERT_NE(reopened.id, ws.id);
  std::string fresh = checkpoint(reopened, "new chain");
  // The new ref holds only the new checkpoint, not the old chain.
  EXPECT_EQ(sh(ws.root, "git log --format=%s " + checkpoint_ref(reopened)), "checkpoint: new chain\n");
  // Checkpoints from the old chain are unknown under the new id, while the new chain's own
  // checkpoint rolls back normally.
  EXPECT_THROW(run(rollback_to_checkpoint(reopened, old)), CodingError);
  run(rollback_to_checkpoint(reopened, fresh));
}

}  // namespace
}  // namespace kestrune::coding
