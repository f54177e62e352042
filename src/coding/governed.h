// The governed face of a coding workspace: every change passes a gate, is
// checkpointed before and after where it touches files or history, and is
// recorded through an audit hook.
//
//   GovernedWorkspace g(ws, gate, audit);
//   EditOutcome e = co_await g.governed_edit_file("src/lib.rs", WholeFile{"..."});
//   co_await g.governed_rollback(e.checkpoint);
//
// | operation           | scope                  | action        | before           | after                |
// | governed_edit_file  | tool_call.edit_file    | code.edit     | pre:edit_file    | post:code.edit       |
// | governed_git_commit | tool_call.git_commit   | git.commit    | pre:git_commit   | post:git.commit      |
// | governed_git_push   | tool_call.git_push     | git.push      |                  |                      |
// | governed_open_pr    | tool_call.open_pr      | pr.open       |                  |                      |
// | governed_rollback   | tool_call.rollback     | code.rollback |                  | post:code.rollback   |
// A denial is recorded as the action followed by "_denied" (summary: the
// gate's reason) and fails with CodingError Denied. A completed operation
// leaves one record; a failure after the gate leaves none. A failed
// checkpoint after the change is only logged (WARN under
// kestrune_coding::governed): the change stands.
//
// The governed workspace holds no state and takes no lock: concurrent
// operations on one workspace interleave (each edit writes through its own
// temporary file). Operations are member coroutines: the GovernedWorkspace
// must outlive every operation awaited on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "coding/tool_catalogue.h"
#include "coding/workspace.h"

namespace kestrune::coding {

// Asked before every change with the operation's scope. Shared by every
// operation at once, so thread-safe.
class CodingGate {
 public:
  virtual ~CodingGate() = default;
  // nullopt: allowed; else the reason of a denial.
  virtual asio::awaitable<std::optional<std::string>> check(std::string scope) = 0;
};

// Records completed changes and denials. A failure to store a record never
// reaches the operation (implementations deal with it). Thread-safe.
class CodingAudit {
 public:
  virtual ~CodingAudit() = default;
  virtual asio::awaitable<void> record(std::string action, std::string workspace_id, std::string scope,
                                       std::string summary, std::optional<std::string> checkpoint) = 0;
};

struct EditOutcome {
  std::string checkpoint;       // taken before the edit: the id to roll back to
  std::filesystem::path path;   // as the caller passed it
  std::uint64_t replacements = 0;
  std::uint64_t bytes = 0;      // length of the content written
  bool operator==(const EditOutcome&) const = default;
};

struct CommitOutcome {
  std::string checkpoint;  // taken before the commit
  std::string sha;         // the new commit's full hash
  bool operator==(const CommitOutcome&) const = default;
};

class GovernedWorkspace {
 public:
  GovernedWorkspace(CodingWorkspace workspace, std::shared_ptr<CodingGate> gate, std::shared_ptr<CodingAudit> audit);

  const CodingWorkspace& workspace() const noexcept { return workspace_; }

  // "git status --porcelain"; neither gated nor audited.
  asio::awaitable<std::string> git_status() const;

  // Writes `edit` to `path` (relative to the root) through a temporary file
  // beside it ("<stem>.<random>.kestrune-tmp", created exclusively, never
  // through a link; removed when the write fails) renamed over the target;
  // missing parent directories are created one by one without following a
  // link. Refused with UnsafePath: the paths resolve_workspace_path refuses,
  // and any path with a ".git" component (any case, also reached through a
  // link). Search-and-replace reads the file as UTF-8 (Io otherwise) and
  // fails with Edit "search text not found: <find>" when absent.
  asio::awaitable<EditOutcome> governed_edit_file(std::filesystem::path path, EditSpec edit) const;

  // "add -A", "commit -q -m <message>", "rev-parse HEAD".
  asio::awaitable<CommitOutcome> governed_git_commit(std::string message) const;

  // "push <remote> <branch>"; returns git's output. Refused with
  // InvalidArgument before git runs: a remote or branch starting with "-";
  // a non-empty remote that `git remote` does not list; a non-empty branch
  // holding ":" or starting with "+", or that `git check-ref-format
  // --branch` refuses.
  asio::awaitable<std::string> governed_git_push(std::string remote, std::string branch) const;

  // "gh pr create --title T --body B --base BASE" in the root; returns gh's
  // output (the pull request's URL).
  asio::awaitable<std::string> governed_open_pr(std::string title, std::string body, std::string base) const;

  // rollback_to_checkpoint after the gate; the denial record carries the
  // target checkpoint.
  asio::awaitable<void> governed_rollback(std::string checkpoint) const;

  // Building blocks, also used by the execution tools.
  // Asks the gate; a denial is recorded as "<action>_denied" and thrown.
  asio::awaitable<void> gate_check(std::string scope, std::string action) const;
  // gate_check, then a checkpoint labelled `label`; returns its id.
  asio::awaitable<std::string> gate_and_checkpoint(std::string scope, std::string action, std::string label) const;
  // One record without a checkpoint.
  asio::awaitable<void> audit_only(std::string action, std::string scope, std::string summary) const;
  // One record naming `checkpoint`, then a checkpoint "post:<action>" (a
  // failure is logged, never thrown).
  asio::awaitable<void> audit_and_post_checkpoint(std::string action, std::string scope, std::string summary,
                                                  std::string checkpoint) const;

 private:
  CodingWorkspace workspace_;
  std::shared_ptr<CodingGate> gate_;
  std::shared_ptr<CodingAudit> audit_;
};

// The temporary file name of an edit of `file_name`: the name without its
// extension (the part after the last dot, unless that dot leads the name),
// ".", `token`, ".kestrune-tmp". "main.rs" -> "main.<token>.kestrune-tmp",
// "Makefile" -> "Makefile.<token>.kestrune-tmp", ".env" ->
// ".env.<token>.kestrune-tmp", "a.tar.gz" -> "a.tar.<token>.kestrune-tmp".
std::string edit_temporary_name(std::string_view file_name, std::string_view token);

}  // namespace kestrune::coding
