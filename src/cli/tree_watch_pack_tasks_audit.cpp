// The last five groups: `watch`, `anomaly`, `pack`, `tasks` and `audit`.
//
// Their group options differ and the differences are part of the surface:
// `watch` and `anomaly` carry --api-base (KESTRUNE_API_BASE) and --output;
// `audit` only --api-base, while `audit export` has an --output of its own
// (the target path); `tasks` has a global --api-base with no environment
// variable, accepted before or after the subcommand's name; `pack` works on
// local files and has no options.
#include "cli/commands.h"
#include "cli/tree_shared.h"

namespace kestrune::cli {

// Builds `watch` with four children that each take at most one option, and attaches the shared
// api_base and output options at the group level.
Command watch_command() {
  Command list("list");
  list.about("List registered watch specs");
  // `session_id` defaults to empty text rather than absent, so `list` always has a value to send.
  list.arg(Arg::option("session_id").default_value("").help("Session whose watchers are listed"));

  Command start("start");
  start.about("Register and activate a watch spec from a YAML file");
  start.arg(Arg::option("file").required().help("Path to `WatchSpec` YAML file"));

  Command stop("stop");
  stop.about("Deactivate a watcher by id");
  stop.arg(Arg::option("id").required());

  Command test("test");
  test.about("Run one poll cycle and print matched rows (no side effects)");
  test.arg(Arg::option("id").required());

  Command c("watch");
  c.arg(shared::api_base_option())
      .arg(shared::output_option())
      .subcommand(std::move(list))
      .subcommand(std::move(start))
      .subcommand(std::move(stop))
      .subcommand(std::move(test))
      .subcommand_required()
      .about("Manage declarative active-wakeup watchers")
      .long_about(
          "Manage declarative active-wakeup watchers.\n\n"
          "Registers SQL/HTTP watchers that fire when query rows match or a `JSONPath` expression "
          "hits. Pg bridge ships in v1.3; on 503 a friendly message is printed.");
  return c;
}

Command anomaly_command() {
  // Each call returns a new required `file` option, so `run` and `test` own separate copies with
  // the same help.
  auto spec_file = [] { return Arg::option("file").required().help("Path to `AnomalySpec` YAML file"); };

  Command run("run");
  run.about("Register an anomaly spec from a YAML file and arm it");
  run.arg(spec_file());

  Command test("test");
  test.about("Back-test a detector spec against a CSV of historical observations");
  test.arg(spec_file());
  // `test` reads the observations from `data`, and the column names from `ts_col` and `val_col`,
  // which default to `ts` and `value`. A CSV with other headers needs both overrides.
  test.arg(Arg::option("data").required().help("CSV file with timestamp and value columns"));
  test.arg(Arg::option("ts_col").default_value("ts").help("Timestamp column name"));
  test.arg(Arg::option("val_col").default_value("value").help("Value column name"));

  Command c("anomaly");
  c.arg(shared::api_base_option())
      .arg(shared::output_option())
      .subcommand(std::move(run))
      .subcommand(std::move(test))
      .subcommand_required()
      .about("Manage time-series anomaly monitors (Z-score / EWMA)")
      .long_about(
          "Manage time-series anomaly monitors (Z-score / EWMA).\n\n"
          "Registers anomaly specs that fire when a KPI deviates statistically. Pg bridge ships in "
          "v1.3; on 503 a friendly message is printed.");
  return c;
}

// `pack` declares no group options, and both children take the same required positional `dir`, so
// the path is written without a flag.
Command pack_command() {
  Command validate("validate");
  validate.about("Parse + validate a pack manifest (offline, no side effects)")
      .long_about(
          "Parse + validate a pack manifest (offline, no side effects).\n\n"
          "Loads `pack.yaml`, confirms every declared migration/watch/anomaly/agent path exists, "
          "and reports what would register. Exits non-zero if the pack would fail to load.");
  validate.arg(Arg::positional("dir").required().help(
      "Path to the pack directory (containing `pack.yaml`) or the file itself"));

  Command install("install");
  install.about(
      "Install a pack: validate it, then record it (enabled) in the embedded store so the next "
      "`serve` boot wires its anomaly specs as scheduled jobs");
  install.arg(Arg::positional("dir").required().help("Path to the pack directory (containing `pack.yaml`)"));

  Command c("pack");
  c.subcommand(std::move(validate))
      .subcommand(std::move(install))
      .subcommand_required()
      .about("Validate skill-pack manifests (offline; parse + path checks, no side effects)");
  return c;
}

// Appends eight children to the node it receives and returns that node by value. tasks_command
// moves its node in and assigns the result back, so the global api_base set beforehand travels
// with it.
Command augment_tasks_subcommands(Command tasks) {
  // Each call returns a new required positional `task_id`; `move`, `claim`, `complete`, `block`
  // and `show` each take their own copy.
  auto task_id = [] { return Arg::positional("task_id").required().help("Task identifier"); };

  Command list("list");
  list.about("List tasks on a board, optionally filtered by column");
  // `list`, `create` and `dispatch` each declare their own `board` with default `default`, so
  // changing the default board means editing all three.
  list.arg(Arg::option("board").default_value("default").help("Board name to query"));
  list.arg(Arg::option("column").help("Filter by column name (e.g. `triage`, `running`, `done`)"));

  Command create("create");
  create.about("Create a new task on a board");
  create.arg(Arg::option("title").required().help("Task title (required)"));
  create.arg(Arg::option("description").help("Optional description"));
  create.arg(Arg::option("board").default_value("default").help("Target board"));
  // New tasks start in `triage` unless `column` is given; `list`'s `column`, by contrast, has no
  // default and stays absent.
  create.arg(Arg::option("column").default_value("triage").help("Initial column for the task"));

  Command move("move");
  move.about("Move a task to another column");
  move.arg(task_id());
  move.arg(Arg::option("to").required().help("Destination column name"));

  // The fallback the help names (the process name) is the command's, not a
  // parser default: the value stays absent when not given.
  Command claim("claim");
  claim.about("Claim a task (transition to RUNNING and assign to an agent)");
  claim.arg(task_id());
  claim.arg(Arg::option("agent").help("Agent name or identifier. Defaults to the current process name"));

  Command complete("complete");
  complete.about("Mark a task as complete");
  complete.arg(task_id());
  complete.arg(Arg::option("outcome").help("Optional outcome summary stored alongside the task"));

  Command block("block");
  block.about("Block a task with a human-readable reason");
  block.arg(task_id());
  block.arg(Arg::option("reason").required().help("Reason the task is blocked"));

  Command dispatch("dispatch");
  dispatch.about("Dispatch the next READY card(s) to RUNNING (pool-worker pattern)");
  dispatch.arg(Arg::option("board").default_value("default").help("Board to pull from"));
  // `n` is Usize, and its default from rendered_default<1>() makes a bare `dispatch` ask for one
  // card.
  dispatch.arg(Arg::option("n")
                   .type(ValueType::Usize)
                   .default_value(rendered_default<1>())
                   .help("Number of tasks to dispatch in one call"));

  Command show("show");
  show.about("Show task detail and history");
  show.arg(task_id());

  // Every child is moved into `tasks` here, so none of these locals may be used after this
  // statement.
  tasks.subcommand(std::move(list))
      .subcommand(std::move(create))
      .subcommand(std::move(move))
      .subcommand(std::move(claim))
      .subcommand(std::move(complete))
      .subcommand(std::move(block))
      .subcommand(std::move(dispatch))
      .subcommand(std::move(show));
  return tasks;
}

Command tasks_command() {
  Command c("tasks");
  // global() applies to the whole subtree, which lets `api_base` appear before or after the
  // subcommand name. It has a default but, unlike api_base_option, no env(), so KESTRUNE_API_BASE
  // is not read.
  c.arg(Arg::option("api_base")
            .global()
            .default_value(shared::kDefaultApiBase)
            .help("Base URL of the API server, e.g. `http://localhost:7600`"));
  // `c` is moved into the helper, and the returned node is assigned back; reading `c` between the
  // move and the assignment would see a moved-from object.
  c = augment_tasks_subcommands(std::move(c));
  // subcommand_required and about are set only after the children are appended, in the order
  // tree_shared.h asks of callers.
  c.subcommand_required().about("Kanban task board management (v1.4-ready — requires /v1/tasks backend)");
  return c;
}

Command audit_command() {
  // One help string is shared by both `framework` options, so `export` and `bundle` list the same
  // three names; the parser does not restrict the value to them.
  constexpr const char* kFrameworkHelp = "Framework short name — `soc2` | `gdpr` | `hipaa`";

  Command exp("export");
  exp.about("Export a compliance bundle (SOC2 / GDPR / HIPAA) over a time window")
      .long_about(
          "Export a compliance bundle (SOC2 / GDPR / HIPAA) over a time window.\n\n"
          "Chain verification runs inside the window before the bundle is rendered. If the chain "
          "is broken, the call returns 409 + a machine-readable error JSON and this command exits "
          "non-zero. There is no `--skip-verify` flag by design.");
  exp.arg(Arg::option("framework").required().help(kFrameworkHelp));
  exp.arg(Arg::option("from").required().help("RFC3339 inclusive lower bound, e.g. `2026-01-01T00:00:00Z`"));
  exp.arg(Arg::option("to").required().help("RFC3339 inclusive upper bound, e.g. `2026-04-01T00:00:00Z`"));
  // This `output` is required and names the target file; it belongs to `export` alone, since the
  // `audit` group carries only api_base.
  exp.arg(Arg::option("output").required().help("Path to write the rendered bundle to"));
  // `format` defaults to `json`; any other word, `csv` and `pdf` included, is free text at the
  // parser.
  exp.arg(Arg::option("format").default_value("json").help(
      "Output format — `json` (canonical) or `csv` (auditor-friendly). `pdf` is reserved "
      "(returns 501 — tracked as a follow-up)"));

  Command bundle("bundle");
  bundle.about(
            "Build an evidence bundle: the chain-verified JSON export plus a human-readable Markdown "
            "transcript, in one folder (DEC-037)")
      .long_about(
          "Build an evidence bundle: the chain-verified JSON export plus a human-readable Markdown "
          "transcript, in one folder (DEC-037).\n\n"
          "Same non-bypassable chain verification as `export`; a broken chain refuses the bundle.");
  bundle.arg(Arg::option("framework").required().help(kFrameworkHelp));
  bundle.arg(Arg::option("from").required().help("RFC3339 inclusive lower bound"));
  bundle.arg(Arg::option("to").required().help("RFC3339 inclusive upper bound"));
  // `bundle` writes into a directory that has a parser default, whereas `export` requires an
  // explicit file path.
  bundle.arg(Arg::option("out").default_value("./audit-bundle").help(
      "Output directory (created if absent) for `audit-bundle.json` + `transcript.md`"));

  Command c("audit");
  // `audit` takes only the shared api_base, so KESTRUNE_API_BASE can supply the address when the
  // flag is not given.
  c.arg(shared::api_base_option())
      .subcommand(std::move(exp))
      .subcommand(std::move(bundle))
      .subcommand_required()
      .about("Audit chain administration — T5 compliance export");
  return c;
}

}  // namespace kestrune::cli
