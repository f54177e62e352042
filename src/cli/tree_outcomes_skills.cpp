// `outcomes` (agent outcome telemetry) and `skills` (the skill-pack
// marketplace and agent-authored skill proposals): client groups with the
// shared `--api-base` and `--output`. The words that help texts name
// (--kind, --range, --status) and the JSON of `skills install --config` are
// checked by the commands, not here.
#include "cli/commands.h"
#include "cli/tree_shared.h"

namespace kestrune::cli {

// Builds four children, then attaches them together with the shared api_base and output options to
// `outcomes`; those two options sit on the group, so no child declares them itself.
Command outcomes_command() {
  Command record("record");
  record.about("Record one outcome attribution");
  // `record` requires three options: agent_name, kind and value. session_id, unit and description
  // may all be absent.
  record.arg(Arg::option("agent_name").required());
  record.arg(Arg::option("kind").required().help(
      "One of: `revenue_usd`, `cost_saved_usd`, `hours_saved`, `deals_closed`, "
      "`tickets_resolved`, custom"));
  // Declared F64, so fractional amounts such as 2.5 for `hours_saved` are accepted, and
  // non-numeric text is not.
  record.arg(Arg::option("value").required().type(ValueType::F64));
  record.arg(Arg::option("session_id"));
  // `unit` is optional even for the `custom` kind; tying it to that kind is left to the command.
  record.arg(Arg::option("unit").help("Unit label for `custom` kind"));
  record.arg(Arg::option("description"));

  // The lambda returns a new Arg on each call, so `list`, `summary` and `timeseries` each own a
  // separate `range` with the `30d` default; only `list` adds help text to its copy.
  auto range = [] { return Arg::option("range").default_value("30d"); };

  Command list("list");
  list.about("List raw outcome records");
  list.arg(range().help("Time range shorthand: `24h`, `7d`, `30d` (default: `30d`)"));
  list.arg(Arg::option("kind"));
  // `limit` is U32 with the default from rendered_default<100>(), so `list` always receives a row
  // bound even when none is written.
  list.arg(Arg::option("limit").type(ValueType::U32).default_value(rendered_default<100>()));

  Command summary("summary");
  summary.about("Aggregated ROI summary");
  summary.arg(range());

  Command timeseries("timeseries");
  timeseries.about("Day-by-day breakdown of outcome values");
  timeseries.arg(range());
  timeseries.arg(Arg::option("kind"));

  Command c("outcomes");
  c.arg(shared::api_base_option())
      .arg(shared::output_option())
      .subcommand(std::move(record))
      .subcommand(std::move(list))
      .subcommand(std::move(summary))
      .subcommand(std::move(timeseries))
      .subcommand_required()
      .about("Manage agent outcome telemetry (ROI tracking)")
      .long_about(
          "Manage agent outcome telemetry (ROI tracking).\n\n"
          "Records and queries business-value attributions (`revenue_usd`, `hours_saved`, etc.). "
          "Pg bridge ships in v1.3; on 503 a friendly message is printed.");
  return c;
}

namespace {

// Lives in the anonymous namespace because only skills_command uses it; it returns the finished
// `proposals` node, which becomes one child of `skills`.
Command skill_proposals() {
  Command list("list");
  list.about("List proposals, optionally filtered by status");
  list.arg(Arg::option("status").help("One of: pending, approved, rejected, installed"));

  Command approve("approve");
  approve.about("Approve a proposal — server writes the YAML manifest to ~/.kestrune/skills/");
  approve.arg(Arg::option("id").required());
  // Both `approve` and `reject` require `id` and `decided_by`; `reject` also requires `reason`, so
  // a rejection cannot be parsed without one.
  approve.arg(Arg::option("decided_by").required().help("Identity of the approver (recorded in the audit log)"));

  Command reject("reject");
  reject.about("Reject a proposal with a human-readable reason");
  reject.arg(Arg::option("id").required());
  reject.arg(Arg::option("decided_by").required());
  reject.arg(Arg::option("reason").required());

  Command c("proposals");
  c.subcommand(std::move(list))
      .subcommand(std::move(approve))
      .subcommand(std::move(reject))
      .subcommand_required()
      .about("Manage agent-authored skill proposals (Tier-2 D.1)");
  return c;
}

}  // namespace

Command skills_command() {
  Command list("list");
  list.about("List catalog packs or installed packs");
  list.arg(Arg::option("category").help("Filter catalog by category"));
  // `installed` is a flag that switches between catalog and installed packs; `category` is still
  // accepted alongside it, because no conflict between the two is declared.
  list.arg(Arg::flag("installed").help("Show installed packs instead of full catalog"));

  // `--config` here is this command's own option (inline JSON overrides);
  // the parser looks at a command's own flags before the globals above it,
  // so it takes precedence over the root's global `--config` on this
  // command.
  Command install("install");
  install.about("Install a catalog pack");
  install.arg(Arg::option("pack").required().help("Catalog slug (see `kestrune skills list`)"));
  install.arg(Arg::option("config").help("Operator knob overrides as inline JSON"));

  Command install_from_file("install-from-file");
  install_from_file.about("Install a local pack definition (planned for v1.3)");
  // `file` is required even though the help marks the command as planned; the parser accepts the
  // command in full.
  install_from_file.arg(Arg::option("file").required());

  Command uninstall("uninstall");
  uninstall.about("Uninstall a pack by installed-row id");
  // `uninstall` takes the installed-row id, whereas `install` takes the catalog slug.
  uninstall.arg(Arg::option("id").required());

  Command c("skills");
  c.arg(shared::api_base_option())
      .arg(shared::output_option())
      .subcommand(std::move(list))
      .subcommand(std::move(install))
      .subcommand(std::move(install_from_file))
      .subcommand(std::move(uninstall))
      .subcommand(skill_proposals())
      .subcommand_required()
      .about("Manage the skill-pack marketplace")
      .long_about(
          "Manage the skill-pack marketplace.\n\n"
          "Lists catalog packs, installs or uninstalls packs. Pg bridge ships in v1.3; on 503 a "
          "friendly message is printed.");
  return c;
}

}  // namespace kestrune::cli
