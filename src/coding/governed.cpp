/*
 * Wraps every changing coding operation in one sequence. It asks the gate, and on a refusal
 * records it and throws Denied. Edits and commits then take a checkpoint before the work. After
 * the work it writes one audit record and takes a post checkpoint whose failure is only logged.
 * Pushes and pull requests are gated and audited but not checkpointed; rollback is gated, restores
 * a checkpoint and checkpoints again. A failure after the gate propagates with no audit record.
 */
#include "coding/governed.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "coding/blocking_step.h"
#include "coding/checkpoint.h"
#include "coding/coding_error.h"
#include "coding/file_write.h"
#include "coding/tool_text.h"
#include "coding/workspace_path.h"
#include "log/log.h"

namespace kestrune::coding {

namespace {

// The log target of the post-checkpoint warning.
constexpr std::string_view kGovernedTarget = "kestrune_coding::governed";

bool is_git_dir_name(const std::filesystem::path& component) {
  std::string name = component.native();
  // Lowercased byte by byte, so spellings such as ".GIT" or ".Git" are refused as well.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == ".git";
}

bool names_git_dir(const std::filesystem::path& path) {
  return std::any_of(path.begin(), path.end(), is_git_dir_name);
}

// A path that writes into the repository's own files, as named or through a
// link inside the root: a written .git/config could start programs at the
// next git run.
void refuse_git_dir(const CodingWorkspace& ws, const std::filesystem::path& relative,
                    const std::filesystem::path& target) {
  // Both the path as given and where its links lead are checked. For example, a link docs -> .git
  // inside the root makes docs/config refused.
  bool refused = names_git_dir(relative) || names_git_dir(follow_links(target).lexically_relative(ws.root));
  if (refused) throw CodingError::unsafe_path(relative, "`.git` paths may not be edited");
}

struct Replaced {
  std::string content;
  std::uint64_t count = 0;
};

// Counts every non-overlapping match but replaces only the first unless all is set. Text "aXbXc"
// with find "X" and replace "Y" gives count 2 and content "aYbXc" without all, or "aYbYc" with it.
Replaced search_replace(const std::string& text, const SearchReplace& edit) {
  Replaced out;
  std::size_t from = 0;
  std::size_t done = 0;  // text copied up to here
  for (;;) {
    std::size_t at = text.find(edit.find, from);
    if (at == std::string::npos) break;
    ++out.count;
    // The search resumes after the match, so "aaa" searched for "aa" counts one match.
    from = at + edit.find.size();
    if (edit.all || out.count == 1) {
      out.content.append(text, done, at - done);
      out.content += edit.replace;
      done = from;
    }
  }
  out.content.append(text, done, std::string::npos);
  return out;
}

// getline yields no empty entry after a final newline, and the trailing "\r" is dropped so remote
// names compare exactly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

// The stem drops the last extension unless the only dot starts the name. "main.rs" with token "k3"
// gives "main.k3.kestrune-tmp", while ".env" gives ".env.k3.kestrune-tmp".
std::string edit_temporary_name(std::string_view file_name, std::string_view token) {
  std::size_t dot = file_name.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file_name : file_name.substr(0, dot);
  std::string out(stem);
  out += '.';
  out += token;
  out += ".kestrune-tmp";
  return out;
}

GovernedWorkspace::GovernedWorkspace(CodingWorkspace workspace, std::shared_ptr<CodingGate> gate,
                                     std::shared_ptr<CodingAudit> audit)
    : workspace_(std::move(workspace)), gate_(std::move(gate)), audit_(std::move(audit)) {}

asio::awaitable<void> GovernedWorkspace::gate_check(std::string scope, std::string action) const {
  // The gate answers with a refusal text or nothing. A refusal is recorded under the action plus
  // "_denied", with the text as summary and no checkpoint, before Denied is thrown.
  std::optional<std::string> denial = co_await gate_->check(scope);
  if (!denial) co_return;
  std::string denied_action = action + "_denied";
  co_await audit_->record(std::move(denied_action), workspace_.id, scope, *denial, std::nullopt);
  throw CodingError::denied(std::move(scope), std::move(*denial));
}

asio::awaitable<std::string> GovernedWorkspace::gate_and_checkpoint(std::string scope, std::string action,
                                                                   std::string label) const {
  co_await gate_check(std::move(scope), std::move(action));
  // The checkpoint is taken only once the gate has passed. Its id is what the caller later records
  // and returns.
  co_return co_await create_checkpoint(workspace_, std::move(label));
}

asio::awaitable<void> GovernedWorkspace::audit_only(std::string action, std::string scope, std::string summary) const {
  co_await audit_->record(std::move(action), workspace_.id, std::move(scope), std::move(summary), std::nullopt);
}

asio::awaitable<void> GovernedWorkspace::audit_and_post_checkpoint(std::string action, std::string scope,
                                                                   std::string summary, std::string checkpoint) const {
  // The record carries the checkpoint from before the change, and the post checkpoint labelled
  // "post:<action>" follows it.
  co_await audit_->record(action, workspace_.id, std::move(scope), std::move(summary), std::move(checkpoint));
  std::optional<std::string> failure;
  try {
    std::string label = "post:" + action;
    co_await create_checkpoint(workspace_, std::move(label));
  } catch (const CodingError& e) {
    // A failed post checkpoint is only logged. The change is already made and recorded, so the
    // call still succeeds.
    failure = e.display();
  }
  if (failure) {
    log::warn(kGovernedTarget, "post-mutation checkpoint failed; rollback may not prune this edit's additions",
              {{"action", action}, {"err", *failure}});
  }
}

asio::awaitable<std::string> GovernedWorkspace::git_status() const {
  std::vector<std::string> args = {"status", "--porcelain"};
  co_return co_await run_git(workspace_.root, std::move(args), std::nullopt);
}

asio::awaitable<EditOutcome> GovernedWorkspace::governed_edit_file(std::filesystem::path path, EditSpec edit) const {
  std::string scope = "tool_call.edit_file", action = "code.edit", label = "pre:edit_file";
  std::string before = co_await gate_and_checkpoint(scope, action, std::move(label));

  const std::filesystem::path target = resolve_workspace_path(workspace_.root, path);
  // The pre checkpoint already exists when these path checks run, so a refused path still leaves
  // one behind.
  refuse_git_dir(workspace_, path, target);

  // Everything the step needs is captured by value because it runs on the blocking pool, apart
  // from this coroutine's frame.
  auto write = [root = workspace_.root, path, target, edit = std::move(edit)]() -> std::pair<std::uint64_t, std::uint64_t> {
    std::string content;
    std::uint64_t replacements = 0;
    if (const auto* whole = std::get_if<WholeFile>(&edit)) {
      content = whole->content;
    } else {
      const auto& sr = std::get<SearchReplace>(edit);
      Replaced r = search_replace(detail::read_text_file(target), sr);
      // A search that finds nothing fails the edit, and nothing is written.
      if (r.count == 0) throw CodingError::edit(target, "search text not found: " + sr.find);
      // Without all, one replacement is reported even when the text matched more often.
      replacements = sr.all ? r.count : 1;
      content = std::move(r.content);
    }
    detail::write_file_beneath(root, path, target, content);
    return {replacements, content.size()};
  };
  auto [replacements, bytes] = co_await detail::blocking_step(target, std::move(write));

  std::string summary = display_path(path) + " (+" + std::to_string(replacements) + " repl)";
  co_await audit_and_post_checkpoint(std::move(action), std::move(scope), std::move(summary), before);
  co_return EditOutcome{std::move(before), std::move(path), replacements, bytes};
}

asio::awaitable<CommitOutcome> GovernedWorkspace::governed_git_commit(std::string message) const {
  std::string scope = "tool_call.git_commit", action = "git.commit", label = "pre:git_commit";
  std::string before = co_await gate_and_checkpoint(scope, action, std::move(label));
  // Stages every change, tracked or not, commits it, then reads HEAD for the new commit's id.
  std::vector<std::string> add = {"add", "-A"};
  co_await run_git(workspace_.root, std::move(add), std::nullopt);
  std::vector<std::string> commit = {"commit", "-q", "-m", message};
  co_await run_git(workspace_.root, std::move(commit), std::nullopt);
  std::vector<std::string> head = {"rev-parse", "HEAD"};
  std::string sha = co_await run_git(workspace_.root, std::move(head), std::nullopt);

  std::string summary = "commit " + short_commit_id(sha) + " \u2014 " + message;
  co_await audit_and_post_checkpoint(std::move(action), std::move(scope), std::move(summary), before);
  co_return CommitOutcome{std::move(before), std::move(sha)};
}

asio::awaitable<std::string> GovernedWorkspace::governed_git_push(std::string remote, std::string branch) const {
  std::string scope = "tool_call.git_push", action = "git.push";
  co_await gate_check(scope, action);
  // A value starting with a dash would be taken by git as an option, so both are refused before
  // any git run.
  reject_leading_dash("remote", remote);
  reject_leading_dash("branch", branch);

  if (!remote.empty()) {
    std::vector<std::string> list = {"remote"};
    std::string listed = co_await run_git(workspace_.root, std::move(list), std::nullopt);
    std::vector<std::string> remotes = lines_of(listed);
    // The remote must be a name that `git remote` lists, so URLs and unknown names are refused.
    if (std::find(remotes.begin(), remotes.end(), remote) == remotes.end()) {
      throw CodingError::invalid_argument("remote", remote, "not a configured remote (see `git remote`)");
    }
  }
  if (!branch.empty()) {
    // In a refspec a leading "+" forces the update and ":" maps one ref to another, so both are
    // refused to keep the push to one named branch.
    if (branch.front() == '+' || branch.find(':') != std::string::npos) {
      throw CodingError::invalid_argument("branch", branch, "must name one branch (no `:` or leading `+`)");
    }
    bool valid = true;
    try {
      std::vector<std::string> check = {"check-ref-format", "--branch", branch};
      co_await run_git(workspace_.root, std::move(check), std::nullopt);
    } catch (const CodingError& e) {
      // Only a non-zero exit from check-ref-format marks the name invalid; a failure to start git
      // is rethrown as it is.
      if (e.kind() != CodingError::Kind::Git) throw;
      valid = false;
    }
    if (!valid) throw CodingError::invalid_argument("branch", branch, "not a valid branch name");
  }

  // No checkpoint is taken, because the push changes the remote and not the working tree.
  std::vector<std::string> push = {"push", remote, branch};
  std::string output = co_await run_git(workspace_.root, std::move(push), std::nullopt);
  std::string summary = remote + " " + branch;
  co_await audit_only(std::move(action), std::move(scope), std::move(summary));
  co_return output;
}

asio::awaitable<std::string> GovernedWorkspace::governed_open_pr(std::string title, std::string body,
                                                                 std::string base) const {
  std::string scope = "tool_call.open_pr", action = "pr.open";
  co_await gate_check(scope, action);
  std::vector<std::string> args = {"pr", "create", "--title", title, "--body", body, "--base", base};
  std::string gh = "gh";
  std::string output = co_await run_program(std::move(gh), workspace_.root, std::move(args), std::nullopt);
  // The audit summary pairs the title with gh's output, joined by an arrow.
  std::string summary = title + " \u2192 " + output;
  co_await audit_only(std::move(action), std::move(scope), std::move(summary));
  co_return output;
}

asio::awaitable<void> GovernedWorkspace::governed_rollback(std::string checkpoint) const {
  std::string scope = "tool_call.rollback", action = "code.rollback";
  // The gate is checked by hand instead of through gate_check so that the denial record also names
  // the requested checkpoint.
  std::optional<std::string> denial = co_await gate_->check(scope);
  if (denial) {
    std::string denied_action = action + "_denied";
    co_await audit_->record(std::move(denied_action), workspace_.id, scope, *denial, checkpoint);
    throw CodingError::denied(std::move(scope), std::move(*denial));
  }
  co_await rollback_to_checkpoint(workspace_, checkpoint);
  std::string summary = "rolled back to " + checkpoint;
  // The record carries the checkpoint rolled back to, and a post checkpoint follows as after any
  // other change.
  co_await audit_and_post_checkpoint(std::move(action), std::move(scope), std::move(summary), checkpoint);
}

}  // namespace kestrune::coding
