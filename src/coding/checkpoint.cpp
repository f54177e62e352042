/*
 * Creates workspace checkpoints and rolls back to them by running git plumbing commands against a
 * throw-away index file under .git. A checkpoint stages the work tree, writes a tree and commits
 * it onto the workspace's checkpoint ref. A rollback first confirms the target is in that chain,
 * checks its files out, then deletes files added to the chain since. Both public entry points
 * capture any failure, remove their temporary index even after cancellation, and rethrow
 * afterwards.
 */
#include "coding/checkpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "coding/blocking_step.h"
#include "coding/coding_error.h"
#include "coding/workspace_path.h"
#include "types/utf8.h"

namespace kestrune::coding {

namespace {

std::filesystem::path temporary_index(const CodingWorkspace& ws, std::string_view kind) {
  // A fresh id in the name keeps concurrent runs from sharing one index file.
  return ws.root / ".git" / ("kestrune-" + std::string(kind) + "-" + new_workspace_id() + ".index");
}

// Removes a temporary index; every failure is ignored.
asio::awaitable<void> remove_index(std::filesystem::path index) {
  // The error_code overload keeps a missing or undeletable file from throwing. A CodingError from
  // the blocking step itself is swallowed below.
  auto remove = [index] {
    std::error_code ec;
    std::filesystem::remove(index, ec);
  };
  try {
    co_await detail::blocking_step(index, std::move(remove));
  } catch (const CodingError&) {
  }
}

asio::awaitable<std::string> checkpoint_runs(CodingWorkspace ws, std::string label, std::filesystem::path index) {
  const std::string ref = checkpoint_ref(ws);
  std::vector<std::string> add = {"add", "-A"};
  // Staging into an empty temporary index captures every file git does not ignore, not just
  // tracked ones.
  co_await run_git(ws.root, std::move(add), index);
  std::vector<std::string> write_tree = {"write-tree"};
  std::string tree = co_await run_git(ws.root, std::move(write_tree), index);

  std::string parent;
  try {
    std::vector<std::string> find_parent = {"rev-parse", "--verify", "-q", ref};
    // With -q --verify the run fails when the ref does not exist, which marks the first checkpoint
    // of a workspace.
    parent = co_await run_git(ws.root, std::move(find_parent), std::nullopt);
  } catch (const CodingError&) {
    parent.clear();  // no chain yet
  }

  std::vector<std::string> commit = {"commit-tree", tree, "-m", "checkpoint: " + label};
  // The first checkpoint becomes a root commit; the second gets it as its parent, and so on.
  if (!parent.empty()) {
    commit.push_back("-p");
    commit.push_back(parent);
  }
  std::string id = co_await run_git(ws.root, std::move(commit), std::nullopt);
  std::vector<std::string> update = {"update-ref", ref, id};
  // The ref moves only after the commit exists, so a failure earlier leaves the chain at its
  // previous head.
  co_await run_git(ws.root, std::move(update), std::nullopt);
  co_return id;
}

// Removes `file` when it is a regular file (following links), unless the
// directory holding it leads outside the root; Io when the removal fails.
void prune_added_file(const std::filesystem::path& root, const std::filesystem::path& file) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts. Anything else, or a path that no
  // longer exists, is left alone.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A directory on the way may have become a link since the checkpoint
  // listed the path; never remove anything outside the work tree.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::canonical(file.parent_path(), ec);
  if (ec || !is_within(dir, root)) return;
  // unlink removes the named entry itself, so for a link it deletes the link, not its target.
  if (::unlink(file.c_str()) != 0) throw CodingError::io(file, OsError::from_errno(errno));
}

asio::awaitable<void> rollback_runs(CodingWorkspace ws, std::string checkpoint, std::filesystem::path index) {
  const std::string ref = checkpoint_ref(ws);
  std::vector<std::string> read_tree = {"read-tree", checkpoint};
  // Loading the checkpoint into the temporary index and checking all of it out overwrites
  // work-tree files with the checkpoint's versions. Files the checkpoint lacks are not touched
  // here.
  co_await run_git(ws.root, std::move(read_tree), index);
  std::vector<std::string> checkout = {"checkout-index", "-a", "-f"};
  co_await run_git(ws.root, std::move(checkout), index);
  std::vector<std::string> find_latest = {"rev-parse", ref};
  // The newest commit is needed to find files the chain gained after the requested checkpoint.
  std::string latest = co_await run_git(ws.root, std::move(find_latest), std::nullopt);

  std::vector<std::string> diff = detail::git_arguments(
      {"diff", "--diff-filter=A", "--name-only", "-z", checkpoint, std::string(types::trim_unicode_white_space(latest))});
  std::string git = "git";
  std::string listing = co_await detail::run_program_bytes(std::move(git), ws.root, std::move(diff), std::nullopt);

  auto prune = [root = ws.root, listing = std::move(listing)] {
    std::size_t start = 0;
    // Example: "a\0d/b\0" (6 bytes) prunes "a", then "d/b". The trailing NUL leaves an empty last
    // span that end > start skips, and start then passes the size.
    while (start <= listing.size()) {
      std::size_t end = listing.find('\0', start);
      if (end == std::string::npos) end = listing.size();
      if (end > start) prune_added_file(root, root / listing.substr(start, end - start));
      start = end + 1;
    }
  };
  // The file removals run on the blocking pool; a failed unlink surfaces as its Io error.
  co_await detail::blocking_step(ws.root, std::move(prune));
}

}  // namespace

std::string checkpoint_ref(const CodingWorkspace& workspace) { return "refs/kestrune/checkpoints/" + workspace.id; }

asio::awaitable<std::string> create_checkpoint(CodingWorkspace workspace, std::string label) {
  std::filesystem::path index = temporary_index(workspace, "cp");
  std::string id;
  std::exception_ptr failure;
  try {
    id = co_await checkpoint_runs(workspace, std::move(label), index);
  } catch (...) {
    failure = std::current_exception();
  }
  // The index goes also when the operation was cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  co_await remove_index(std::move(index));
  if (failure) std::rethrow_exception(failure);
  co_return id;
}

asio::awaitable<void> rollback_to_checkpoint(CodingWorkspace workspace, std::string checkpoint) {
  bool in_chain = true;
  try {
    // Any CodingError from this run makes the checkpoint unknown, including the nonzero exit when
    // `checkpoint` is not an ancestor of the chain's head. This happens before any index exists.
    std::vector<std::string> check = {"merge-base", "--is-ancestor", checkpoint, checkpoint_ref(workspace)};
    co_await run_git(workspace.root, std::move(check), std::nullopt);
  } catch (const CodingError&) {
    in_chain = false;
  }
  if (!in_chain) throw CodingError::unknown_checkpoint(std::move(checkpoint));

  std::filesystem::path index = temporary_index(workspace, "rb");
  std::exception_ptr failure;
  try {
    co_await rollback_runs(workspace, std::move(checkpoint), index);
  } catch (...) {
    failure = std::current_exception();
  }
  // The index goes also when the operation was cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  co_await remove_index(std::move(index));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrune::coding
