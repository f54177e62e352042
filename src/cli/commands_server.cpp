// The root command and the server-side and local commands: serve, smoke,
// demo-seed, acp, cli, init, doctor, service, chat.
#include "cli/commands.h"

#include "types/version.h"

namespace kestrune::cli {

// The root's only own argument is --config, marked global, so every subcommand node also accepts
// it. It is added before the subcommands, and then subcommand_required and the version are set on
// the returned root.
Command build_cli_command() {
  Command root("kestrune");
  root.arg(Arg::option("config").global().help(
      "Path to a YAML config file. Without it no file is read: built-in defaults overlaid with "
      "`KESTRUNE_*` environment variables"));
  // augment_cli_subcommands takes the root by value and returns it, so the result is assigned back
  // over the moved-from root.
  root = augment_cli_subcommands(std::move(root));
  // subcommand_required tells the parser to reject a bare `kestrune`. The version text is what
  // makes the completion scripts offer -V/--version at the root.
  root.subcommand_required().version(types::kVersion).about("Kestrune CLI");
  return root;
}

// The 31 calls fix the order of the help listing and of the completion tables. The order must
// match the alternatives of CliCommand::value one for one, Serve through Audit, because that
// variant follows the tree's declaration order.
Command augment_cli_subcommands(Command root) {
  root.subcommand(serve_command())
      .subcommand(smoke_command())
      .subcommand(demo_seed_command())
      .subcommand(acp_command())
      .subcommand(cli_command())
      .subcommand(init_command())
      .subcommand(doctor_command())
      .subcommand(service_command())
      .subcommand(chat_command())
      .subcommand(provider_command())
      .subcommand(mcp_command())
      .subcommand(schedule_command())
      .subcommand(remote_command())
      .subcommand(loop_command())
      .subcommand(eval_command())
      .subcommand(completions_command())
      .subcommand(manpages_command())
      .subcommand(backup_command())
      .subcommand(restore_command())
      .subcommand(memory_command())
      .subcommand(self_update_command())
      .subcommand(stats_command())
      .subcommand(code_command())
      .subcommand(hotl_command())
      .subcommand(outcomes_command())
      .subcommand(skills_command())
      .subcommand(watch_command())
      .subcommand(anomaly_command())
      .subcommand(pack_command())
      .subcommand(tasks_command())
      .subcommand(audit_command());
  // The root is returned by value with all 31 children attached.
  return root;
}

// Neither option has a default, so both Serve fields are std::optional, and an absent --host or
// --port leaves the config value in force.
Command serve_command() {
  Command c("serve");
  c.about("Run the long-lived API server (was the `kestrune-core` binary)")
      .long_about(
          "Run the long-lived API server (was the `kestrune-core` binary).\n\n"
          "Reads the same YAML config as `kestrune-core` and the same `DATABASE_URL` / "
          "`KESTRUNE_AUDIT_SIGNING_KEY` / `OLLAMA_HOST` environment. The legacy `kestrune-core` "
          "binary is now a thin shim over the same library entry point.");
  c.arg(Arg::option("host").help(
      "Bind address (overrides config/env). Default `127.0.0.1` (local only). Use `--host "
      "0.0.0.0` to reach it from your LAN — that needs owner auth (set "
      "`KESTRUNE_AUTH__USERNAME` + `KESTRUNE_AUTH__PASSWORD`) per SEC-01, or the explicit "
      "`KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK=1`. Find your LAN IP with `hostname -I`"));
  // Typed U16 so the parser converts and range-checks the value into the uint16_t of Serve::port.
  c.arg(Arg::option("port").type(ValueType::U16).help(
      "Port to bind (overrides config/env). Default `7600`"));
  return c;
}

// No arguments, so CliCommand::Smoke is an empty record.
Command smoke_command() {
  Command c("smoke");
  c.about("Bootstrap-time round-trip check (PG + cache + JWT + RBAC + audit)")
      .long_about(
          "Bootstrap-time round-trip check (PG + cache + JWT + RBAC + audit).\n\n"
          "Exits 0 on success, non-zero on any subsystem failure. Useful as a systemd "
          "`ExecStartPre=` or container healthcheck.");
  return c;
}

// Its only argument is the `reset` switch, read as the plain bool DemoSeed::reset.
Command demo_seed_command() {
  Command c("demo-seed");
  c.about(
       "Seed the local store with lifelike sample data so every admin/chat pane has something "
       "to show in a live demo")
      .long_about(
          "Seed the local store with lifelike sample data so every admin/chat pane has something "
          "to show in a live demo.\n\n"
          "Writes to the SAME `SQLite` store `kestrune serve` reads, through the real HMAC audit "
          "chain (so the activity-history verify badge is green). Seeds a few sessions+messages, "
          "two scheduled jobs, a flat `token_usage` baseline with one tail spike (so an anomaly "
          "fires), and one incident + RCA. Idempotent — re-running clears prior demo rows first. "
          "Needs an audit signing key in `KESTRUNE_AUDIT_SIGNING_KEY` (same as `serve`).");
  c.arg(Arg::flag("reset").help(
      "Clear all previously-seeded demo data and stop (leaves the store demo-free). The "
      "append-only audit chain is not deleted — see the printed note"));
  return c;
}

// No arguments; CliCommand::Acp is empty.
Command acp_command() {
  Command c("acp");
  c.about("Serve the Agent Client Protocol (ACP) over stdio for IDE integration")
      .long_about(
          "Serve the Agent Client Protocol (ACP) over stdio for IDE integration.\n\n"
          "Speaks newline-delimited JSON-RPC on stdin/stdout (logs go to stderr); point an "
          "ACP-capable editor at `kestrune acp` as the agent command. It drives the same governed "
          "agent loop as the server (DEC-038), reading the same config + `OLLAMA_HOST` "
          "environment, under the owner's implicit authority.");
  return c;
}

// Reached as `cli`, `start` or `repl`; each alias routes to this same node, and the second
// argument to alias sets whether the alias is listed. All three options have defaults, so
// CliCommand::Repl holds plain strings read with read::mandatory.
Command cli_command() {
  Command c("cli");
  c.alias("start", true).alias("repl", false);
  c.about(
       "Start an interactive chat session against a running server. Multi-turn (keeps history) "
       "and uses your registered providers (`MiniMax`, etc.). Reads prompts from stdin; `/help` "
       "for commands, `/exit` or Ctrl-D quits")
      .long_about(
          "Start an interactive chat session against a running server. Multi-turn (keeps "
          "history) and uses your registered providers (`MiniMax`, etc.). Reads prompts from "
          "stdin; `/help` for commands, `/exit` or Ctrl-D quits.\n\n"
          "Spelled `kestrune cli` (also `kestrune start`); `kestrune repl` still works as a "
          "back-compat alias.\n\n"
          "If the server has the owner auth gate enabled, set `KESTRUNE_AUTH__USERNAME` + "
          "`KESTRUNE_AUTH__PASSWORD` in this shell (the same values `serve` uses) — otherwise the "
          "server replies `401`.");
  // Ids use underscores (user_id below) because record fields are named after argument ids.
  c.arg(Arg::option("server").default_value("http://localhost:7600").help("Base URL of the API server"));
  c.arg(Arg::option("user_id").default_value("usr_dev").help("User id for the session"));
  // The empty-string default is a real value, so Repl::model is a std::string, and "" means the
  // server picks the model.
  c.arg(Arg::option("model").default_value("").help(
      "Model to use. Empty (the default) uses the server's default model"));
  return c;
}

// The `plaintext` switch becomes Init::plaintext.
Command init_command() {
  Command c("init");
  c.about(
      "Interactive setup wizard: pick a provider, enter its API key, and optionally make it the "
      "default model. Writes to the local DB; no web UI needed. Restart `kestrune serve` "
      "afterwards");
  c.arg(Arg::flag("plaintext").help(
      "Show the API key as you type it instead of hiding it. Off by default (the key is hidden "
      "like a password prompt); either way a masked confirmation is echoed so you can verify "
      "what was captured"));
  return c;
}

// No arguments; CliCommand::Doctor is empty.
Command doctor_command() {
  Command c("doctor");
  c.about(
       "Self-check the local install: database writable, providers + default key, Ollama "
       "reachability/model (when an Ollama provider is default), and whether the serve port is "
       "free or already serving")
      .long_about(
          "Self-check the local install: database writable, providers + default key, Ollama "
          "reachability/model (when an Ollama provider is default), and whether the serve port "
          "is free or already serving.\n\n"
          "Prints a ✓/!/✗ table. Exits 1 only on hard ✗ failures — warnings (e.g. the default "
          "Ollama model not pulled yet) keep exit code 0.");
  return c;
}

// Builds the three nested commands first and moves them into `service`. Their names map onto
// ServiceCommand's Install, Uninstall and Status, and only install has an argument.
Command service_command() {
  Command install("install");
  install.about(
      "Install and start the background service (systemd unit on Linux — requires sudo; "
      "per-user launchd agent on macOS — no root needed). Idempotent: re-running refreshes the "
      "unit/plist and restarts it");
  // print_only becomes ServiceCommand::Install::print_only.
  install.arg(Arg::flag("print_only").help(
      "Render the unit/plist and print the target paths without touching the system (no writes, "
      "no systemctl/launchctl)"));

  Command uninstall("uninstall");
  uninstall.about(
      "Stop and remove the background service. Data (the `SQLite` store, the service user on "
      "Linux) is left in place");

  Command status("status");
  status.about("Show the service status (systemctl status / launchctl list)");

  // subcommand_required makes `kestrune service` alone a usage error, so
  // service_command_from_matches always has a nested command to read.
  Command c("service");
  c.about(
       "Install, remove, or inspect the background service that keeps `kestrune serve` running "
       "(systemd on Linux — needs sudo; a per-user launchd agent on macOS — no root). Windows is "
       "not supported (use Docker or WSL)")
      .subcommand(std::move(install))
      .subcommand(std::move(uninstall))
      .subcommand(std::move(status))
      .subcommand_required();
  return c;
}

// prompt is required, while server, user_id and model have defaults, so those four are plain
// strings in CliCommand::Chat. ollama_url has neither a default nor required, so it stays a
// std::optional.
Command chat_command() {
  Command c("chat");
  c.about("Send a one-shot prompt and stream the reply")
      .long_about(
          "Send a one-shot prompt and stream the reply.\n\n"
          "By default this talks to a running `kestrune serve` over HTTP: it auto-creates a "
          "session, sends the prompt, and streams the reply using your registered providers "
          "(`MiniMax`, etc.), `HotL` gating, and audit — no manual session id to juggle. Pass "
          "`--mock` or `--ollama-url` to bypass the server and hit a backend directly (offline / "
          "dev).");
  c.arg(Arg::option("prompt").required().help("User prompt"));
  c.arg(Arg::option("server").default_value("http://localhost:7600").help(
      "Base URL of the API server (server mode; ignored with `--mock` / `--ollama-url`)"));
  c.arg(Arg::option("user_id").default_value("usr_dev").help(
      "User id for the auto-created session (server mode)"));
  // conflicts_with makes the parser reject `--mock` together with an ollama URL, so at most one
  // bypass mode reaches the Chat record.
  c.arg(Arg::flag("mock").conflicts_with("ollama_url").help(
      "Bypass the server: use the deterministic mock backend (no network)"));
  c.arg(Arg::option("ollama_url").help(
      "Bypass the server: hit Ollama directly at this base URL (default "
      "<http://localhost:11434>)"));
  // As with `cli`, the empty default leaves the choice of model to the server in server mode.
  c.arg(Arg::option("model").default_value("").help(
      "Model name. Empty (the default) lets the server pick its default model in server mode, "
      "or falls back to `qwen2.5-coder` for Ollama"));
  return c;
}

}  // namespace kestrune::cli
