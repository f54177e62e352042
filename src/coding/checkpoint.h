// Checkpoints: snapshots of a workspace's work tree kept as git commits
// under the workspace's private ref, and rollback to any of them.
//
//   std::string cp = co_await coding::create_checkpoint(ws, "pre:edit_file");
//   ...
//   co_await coding::rollback_to_checkpoint(ws, cp);
//
// A checkpoint commit holds every file git does not ignore (as "add -A"
// stages it into an empty index), its message is "checkpoint: <label>" and
// its parent is the workspace's previous checkpoint. The chain's ref,
// checkpoint_ref(ws), always names the newest; it only grows. Neither
// operation touches HEAD, a branch, a tag or the repository's own index:
// each run works through its own temporary index under .git
// (kestrune-cp-<uuid>.index, kestrune-rb-<uuid>.index), removed at its end.
//
// Nothing here takes a lock: two checkpoints of one workspace racing may
// both take the same parent, and the later ref update wins.
#pragma once

#include <filesystem>
#include <string>

#include "async/awaitable.h"
#include "coding/workspace.h"

namespace kestrune::coding {

// "refs/kestrune/checkpoints/<workspace id>".
std::string checkpoint_ref(const CodingWorkspace& workspace);

// Snapshots the work tree and moves the chain to the new commit; returns its
// id (the hexadecimal object name). Throws the Git or Launch error of the
// first failing run.
asio::awaitable<std::string> create_checkpoint(CodingWorkspace workspace, std::string label);

// Puts the work tree back as `checkpoint` (an id, or any revision resolving
// to a commit of this workspace's chain) holds it: every file of the
// checkpoint is written over the work tree, and every regular file that the
// newest checkpoint holds and `checkpoint` does not is removed. Files never
// captured stay; directories are never removed.
// Throws UnknownCheckpoint (nothing changed) when `checkpoint` is not in the
// chain, the Git or Launch error of a failing run, or Io at a file whose
// removal failed.
asio::awaitable<void> rollback_to_checkpoint(CodingWorkspace workspace, std::string checkpoint);

}  // namespace kestrune::coding
