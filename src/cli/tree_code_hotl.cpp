// `code` (governed edits on a local git workspace) and `hotl` (the
// human-on-the-loop budget policies of a running server). Both groups'
// options are written between the group's name and the subcommand's name.
#include "cli/commands.h"
#include "cli/tree_shared.h"

namespace kestrune::cli {

// Builds the `code` group: six subcommands, each taking its required positional first, with
// --workspace set on the group. subcommand_required means `code` alone is not a complete command.
Command code_command() {
  Command status("status");
  status.about("Show the workspace's porcelain status");

  Command write("write");
  write.about("Governed whole-file write (checkpoint → write → audit `code.edit`)");
  write.arg(Arg::positional("path").required().help("File path relative to the workspace root"));
  write.arg(Arg::option("content").required().help("New file contents"));

  Command commit("commit");
  commit.about("Governed commit of all changes (checkpoint → commit → audit `git.commit`)");
  commit.arg(Arg::positional("message").required().help("Commit message"));

  Command rollback("rollback");
  rollback.about("Roll the workspace back to a checkpoint (audit `code.rollback`)");
  rollback.arg(Arg::positional("checkpoint")
                   .required()
                   .help("Checkpoint id (a commit SHA printed by `write`/`commit`)"));

  Command push("push");
  push.about("Push a branch to a remote (egress; audit `git.push`)");
  push.arg(Arg::positional("branch").required().help("Branch to push"));
  push.arg(Arg::option("remote").default_value("origin").help("Remote name"));

  Command open_pr("open-pr");
  open_pr.about("Open a pull request via the `gh` CLI (egress; audit `pr.open`)");
  open_pr.arg(Arg::positional("title").required().help("PR title"));
  // With these defaults, open-pr needs only a title: --body defaults to empty and --base to main.
  // push likewise needs only a branch, with the remote defaulting to origin.
  open_pr.arg(Arg::option("body").default_value("").help("PR body"));
  open_pr.arg(Arg::option("base").default_value("main").help("Base branch"));

  Command c("code");
  c.arg(Arg::option("workspace")
            .default_value(".")
            .help("Coding workspace (a git work tree; created + `git init`ed if absent)"))
      .subcommand(std::move(status))
      .subcommand(std::move(write))
      .subcommand(std::move(commit))
      .subcommand(std::move(rollback))
      .subcommand(std::move(push))
      .subcommand(std::move(open_pr))
      .subcommand_required()
      .about("Governed coding workflow — workspace edits with checkpoint + audit")
      .long_about(
          "Governed coding workflow — workspace edits with checkpoint + audit.\n\n"
          "Every mutation is checkpointed and signed into the HMAC audit chain (`code.edit` / "
          "`git.commit` / `code.rollback`) carrying the workspace + checkpoint id, so a local "
          "change is as auditable + reversible as an agent-driven one (DEC-034/035). Runs under "
          "the owner's implicit authority (allow-all gate); the interactive `HotL` approve flow is "
          "the chat/server path.");
  return c;
}

// Takes the `hotl` command by value, adds the policy, check and pending subcommands and hands it
// back. hotl_command adds the group options before calling it.
Command augment_hotl_subcommands(Command hotl) {
  // A factory rather than one Arg, because get, update and delete each need their own required
  // --id.
  auto policy_id = [] { return Arg::option("id").required().help("Policy id"); };

  Command create("create");
  create.about("Create a new HOTL budget policy");
  create.arg(Arg::option("scope").required().help("Action category"));
  // Only scope and window_secs are required, so a policy may set a count cap, a cost cap, both or
  // neither.
  create.arg(Arg::option("window_secs").required().type(ValueType::U64).help("Rolling window width in seconds"));
  create.arg(Arg::option("max_count").type(ValueType::U64).help("Maximum invocation count within the window"));
  create.arg(Arg::option("max_usd").type(ValueType::F64).help("Maximum cumulative USD cost within the window"));
  create.arg(Arg::option("escalate_to").help("IM channel / email to notify on breach; absent = deny"));

  Command list("list");
  list.about("List policies");
  list.arg(Arg::option("scope").help("Further filter by action category"));

  Command get("get");
  get.about("Fetch a single policy by id");
  get.arg(policy_id());

  // Unlike under `create`, these options carry no help text.
  Command update("update");
  update.about("Update mutable fields of an existing policy");
  // Only --id is required here, so an update may name any subset of the four fields.
  update.arg(policy_id());
  update.arg(Arg::option("max_count").type(ValueType::U64));
  update.arg(Arg::option("max_usd").type(ValueType::F64));
  update.arg(Arg::option("escalate_to"));
  update.arg(Arg::option("window_secs").type(ValueType::U64));

  Command del("delete");
  del.about("Delete a policy by id");
  del.arg(policy_id());

  Command policy("policy");
  // subcommand_required makes `hotl policy` with no action incomplete, as with the groups
  // themselves.
  policy.about("HOTL policy administration")
      .subcommand(std::move(create))
      .subcommand(std::move(list))
      .subcommand(std::move(get))
      .subcommand(std::move(update))
      .subcommand(std::move(del))
      .subcommand_required();

  Command check("check");
  check.about("Run a one-shot budget check against the live enforcer");
  check.arg(Arg::option("scope").required().help("Action category (e.g. `llm_call`, `email_send`)"));
  // amount is typed as a float, so it can stand for either a cost or a count increment.
  check.arg(Arg::option("amount").required().type(ValueType::F64).help("Simulated cost/count increment"));

  Command pending("pending");
  pending.about(
      "List pending decisions awaiting an operator — including /loop ticks parked on a gated "
      "tool. Resolve one with `POST /v1/hotl/decisions`");

  hotl.subcommand(std::move(policy)).subcommand(std::move(check)).subcommand(std::move(pending));
  return hotl;
}

Command hotl_command() {
  Command c("hotl");
  c.arg(shared::api_base_option()).arg(shared::output_option());
  // Reassigned because augment_hotl_subcommands takes the command by value and returns the
  // extended copy.
  c = augment_hotl_subcommands(std::move(c));
  c.subcommand_required()
      .about("Administer Human-on-the-Loop (HOTL) budget policies")
      .long_about(
          "Administer Human-on-the-Loop (HOTL) budget policies.\n\n"
          "Manages spend/count caps per action scope. Enforcer integration ships in v1.3; on 503 "
          "a friendly message is printed.");
  return c;
}

}  // namespace kestrune::cli
