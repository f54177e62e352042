// Local commands that need no running server: `eval`, `completions`,
// `manpages`, `backup`, `restore`, `memory`, `self-update` and `stats`.
// `completions` and `manpages` are hidden from the root's help.
#include "cli/commands.h"
#include "cli/group_values.h"

namespace kestrune::cli {

// Builds `eval` with its single child `run`; the child is fully set up first because it is moved
// into the parent, and the local `run` must not be used after that move.
Command eval_command() {
  Command run("run");
  run.about("Walk a directory of `.eval.yaml` cases and grade them");
  // `suite` is the only required option of `run`. `cases_dir` and `out` have no parser default, so
  // when left out they stay absent, and the fallback to `./eval/<suite>` or stdout happens in the
  // command, not in this tree.
  run.arg(Arg::option("suite").required().help(
      "Suite name. Becomes `EvalReport.suite`; also the default case directory under "
      "`./eval/<suite>` when `--cases-dir` is omitted"));
  run.arg(Arg::option("cases_dir").help("Directory holding `*.eval.yaml` files. Flat (no recursion)"));
  run.arg(Arg::option("out").help("Optional path to write the JSON report to. Omit for stdout-only output"));
  // Declared U32, so negative or non-numeric text is not a valid value. The default comes from
  // rendered_default<0>() and is the 0 that the help describes as falling back to the agent's own
  // default.
  run.arg(Arg::option("max_iterations")
              .type(ValueType::U32)
              .default_value(rendered_default<0>())
              .help(
                  "Override the agent loop's `max_iterations`. `0` = use `AgentConfig::new`'s "
                  "default (8)"));

  Command c("eval");
  c.subcommand(std::move(run))
      .subcommand_required()
      .about(
          "Run an eval suite (`*.eval.yaml` cases) against the deterministic `MockBackend` "
          "substrate and print pass/fail");
  return c;
}

Command completions_command() {
  Command c("completions");
  // The accepted words come from shell_names(), so adding a shell there widens this choice list
  // without editing this line; the positional is required, so a bare `completions` has no shell to
  // target.
  c.arg(Arg::positional("shell").required().choices(shell_names()).help("Target shell"));
  c.about("Write a shell completion script to stdout")
      .long_about(
          "Write a shell completion script to stdout.\n\n"
          "Source the output in your shell init file.")
      .hidden();
  return c;
}

Command manpages_command() {
  Command c("manpages");
  // The positional is optional, and its default `man` is a relative path, so a call with no
  // argument writes under the current working directory.
  c.arg(Arg::positional("outdir").default_value("man").help(
      "Output directory (created if absent). Defaults to `./man`"));
  c.about("Generate man pages into a directory").hidden();
  return c;
}

Command backup_command() {
  Command c("backup");
  c.about("Create a backup archive (`SQLite` snapshot + config + audit DB)");
  c.arg(Arg::option("out").required().help("Output path for the `.tar.gz` file"));
  // The default is empty text, not absent, so the option always holds a value. DATABASE_URL fills
  // it through env() when the flag is not given, and only an empty result selects the single-user
  // store the help names.
  c.arg(Arg::option("database_url")
            .default_value("")
            .env("DATABASE_URL")
            .help(
                "Configured `database.url`. Empty (the default) resolves to the single-user store "
                "at `~/.kestrune/data.db`"));
  // `encrypt` has no default, so leaving it out is distinguishable from passing a path; the parser
  // holds only the path and does not read the key file.
  c.arg(Arg::option("encrypt").help("Encrypt the archive with an age public-key file"));
  return c;
}

Command restore_command() {
  Command c("restore");
  c.about("Restore a backup archive created by `kestrune backup`");
  // The value is stored under the id `input` but typed as `--in` through long_flag, so code that
  // reads it must ask for `input`, not `in`.
  c.arg(Arg::option("input")
            .long_flag("--in")
            .required()
            .help("Path to the backup `.tar.gz` (or `.tar.gz.age`) file"));
  c.arg(Arg::option("outdir").default_value("./restore-out").help("Directory to extract the full archive into"));
  // One flag covers two overwrites: the output directory always, and the live store only when
  // `restore_db` is also present.
  c.arg(Arg::flag("force").help(
      "Overwrite an existing output directory (and the live store when `--restore-db` is given)"));
  c.arg(Arg::option("identity").help("Age identity file for decryption (required for encrypted backups)"));
  // Written without a value it holds the empty text (the default store);
  // not written at all it is absent and the live store is left alone.
  c.arg(Arg::option("restore_db")
            .optional_value("")
            .help(
                "Also restore the archived `data.db` into the live `SQLite` store (the existing "
                "file is saved as `<path>.bak` first). Empty string = the default "
                "`~/.kestrune/data.db`"));
  return c;
}

Command memory_command() {
  // `exp` holds the `export` child; both children are moved into `memory` below, and the group
  // declares no options of its own.
  Command exp("export");
  exp.about(
      "Export memories as JSONL (one `{kind, content, tags, ttl_at, created_at}` object per line; "
      "embeddings are not exported)");
  // `kind` is free text at the parser; the three kinds listed in the help are not enforced here.
  exp.arg(Arg::option("kind").help("Only export this kind: 'facts', 'episodes' or 'preferences'"));
  exp.arg(Arg::option("out").help("Write to this file instead of stdout"));

  Command imp("import");
  imp.about(
      "Import a JSONL file. Fail-soft: blank lines are skipped silently, malformed lines are "
      "reported with their line number; valid lines are re-embedded and tagged `source:imported` "
      "unless they already carry a `source:` tag");
  imp.arg(Arg::positional("file").required().help("Path to the JSONL file"));

  Command c("memory");
  c.subcommand(std::move(exp))
      .subcommand(std::move(imp))
      .subcommand_required()
      .about(
          "Bulk-transfer long-term memories as JSONL against the local store (T7.2). Runs "
          "directly over `SQLite` — no server needed; imports re-embed with the configured "
          "embedder (`memory.embedder` config, `OLLAMA_HOST` override), same as `kestrune "
          "serve`");
  return c;
}

Command self_update_command() {
  Command c("self-update");
  c.about("Check for and apply binary updates from GitHub Releases");
  // `check` is a plain flag with no value, so it is off unless written.
  c.arg(Arg::flag("check").help("Only report whether an update is available; do not download"));
  return c;
}

Command stats_command() {
  Command c("stats");
  c.about("Summarise local LLM token usage and estimated cost")
      .long_about(
          "Summarise local LLM token usage and estimated cost.\n\n"
          "Reads the `token_usage` ledger in the `SQLite` store, joined to provider cost rates. "
          "Cost is `—` when the provider has no rate configured.");
  // `by` defaults to `model`, so the command always receives a grouping word; the other two words
  // in the help are not checked here.
  c.arg(Arg::option("by").default_value("model").help(
      "Group-by dimension: `model` (default), `day`, or `session`"));
  // `since` and `until` are free text with no default; the date form shown in the help is not
  // parsed here, and either one may be absent.
  c.arg(Arg::option("since").help("Inclusive lower bound on `ts` (e.g. `2026-06-01`)"));
  c.arg(Arg::option("until").help("Inclusive upper bound on `ts` (e.g. `2026-06-30`)"));
  c.arg(Arg::flag("json").help("Emit JSON instead of a text table"));
  return c;
}

}  // namespace kestrune::cli
