// `schedule`: cron-triggered agent prompts kept in the local store. Six
// subcommands work on the store; `run-now` asks a running server. The job id
// is free text (prefix matching is the command's work), and the cron
// expression, sinks and description are not checked here.
#include "cli/commands.h"
#include "cli/tree_shared.h"

namespace kestrune::cli {

namespace {

Command with_id(std::string name, std::string about) {
  Command c(std::move(name));
  c.about(std::move(about));
  c.arg(Arg::positional("id").required());
  return c;
}

}  // namespace

Command schedule_command() {
  Command create("create");
  create.about("Create a cron-scheduled job that runs an agent prompt");
  create.arg(Arg::option("name").required().help("Human-readable job name"));
  create.arg(Arg::option("cron").required().help(
      "6-field cron expression (sec min hour day-of-month month day-of-week), evaluated in UTC — "
      "e.g. '0 0 8 * * *' = daily 08:00"));
  create.arg(Arg::option("prompt").required().help("Agent prompt the job runs on each fire"));
  create.arg(Arg::option("description").help("Optional free-form description"));
  // One sink per occurrence; a comma inside a value does not split it.
  create.arg(Arg::list("sinks").long_flag("--sink").help(
      "Push sink for results, e.g. `feishu:chat-x`, `inbox:owner`. Repeatable. Omit to keep "
      "results in the run history only"));

  Command list("list");
  list.about("List scheduled jobs (active and paused)");
  list.arg(Arg::option("limit")
               .type(ValueType::Usize)
               .default_value(rendered_default<50>())
               .help("Maximum rows to show"));

  Command del = with_id("delete", "Delete a job and its run history (asks for confirmation)");
  del.arg(Arg::flag("yes").help("Skip the confirmation prompt"));

  Command run_now = with_id("run-now", "Fire a job immediately via the running server");
  run_now.arg(Arg::option("server")
                  .default_value(shared::kDefaultApiBase)
                  .env("KESTRUNE_API_BASE")
                  .help("Base URL of the `kestrune-api` server"));

  Command c("schedule");
  c.subcommand(std::move(create))
      .subcommand(std::move(list))
      .subcommand(with_id("show",
                          "Show one job in full, including recent run history. Accepts the short id "
                          "from `list` (any unique prefix) or the full id"))
      .subcommand(with_id("pause", "Pause a job (it stays in the table; the runner skips it)"))
      .subcommand(with_id("resume", "Resume a paused job; the next fire is recomputed from now"))
      .subcommand(std::move(del))
      .subcommand(std::move(run_now))
      .subcommand_required()
      .about("Manage scheduled jobs (cron-triggered agent prompts, `SQLite`-backed)")
      .long_about(
          "Manage scheduled jobs (cron-triggered agent prompts, `SQLite`-backed).\n\n"
          "Jobs are executed by the scheduler inside `kestrune serve`; the CLI writes the same "
          "tables the runner polls, so changes apply without a restart. `run-now` talks to the "
          "running server over HTTP.");
  return c;
}

}  // namespace kestrune::cli
