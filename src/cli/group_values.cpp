/*
 * Turns the parser's argument matches into the typed records of group_values.h. Each group reader
 * gets the chosen subcommand's name and matches from read::subcommand and tests the name against
 * its subcommands in turn. It fills the matching alternative's fields in declaration order through
 * small text and flag helpers, and hands any other name to read::unrecognized. Two nested readers
 * sit in an anonymous namespace and are reached only through the hotl and skills readers. A table
 * in toplevel pairs each top-level name with a lambda that reads the group's own fields before
 * descending, and read_command searches it.
 */
#include "cli/group_values.h"

#include <stdexcept>

#include "cli/command_values.h"

namespace kestrune::cli {

// Built once, on first call, as a function-local static. The order must match the Shell
// enumerators, because shell_name and parse_shell convert by position: Shell::Fish is 2 and maps
// to names[2], "fish".
const std::vector<std::string>& shell_names() {
  static const std::vector<std::string> names = {"bash", "zsh", "fish", "pwsh", "elvish"};
  return names;
}

// at() throws std::out_of_range for a value outside the five enumerators, for example
// static_cast<Shell>(7), instead of reading past the vector.
std::string_view shell_name(Shell shell) { return shell_names().at(static_cast<size_t>(shell)); }

// Linear search; the matching index is cast back to Shell, so "zsh" yields Shell::Zsh (index 1),
// while "Zsh" or "" matches nothing and yields nullopt.
std::optional<Shell> parse_shell(std::string_view name) {
  const auto& names = shell_names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<Shell>(i);
  }
  return std::nullopt;
}

namespace {

using Text = std::string;

// Thin wrappers over the read:: templates: text for a required or defaulted string, opt_text for
// an optional one, texts for a repeated one, and flag for a switch, which is read as a mandatory
// bool.
Text text(ArgMatches& m, std::string_view id) { return read::mandatory<Text>(m, id); }
std::optional<Text> opt_text(ArgMatches& m, std::string_view id) { return read::optional<Text>(m, id); }
std::vector<Text> texts(ArgMatches& m, std::string_view id) { return read::list<Text>(m, id); }
bool flag(ArgMatches& m, std::string_view id) { return read::mandatory<bool>(m, id); }

}  // namespace

// register takes models and default_for as lists, while update takes each as one optional string.
// fallback_order is a required int32_t on register and an optional one on update.
ProviderCommand provider_command_from_matches(ArgMatches& matches) {
  using P = ProviderCommand;
  // The structured binding gives the chosen subcommand's name and that subcommand's own matches;
  // every field in this function is read from m, not from the group's matches.
  auto [name, m] = read::subcommand(matches);
  if (name == "register") {
    P::Register r;
    r.name = text(m, "name");
    r.kind = text(m, "kind");
    r.endpoint = text(m, "endpoint");
    r.models = texts(m, "models");
    r.default_for = texts(m, "default_for");
    r.fallback_order = read::mandatory<int32_t>(m, "fallback_order");
    r.api_key_env = opt_text(m, "api_key_env");
    r.api_key_stdin = flag(m, "api_key_stdin");
    // The braces initialise the record's variant member from the moved alternative, so the
    // returned ProviderCommand holds Register.
    return {std::move(r)};
  }
  if (name == "update") {
    P::Update u;
    u.id = text(m, "id");
    u.endpoint = opt_text(m, "endpoint");
    u.models = opt_text(m, "models");
    u.default_for = opt_text(m, "default_for");
    u.fallback_order = read::optional<int32_t>(m, "fallback_order");
    u.api_key_env = opt_text(m, "api_key_env");
    u.api_key_stdin = flag(m, "api_key_stdin");
    return {std::move(u)};
  }
  if (name == "list") return {P::List{}};
  if (name == "remove") return {P::Remove{text(m, "id")}};
  // Reached when the name matches none of the four tested above.
  read::unrecognized(name);
}

// The transport-specific settings (command, endpoint, auth, auth_url, token_url, client_id) are
// optional texts, and args, env_keys and scopes are lists. Which of them a transport needs is not
// checked here.
McpCommand mcp_command_from_matches(ArgMatches& matches) {
  using M = McpCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "register") {
    M::Register r;
    r.name = text(m, "name");
    r.version = text(m, "version");
    r.transport = text(m, "transport");
    r.command = opt_text(m, "command");
    r.args = texts(m, "args");
    r.env_keys = texts(m, "env_keys");
    r.endpoint = opt_text(m, "endpoint");
    r.auth = opt_text(m, "auth");
    r.auth_url = opt_text(m, "auth_url");
    r.token_url = opt_text(m, "token_url");
    r.client_id = opt_text(m, "client_id");
    r.scopes = texts(m, "scopes");
    return {std::move(r)};
  }
  if (name == "list") return {M::List{}};
  if (name == "remove") return {M::Remove{text(m, "id")}};
  read::unrecognized(name);
}

ScheduleCommand schedule_command_from_matches(ArgMatches& matches) {
  using S = ScheduleCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "create") {
    S::Create c;
    c.name = text(m, "name");
    c.cron = text(m, "cron");
    c.prompt = text(m, "prompt");
    c.description = opt_text(m, "description");
    c.sinks = texts(m, "sinks");
    return {std::move(c)};
  }
  // list's limit is read as a mandatory uint64_t, a size argument.
  if (name == "list") return {S::List{read::mandatory<uint64_t>(m, "limit")}};
  if (name == "show") return {S::Show{text(m, "id")}};
  if (name == "pause") return {S::Pause{text(m, "id")}};
  if (name == "resume") return {S::Resume{text(m, "id")}};
  if (name == "delete") {
    S::Delete d;
    d.id = text(m, "id");
    d.yes = flag(m, "yes");
    return {std::move(d)};
  }
  // run-now carries its own server text, unlike the remote and loop groups, where server is read
  // by the top-level entry.
  if (name == "run-now") {
    S::RunNow r;
    r.id = text(m, "id");
    r.server = text(m, "server");
    return {std::move(r)};
  }
  read::unrecognized(name);
}

RemoteCommand remote_command_from_matches(ArgMatches& matches) {
  using R = RemoteCommand;
  auto [name, m] = read::subcommand(matches);
  // healthz reads nothing from m; the server it targets is the enclosing Remote's field.
  if (name == "healthz") return {R::Healthz{}};
  if (name == "chat") {
    R::Chat c;
    c.user_id = text(m, "user_id");
    c.model = text(m, "model");
    c.prompt = text(m, "prompt");
    c.title = opt_text(m, "title");
    return {std::move(c)};
  }
  if (name == "messages") return {R::Messages{text(m, "session")}};
  if (name == "cancel") return {R::Cancel{text(m, "session")}};
  if (name == "orchestrate") {
    R::Orchestrate o;
    o.user_id = text(m, "user_id");
    o.goal = text(m, "goal");
    o.team = opt_text(m, "team");
    o.max_members = read::optional<uint64_t>(m, "max_members");
    return {std::move(o)};
  }
  read::unrecognized(name);
}

// Each numeric limit of create is read with read::optional, so an omitted one stays nullopt rather
// than 0; dynamic_pacing is a switch.
LoopCommand loop_command_from_matches(ArgMatches& matches) {
  using L = LoopCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "create") {
    L::Create c;
    c.session = text(m, "session");
    c.prompt = text(m, "prompt");
    c.interval_secs = read::optional<uint32_t>(m, "interval_secs");
    c.max_ticks = read::optional<uint32_t>(m, "max_ticks");
    c.ttl_secs = read::optional<uint32_t>(m, "ttl_secs");
    c.dynamic_pacing = flag(m, "dynamic_pacing");
    c.min_interval_secs = read::optional<uint32_t>(m, "min_interval_secs");
    c.max_interval_secs = read::optional<uint32_t>(m, "max_interval_secs");
    c.max_total_tokens = read::optional<uint64_t>(m, "max_total_tokens");
    return {std::move(c)};
  }
  if (name == "list") return {L::List{}};
  if (name == "show") return {L::Show{text(m, "id")}};
  if (name == "cancel") return {L::Cancel{text(m, "id")}};
  if (name == "resume") return {L::Resume{text(m, "id")}};
  read::unrecognized(name);
}

// run is the variant's single alternative, which is why run_eval_command can take it with std::get
// without checking.
EvalCommand eval_command_from_matches(ArgMatches& matches) {
  auto [name, m] = read::subcommand(matches);
  if (name == "run") {
    EvalCommand::Run r;
    r.suite = text(m, "suite");
    r.cases_dir = opt_text(m, "cases_dir");
    r.out = opt_text(m, "out");
    r.max_iterations = read::mandatory<uint32_t>(m, "max_iterations");
    return {std::move(r)};
  }
  read::unrecognized(name);
}

// export's kind and out are both optional; import requires a file.
MemoryCommand memory_command_from_matches(ArgMatches& matches) {
  auto [name, m] = read::subcommand(matches);
  if (name == "export") {
    MemoryCommand::Export e;
    e.kind = opt_text(m, "kind");
    e.out = opt_text(m, "out");
    return {std::move(e)};
  }
  if (name == "import") return {MemoryCommand::Import{text(m, "file")}};
  read::unrecognized(name);
}

// The workspace these subcommands act on is read by the top-level code entry before this call.
CodeCommand code_command_from_matches(ArgMatches& matches) {
  using C = CodeCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "status") return {C::Status{}};
  if (name == "write") {
    C::Write w;
    w.path = text(m, "path");
    w.content = text(m, "content");
    return {std::move(w)};
  }
  if (name == "commit") return {C::Commit{text(m, "message")}};
  if (name == "rollback") return {C::Rollback{text(m, "checkpoint")}};
  if (name == "push") {
    C::Push p;
    p.branch = text(m, "branch");
    p.remote = text(m, "remote");
    return {std::move(p)};
  }
  if (name == "open-pr") {
    C::OpenPr o;
    o.title = text(m, "title");
    o.body = text(m, "body");
    o.base = text(m, "base");
    return {std::move(o)};
  }
  read::unrecognized(name);
}

namespace {

// window_secs is mandatory on create but optional on update; max_usd is read as a double and
// max_count as a uint64_t, both optional.
HotlPolicyCommand hotl_policy_from_matches(ArgMatches& matches) {
  using P = HotlPolicyCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "create") {
    P::Create c;
    c.scope = text(m, "scope");
    c.window_secs = read::mandatory<uint64_t>(m, "window_secs");
    c.max_count = read::optional<uint64_t>(m, "max_count");
    c.max_usd = read::optional<double>(m, "max_usd");
    c.escalate_to = opt_text(m, "escalate_to");
    return {std::move(c)};
  }
  // list's scope is optional, so listing without --scope passes nullopt.
  if (name == "list") return {P::List{opt_text(m, "scope")}};
  if (name == "get") return {P::Get{text(m, "id")}};
  if (name == "update") {
    P::Update u;
    u.id = text(m, "id");
    u.max_count = read::optional<uint64_t>(m, "max_count");
    u.max_usd = read::optional<double>(m, "max_usd");
    u.escalate_to = opt_text(m, "escalate_to");
    u.window_secs = read::optional<uint64_t>(m, "window_secs");
    return {std::move(u)};
  }
  if (name == "delete") return {P::Delete{text(m, "id")}};
  read::unrecognized(name);
}

// Reads the proposals subcommand of skills: approve and reject both require decided_by, and reject
// also requires a reason.
SkillProposalsCommand skill_proposals_from_matches(ArgMatches& matches) {
  using P = SkillProposalsCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "list") return {P::List{opt_text(m, "status")}};
  if (name == "approve") {
    P::Approve a;
    a.id = text(m, "id");
    a.decided_by = text(m, "decided_by");
    return {std::move(a)};
  }
  if (name == "reject") {
    P::Reject r;
    r.id = text(m, "id");
    r.decided_by = text(m, "decided_by");
    r.reason = text(m, "reason");
    return {std::move(r)};
  }
  read::unrecognized(name);
}

}  // namespace

// policy descends one level further: m is the policy command's matches, from which
// hotl_policy_from_matches reads the next subcommand.
HotlCommand hotl_command_from_matches(ArgMatches& matches) {
  using H = HotlCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "policy") return {H::Policy{hotl_policy_from_matches(m)}};
  if (name == "check") {
    H::Check c;
    c.scope = text(m, "scope");
    c.amount = read::mandatory<double>(m, "amount");
    return {std::move(c)};
  }
  if (name == "pending") return {H::Pending{}};
  read::unrecognized(name);
}

// record needs agent_name, kind and a double value; list's limit is a mandatory uint32_t; list,
// summary and timeseries each require a range text.
OutcomesCommand outcomes_command_from_matches(ArgMatches& matches) {
  using O = OutcomesCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "record") {
    O::Record r;
    r.agent_name = text(m, "agent_name");
    r.kind = text(m, "kind");
    r.value = read::mandatory<double>(m, "value");
    r.session_id = opt_text(m, "session_id");
    r.unit = opt_text(m, "unit");
    r.description = opt_text(m, "description");
    return {std::move(r)};
  }
  if (name == "list") {
    O::List l;
    l.range = text(m, "range");
    l.kind = opt_text(m, "kind");
    l.limit = read::mandatory<uint32_t>(m, "limit");
    return {std::move(l)};
  }
  if (name == "summary") return {O::Summary{text(m, "range")}};
  if (name == "timeseries") {
    O::Timeseries t;
    t.range = text(m, "range");
    t.kind = opt_text(m, "kind");
    return {std::move(t)};
  }
  read::unrecognized(name);
}

// installed is a switch and install's config an optional text; proposals descends into
// skill_proposals_from_matches with its own matches.
SkillsCommand skills_command_from_matches(ArgMatches& matches) {
  using S = SkillsCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "list") {
    S::List l;
    l.category = opt_text(m, "category");
    l.installed = flag(m, "installed");
    return {std::move(l)};
  }
  if (name == "install") {
    S::Install i;
    i.pack = text(m, "pack");
    i.config = opt_text(m, "config");
    return {std::move(i)};
  }
  if (name == "install-from-file") return {S::InstallFromFile{text(m, "file")}};
  if (name == "uninstall") return {S::Uninstall{text(m, "id")}};
  if (name == "proposals") return {S::Proposals{skill_proposals_from_matches(m)}};
  read::unrecognized(name);
}

// Each watch subcommand reads a single required text field.
WatchCommand watch_command_from_matches(ArgMatches& matches) {
  using W = WatchCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "list") return {W::List{text(m, "session_id")}};
  if (name == "start") return {W::Start{text(m, "file")}};
  if (name == "stop") return {W::Stop{text(m, "id")}};
  if (name == "test") return {W::Test{text(m, "id")}};
  read::unrecognized(name);
}

// test needs the file plus data, ts_col and val_col, all required texts; run needs only the file.
AnomalyCommand anomaly_command_from_matches(ArgMatches& matches) {
  using A = AnomalyCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "run") return {A::Run{text(m, "file")}};
  if (name == "test") {
    A::Test t;
    t.file = text(m, "file");
    t.data = text(m, "data");
    t.ts_col = text(m, "ts_col");
    t.val_col = text(m, "val_col");
    return {std::move(t)};
  }
  read::unrecognized(name);
}

// Both subcommands read the same required dir.
PackCommand pack_command_from_matches(ArgMatches& matches) {
  auto [name, m] = read::subcommand(matches);
  if (name == "validate") return {PackCommand::Validate{text(m, "dir")}};
  if (name == "install") return {PackCommand::Install{text(m, "dir")}};
  read::unrecognized(name);
}

// create reads title and description before board and column, following the declaration order of
// TasksCommand::Create; dispatch's n is a mandatory uint64_t.
TasksCommand tasks_command_from_matches(ArgMatches& matches) {
  using T = TasksCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "list") {
    T::List l;
    l.board = text(m, "board");
    l.column = opt_text(m, "column");
    return {std::move(l)};
  }
  if (name == "create") {
    T::Create c;
    c.title = text(m, "title");
    c.description = opt_text(m, "description");
    c.board = text(m, "board");
    c.column = text(m, "column");
    return {std::move(c)};
  }
  if (name == "move") {
    T::Move mv;
    mv.task_id = text(m, "task_id");
    mv.to = text(m, "to");
    return {std::move(mv)};
  }
  if (name == "claim") {
    T::Claim c;
    c.task_id = text(m, "task_id");
    c.agent = opt_text(m, "agent");
    return {std::move(c)};
  }
  if (name == "complete") {
    T::Complete c;
    c.task_id = text(m, "task_id");
    c.outcome = opt_text(m, "outcome");
    return {std::move(c)};
  }
  if (name == "block") {
    T::Block b;
    b.task_id = text(m, "task_id");
    b.reason = text(m, "reason");
    return {std::move(b)};
  }
  if (name == "dispatch") {
    T::Dispatch d;
    d.board = text(m, "board");
    d.n = read::mandatory<uint64_t>(m, "n");
    return {std::move(d)};
  }
  if (name == "show") return {T::Show{text(m, "task_id")}};
  read::unrecognized(name);
}

// export and bundle read the same framework, from and to texts. export names its target output and
// adds format, while bundle names its target out.
AuditCommand audit_command_from_matches(ArgMatches& matches) {
  using A = AuditCommand;
  auto [name, m] = read::subcommand(matches);
  if (name == "export") {
    A::Export e;
    e.framework = text(m, "framework");
    e.from = text(m, "from");
    e.to = text(m, "to");
    e.output = text(m, "output");
    e.format = text(m, "format");
    return {std::move(e)};
  }
  if (name == "bundle") {
    A::Bundle b;
    b.framework = text(m, "framework");
    b.from = text(m, "from");
    b.to = text(m, "to");
    b.out = text(m, "out");
    return {std::move(b)};
  }
  read::unrecognized(name);
}

namespace toplevel {

namespace {

// The group's own fields are read first, then the group record (braced
// initialisers are evaluated in order).
struct Reader {
  // Matched against the top-level subcommand name by exact, case-sensitive string equality.
  std::string_view name;
  // Each entry's lambda captures nothing, so it converts to this plain function pointer.
  AnyCommand (*read)(ArgMatches&);
};

// The 22 names are distinct, so entry order only affects how soon read_command finds one. Each
// lambda wraps its reader's result in the matching AnyCommand alternative.
const Reader kReaders[] = {
    {"provider", [](ArgMatches& m) -> AnyCommand { return Provider{provider_command_from_matches(m)}; }},
    {"mcp", [](ArgMatches& m) -> AnyCommand { return Mcp{mcp_command_from_matches(m)}; }},
    {"schedule", [](ArgMatches& m) -> AnyCommand { return Schedule{schedule_command_from_matches(m)}; }},
    {"remote",
     [](ArgMatches& m) -> AnyCommand {
       // server is read from the remote command's own matches before remote_command_from_matches
       // moves on to the chosen subcommand.
       return Remote{text(m, "server"), remote_command_from_matches(m)};
     }},
    {"loop",
     [](ArgMatches& m) -> AnyCommand {
       return Loop{text(m, "server"), loop_command_from_matches(m)};
     }},
    {"eval", [](ArgMatches& m) -> AnyCommand { return Eval{eval_command_from_matches(m)}; }},
    {"completions",
     [](ArgMatches& m) -> AnyCommand {
       const Text name = text(m, "shell");
       // Case-sensitive; any name outside shell_names() gives nullopt, which the next line turns
       // into std::logic_error.
       auto shell = parse_shell(name);
       // The tree accepts only shell_names(); anything else is a defect.
       if (!shell) throw std::logic_error("`shell` holds a name the completion generator does not know: " + name);
       return Completions{*shell};
     }},
    {"manpages", [](ArgMatches& m) -> AnyCommand { return Manpages{text(m, "outdir")}; }},
    {"backup",
     [](ArgMatches& m) -> AnyCommand {
       // Fields are assigned one by one in declaration order; encrypt stays nullopt when not
       // given.
       Backup b;
       b.out = text(m, "out");
       b.database_url = text(m, "database_url");
       b.encrypt = opt_text(m, "encrypt");
       return b;
     }},
    {"restore",
     [](ArgMatches& m) -> AnyCommand {
       // force is a switch. identity and restore_db stay nullopt when not given, and restore_db
       // keeps an empty value distinct from an absent one.
       Restore r;
       r.input = text(m, "input");
       r.outdir = text(m, "outdir");
       r.force = flag(m, "force");
       r.identity = opt_text(m, "identity");
       r.restore_db = opt_text(m, "restore_db");
       return r;
     }},
    {"memory", [](ArgMatches& m) -> AnyCommand { return Memory{memory_command_from_matches(m)}; }},
    {"self-update", [](ArgMatches& m) -> AnyCommand { return SelfUpdate{flag(m, "check")}; }},
    {"stats",
     [](ArgMatches& m) -> AnyCommand {
       // by is read as a required text, since and until as optional texts, and json as a switch.
       Stats s;
       s.by = text(m, "by");
       s.since = opt_text(m, "since");
       s.until = opt_text(m, "until");
       s.json = flag(m, "json");
       return s;
     }},
    {"code",
     [](ArgMatches& m) -> AnyCommand {
       return Code{text(m, "workspace"), code_command_from_matches(m)};
     }},
    {"hotl",
     [](ArgMatches& m) -> AnyCommand {
       // Read left to right: api_base, then output, then the hotl subcommand, all from the hotl
       // command's matches. outcomes, skills, watch and anomaly follow the same shape.
       return Hotl{text(m, "api_base"), text(m, "output"), hotl_command_from_matches(m)};
     }},
    {"outcomes",
     [](ArgMatches& m) -> AnyCommand {
       return Outcomes{text(m, "api_base"), text(m, "output"), outcomes_command_from_matches(m)};
     }},
    {"skills",
     [](ArgMatches& m) -> AnyCommand {
       return Skills{text(m, "api_base"), text(m, "output"), skills_command_from_matches(m)};
     }},
    {"watch",
     [](ArgMatches& m) -> AnyCommand {
       return Watch{text(m, "api_base"), text(m, "output"), watch_command_from_matches(m)};
     }},
    {"anomaly",
     [](ArgMatches& m) -> AnyCommand {
       return Anomaly{text(m, "api_base"), text(m, "output"), anomaly_command_from_matches(m)};
     }},
    {"pack", [](ArgMatches& m) -> AnyCommand { return Pack{pack_command_from_matches(m)}; }},
    {"tasks",
     [](ArgMatches& m) -> AnyCommand {
       // tasks and audit read api_base but have no output field.
       return Tasks{text(m, "api_base"), tasks_command_from_matches(m)};
     }},
    {"audit",
     [](ArgMatches& m) -> AnyCommand {
       return Audit{text(m, "api_base"), audit_command_from_matches(m)};
     }},
};

}  // namespace

// Walks the table comparing names; the first exact match reads and returns its command. So
// "provider" gives a Provider, while "Provider" or any name outside the table gives nullopt and
// leaves matches unread.
std::optional<AnyCommand> read_command(std::string_view name, ArgMatches& matches) {
  for (const auto& r : kReaders) {
    if (r.name == name) return r.read(matches);
  }
  return std::nullopt;
}

}  // namespace toplevel

}  // namespace kestrune::cli
