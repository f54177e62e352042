/*
 * Opens a governed coding workspace over a git work tree and runs one subcommand on it, turning
 * each result into the text the command prints. open_code_workspace builds the store, signing key,
 * audit sink and work tree in that order. run_code_operation dispatches on the subcommand variant
 * to one formatter. run_code_command chains the two and writes the text to standard output.
 */
#include "cli/code_command.h"

#include <fmt/format.h>

#include "agent/gates.h"
#include "cli/audit_signing.h"
#include "cli/process.h"
#include "coding/bridge.h"
#include "core/in_context.h"
#include "storage/db.h"
#include "storage/migrate.h"

namespace kestrune::cli {

namespace {

// The set is the C locale's whitespace characters; text made only of these counts as empty.
bool has_non_space(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos; }

async::Task<std::string> status_text(const coding::GovernedWorkspace& g) {
  std::string status = co_await g.git_status();
  // Status output that is empty or only whitespace prints "(clean)"; any other output is printed
  // raw with one LF after it.
  co_return has_non_space(status) ? status + "\n" : "(clean)\n";
}

async::Task<std::string> write_text(const coding::GovernedWorkspace& g, CodeCommand::Write w) {
  // Named first: g++ 12 mishandles aggregate temporaries in a co_await's
  // arguments.
  std::filesystem::path path(w.path);
  // The whole file is replaced with the given content; the command line builds no partial edit
  // spec.
  coding::EditSpec spec = coding::WholeFile{std::move(w.content)};
  auto edit = co_await g.governed_edit_file(std::move(path), std::move(spec));
  // w.path was copied into path, not moved, so it is still intact for the message here.
  co_return fmt::format("edited {} ({} bytes) — checkpoint {}\n", w.path, edit.bytes, edit.checkpoint);
}

async::Task<std::string> commit_text(const coding::GovernedWorkspace& g, CodeCommand::Commit c) {
  auto commit = co_await g.governed_git_commit(std::move(c.message));
  co_return fmt::format("committed {} — checkpoint {}\n", commit.sha, commit.checkpoint);
}

async::Task<std::string> rollback_text(const coding::GovernedWorkspace& g, CodeCommand::Rollback r) {
  co_await g.governed_rollback(r.checkpoint);
  co_return fmt::format("rolled back to {}\n", r.checkpoint);
}

async::Task<std::string> push_text(const coding::GovernedWorkspace& g, CodeCommand::Push p) {
  std::string output = co_await g.governed_git_push(p.remote, p.branch);
  std::string text = fmt::format("pushed {} {}\n", p.remote, p.branch);
  // Push output is added only when it has non-space text; when git prints nothing, the result is
  // just "pushed origin main\n".
  if (has_non_space(output)) text += output + "\n";
  co_return text;
}

async::Task<std::string> open_pr_text(const coding::GovernedWorkspace& g, CodeCommand::OpenPr pr) {
  std::string url = co_await g.governed_open_pr(std::move(pr.title), std::move(pr.body), std::move(pr.base));
  co_return fmt::format("opened PR: {}\n", url);
}

}  // namespace

async::Task<coding::GovernedWorkspace> open_code_workspace(const settings::Settings& settings,
                                                           std::filesystem::path workspace,
                                                           const types::EnvLookup& env) {
  // Each step is wrapped in in_context, so a failure carries that step's name as its context.
  storage::StorePool pool = co_await core::in_context(
      "open SQLite store", storage::open_store(settings.database.url, settings.database.max_connections));
  co_await core::in_context("apply migrations", storage::run_migrations(pool));
  // The key is resolved after migrations but before the work tree is opened, so a refused key
  // throws before the workspace is touched.
  std::string key = resolve_audit_signing_key(settings.audit, env);
  auto sink = local_audit_sink(std::move(pool), std::move(key));
  coding::CodingWorkspace tree = co_await core::in_context("open coding workspace", coding::open_workspace(workspace));
  // The audit object writes through the sink built above; the gate and audit are fresh shared
  // objects for each workspace.
  co_return coding::GovernedWorkspace(std::move(tree),
                                      std::make_shared<coding::HotlCodingGate>(std::make_shared<agent::AllowAllGate>()),
                                      std::make_shared<coding::SqliteCodingAudit>(std::move(sink)));
}

async::Task<std::string> run_code_operation(const coding::GovernedWorkspace& g, CodeCommand command) {
  using C = CodeCommand;
  // This is a plain function, not a coroutine: it returns the task built here, and that task holds
  // g by reference. The caller must keep the workspace alive until the task finishes, as
  // run_code_command does.
  if (auto* w = std::get_if<C::Write>(&command.value)) {
    return core::in_context("governed edit_file", write_text(g, std::move(*w)));
  }
  if (auto* c = std::get_if<C::Commit>(&command.value)) {
    return core::in_context("governed git_commit", commit_text(g, std::move(*c)));
  }
  if (auto* r = std::get_if<C::Rollback>(&command.value)) {
    return core::in_context("governed rollback", rollback_text(g, std::move(*r)));
  }
  if (auto* p = std::get_if<C::Push>(&command.value)) {
    return core::in_context("governed git_push", push_text(g, std::move(*p)));
  }
  if (auto* pr = std::get_if<C::OpenPr>(&command.value)) {
    return core::in_context("governed open_pr", open_pr_text(g, std::move(*pr)));
  }
  // Any variant alternative not matched above reaches status_text, which is returned without a
  // context wrapper.
  return status_text(g);
}

async::Task<void> run_code_command(toplevel::Code code, settings::Settings settings) {
  coding::GovernedWorkspace governed = co_await open_code_workspace(settings, code.workspace);
  std::string text = co_await run_code_operation(governed, std::move(code.subcommand));
  write_stdout(text);
}

}  // namespace kestrune::cli
