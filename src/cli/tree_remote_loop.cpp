// `remote` and `loop`: client commands against a running server, which both
// groups address through their own `--server` (no environment variable).
// The numbers in the help texts of `loop create` are the server's defaults;
// the tree supplies none, so an option left out stays absent.
#include "cli/commands.h"
#include "cli/tree_shared.h"

namespace kestrune::cli {

// Builds the five children of `remote`; `chat` and `orchestrate` require a user id, `messages` and
// `cancel` require a session, and `healthz` takes nothing.
Command remote_command() {
  Command healthz("healthz");
  healthz.about("Smoke test the remote server");

  Command chat("chat");
  chat.about("Send one prompt against a fresh session and print the streamed reply");
  chat.arg(Arg::option("user_id").required());
  // The default is empty text rather than absent, so `model` always holds a value; per the help,
  // that empty value is what lets the server choose the model.
  chat.arg(Arg::option("model").default_value("").help(
      "Model to use. Empty (the default) lets the server pick its default model — the primary "
      "(lowest `fallback_order`) provider's first model"));
  chat.arg(Arg::option("prompt").required());
  chat.arg(Arg::option("title").help("Optional title for the new session"));

  Command messages("messages");
  messages.about("Fetch and print the message history of an existing session");
  messages.arg(Arg::option("session").required());

  Command cancel("cancel");
  cancel.about("Cancel an in-flight agent run");
  cancel.arg(Arg::option("session").required());

  Command orchestrate("orchestrate");
  orchestrate.about(
      "Run a complex goal through an expert team — members work in parallel, the lead "
      "synthesizes one answer — against a fresh session, streaming progress and the final result. "
      "The team-based version of `chat`, for tasks worth several perspectives");
  orchestrate.arg(Arg::option("user_id").required());
  orchestrate.arg(Arg::option("goal").required().help("The goal/task to hand the team"));
  // `team` has no default; leaving it out is what the help ties to auto-routing the goal to a
  // matching team.
  orchestrate.arg(Arg::option("team").help(
      "Team id to use. Omit to auto-route the goal to the best-matching active team (422 if none "
      "matches — create one in the admin console or chat-ui Expert picker first)"));
  // The server clamps the count; the tree accepts any machine-word count.
  orchestrate.arg(Arg::option("max_members")
                      .type(ValueType::Usize)
                      .help("Cap how many members run in parallel (the server clamps to 1–8)"));

  Command c("remote");
  // Only the group carries `server`, and server_option sets no env(), so unlike the groups built
  // on api_base_option, KESTRUNE_API_BASE does not change the address here.
  c.arg(shared::server_option())
      .subcommand(std::move(healthz))
      .subcommand(std::move(chat))
      .subcommand(std::move(messages))
      .subcommand(std::move(cancel))
      .subcommand(std::move(orchestrate))
      .subcommand_required()
      .about("Talk to a running `kestrune-api` over HTTP/SSE");
  return c;
}

namespace {

// Builds any loop child that needs only an id; `show`, `cancel` and `resume` differ in name and
// help but share the required `id`, which their help says may be a unique prefix.
Command loop_by_id(std::string name, std::string about) {
  Command c(std::move(name));
  c.about(std::move(about));
  c.arg(Arg::option("id").required());
  return c;
}

// Each option built here is U32 with no default, so one left out stays absent and the server's
// default applies. This includes `max_ticks`, a count rather than seconds.
Arg seconds(std::string id, std::string help) {
  return Arg::option(std::move(id)).type(ValueType::U32).help(std::move(help));
}

}  // namespace

Command loop_command() {
  Command create("create");
  create.about("Create + arm a loop on a session");
  create.arg(Arg::option("session").required().help("Session the loop's ticks run in"));
  create.arg(Arg::option("prompt").required().help("Prompt re-issued to the session each tick"));
  create.arg(seconds("interval_secs", "Seconds between ticks (default 300)"));
  create.arg(seconds("max_ticks", "Stop after this many ticks (default 50)"));
  create.arg(seconds("ttl_secs", "Stop after this many seconds of wall-clock life (default 86400)"));
  // `dynamic_pacing` is a flag; `min_interval_secs` and `max_interval_secs` are accepted with or
  // without it, since nothing ties them to the flag.
  create.arg(Arg::flag("dynamic_pacing")
                 .help("Let the agent pace the loop via `loop_next_tick` (dynamic pacing)"));
  create.arg(seconds("min_interval_secs", "Dynamic-pacing lower bound, seconds (default 10)"));
  create.arg(seconds("max_interval_secs", "Dynamic-pacing upper bound, seconds (default 3600)"));
  // U64 rather than the U32 of `seconds`, so token budgets above the U32 maximum of 4294967295 are
  // accepted; 0 is passed through as given, and the help calls it unlimited.
  create.arg(Arg::option("max_total_tokens")
                 .type(ValueType::U64)
                 .help("Stop once the session burns this many tokens (default 500000; 0 = unlimited)"));

  Command list("list");
  list.about("List all loops (active and terminal), newest first");

  Command c("loop");
  c.arg(shared::server_option())
      .subcommand(std::move(create))
      .subcommand(std::move(list))
      .subcommand(loop_by_id("show", "Show one loop by id (or unique id prefix)"))
      .subcommand(loop_by_id("cancel", "Cancel a live loop by id (or unique id prefix)"))
      .subcommand(loop_by_id("resume", "Resume a paused loop by id (or unique id prefix)"))
      .subcommand_required()
      .about("Manage session-scoped recurring agent loops (DEC-039 /loop)")
      .long_about(
          "Manage session-scoped recurring agent loops (DEC-039 /loop).\n\n"
          "A loop re-issues a prompt to a session on a fixed interval, each tick building on what "
          "previous ticks learned, until a budget trips or you cancel it. Use this for \"keep "
          "watching what we were just talking about\"; use `schedule` for fixed-calendar cron "
          "jobs. The loop runs inside `kestrune serve`, so these commands go over HTTP.");
  return c;
}

}  // namespace kestrune::cli
