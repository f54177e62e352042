// Top-level commands declared by name and about only. Each is listed in the
// root's help and accepted with any arguments, and its arm reports that the
// command is not available in this build. A command's full definition (its
// options, nested subcommands and long about) replaces its entry here.
#include "cli/commands.h"

namespace kestrune::cli {

namespace {

// Builds a node that has a name and an about but no arguments of its own, and marks it unbuilt.
// The name is what users type, and it also becomes the node's path segment in the completion
// scripts.
Command unbuilt(std::string name, std::string about) {
  Command c(std::move(name));
  c.about(std::move(about)).unbuilt();
  return c;
}

}  // namespace

// Each builder here returns a fresh node per call; build_cli_command adds them in
// augment_cli_subcommands' order, which must stay in step with CliCommand's variant.
Command provider_command() {
  return unbuilt("provider", "Administer the LLM provider registry (`SQLite`-backed)");
}

Command mcp_command() { return unbuilt("mcp", "Administer the MCP server registry (`SQLite`-backed)"); }

Command schedule_command() {
  return unbuilt("schedule", "Manage scheduled jobs (cron-triggered agent prompts, `SQLite`-backed)");
}

Command remote_command() { return unbuilt("remote", "Talk to a running `kestrune-api` over HTTP/SSE"); }

Command loop_command() {
  return unbuilt("loop", "Manage session-scoped recurring agent loops (DEC-039 /loop)");
}

Command eval_command() {
  return unbuilt("eval",
                 "Run an eval suite (`*.eval.yaml` cases) against the deterministic `MockBackend` "
                 "substrate and print pass/fail");
}

// Hidden: the completion scripts still route the word `completions` but never offer it, and
// flatten gives it no `help` candidate.
Command completions_command() {
  Command c = unbuilt("completions", "Write a shell completion script to stdout");
  c.hidden();
  return c;
}

// Hidden like `completions`, with the same effect on completion: routed, never offered.
Command manpages_command() {
  Command c = unbuilt("manpages", "Generate man pages into a directory");
  c.hidden();
  return c;
}

Command backup_command() {
  return unbuilt("backup", "Create a backup archive (`SQLite` snapshot + config + audit DB)");
}

Command restore_command() {
  return unbuilt("restore", "Restore a backup archive created by `kestrune backup`");
}

Command memory_command() {
  return unbuilt("memory",
                 "Bulk-transfer long-term memories as JSONL against the local store (T7.2). Runs "
                 "directly over `SQLite` — no server needed; imports re-embed with the configured "
                 "embedder (`memory.embedder` config, `OLLAMA_HOST` override), same as `kestrune "
                 "serve`");
}

Command self_update_command() {
  // The name carries a dash, which ident would turn into '_' in function names, but paths keep it
  // as typed.
  return unbuilt("self-update", "Check for and apply binary updates from GitHub Releases");
}

Command stats_command() {
  return unbuilt("stats", "Summarise local LLM token usage and estimated cost");
}

Command code_command() {
  return unbuilt("code", "Governed coding workflow — workspace edits with checkpoint + audit");
}

Command hotl_command() {
  return unbuilt("hotl", "Administer Human-on-the-Loop (HOTL) budget policies");
}

Command outcomes_command() {
  return unbuilt("outcomes", "Manage agent outcome telemetry (ROI tracking)");
}

Command skills_command() { return unbuilt("skills", "Manage the skill-pack marketplace"); }

Command watch_command() { return unbuilt("watch", "Manage declarative active-wakeup watchers"); }

Command anomaly_command() {
  return unbuilt("anomaly", "Manage time-series anomaly monitors (Z-score / EWMA)");
}

Command pack_command() {
  return unbuilt("pack", "Validate skill-pack manifests (offline; parse + path checks, no side effects)");
}

Command tasks_command() {
  return unbuilt("tasks", "Kanban task board management (v1.4-ready — requires /v1/tasks backend)");
}

// Last in augment_cli_subcommands and so last in CliCommand's variant; a new command added after
// it must extend both at the end.
Command audit_command() {
  return unbuilt("audit", "Audit chain administration — T5 compliance export");
}

}  // namespace kestrune::cli
