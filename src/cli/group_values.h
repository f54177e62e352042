// Typed values of the command groups: one record per group, one variant per
// subcommand, fields named after the argument ids of the tree and declared
// in the order they are read. The records of the top-level subcommands that
// are defined outside commands_server.cpp live here too (namespace
// `toplevel`); CliCommand (command_values.h) names them as its variants.
//
// Presence follows command_values.h: a required, defaulted or switch
// argument gives a plain field, an optional one a std::optional, a list a
// vector. "size" arguments (machine-word counts) are uint64_t.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/parser.h"

namespace kestrune::cli {

// The shells `completions` writes scripts for, in the order its argument
// lists them.
enum class Shell { Bash, Zsh, Fish, Pwsh, Elvish };

// "bash", "zsh", "fish", "pwsh", "elvish": the accepted names, in order.
const std::vector<std::string>& shell_names();
std::string_view shell_name(Shell shell);
// Exact (case-sensitive) match of one of shell_names().
std::optional<Shell> parse_shell(std::string_view name);

struct ProviderCommand {
  struct Register {
    std::string name;
    std::string kind;
    std::string endpoint;
    std::vector<std::string> models;
    std::vector<std::string> default_for;
    int32_t fallback_order = 0;
    std::optional<std::string> api_key_env;
    bool api_key_stdin = false;
  };
  // Only the fields given change; `models` and `default_for` are kept whole
  // (commas included) for the command to split.
  struct Update {
    std::string id;
    std::optional<std::string> endpoint;
    std::optional<std::string> models;
    std::optional<std::string> default_for;
    std::optional<int32_t> fallback_order;
    std::optional<std::string> api_key_env;
    bool api_key_stdin = false;
  };
  struct List {};
  struct Remove {
    std::string id;
  };
  std::variant<Register, Update, List, Remove> value;
};

struct McpCommand {
  struct Register {
    std::string name;
    std::string version;
    std::string transport;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<std::string> env_keys;
    std::optional<std::string> endpoint;
    std::optional<std::string> auth;
    std::optional<std::string> auth_url;
    std::optional<std::string> token_url;
    std::optional<std::string> client_id;
    std::vector<std::string> scopes;
  };
  struct List {};
  struct Remove {
    std::string id;
  };
  std::variant<Register, List, Remove> value;
};

struct ScheduleCommand {
  struct Create {
    std::string name;
    std::string cron;
    std::string prompt;
    std::optional<std::string> description;
    std::vector<std::string> sinks;  // one per --sink, commas kept
  };
  struct List {
    uint64_t limit = 0;
  };
  struct Show {
    std::string id;
  };
  struct Pause {
    std::string id;
  };
  struct Resume {
    std::string id;
  };
  struct Delete {
    std::string id;
    bool yes = false;
  };
  struct RunNow {
    std::string id;
    std::string server;
  };
  std::variant<Create, List, Show, Pause, Resume, Delete, RunNow> value;
};

struct RemoteCommand {
  struct Healthz {};
  struct Chat {
    std::string user_id;
    std::string model;
    std::string prompt;
    std::optional<std::string> title;
  };
  struct Messages {
    std::string session;
  };
  struct Cancel {
    std::string session;
  };
  struct Orchestrate {
    std::string user_id;
    std::string goal;
    std::optional<std::string> team;
    std::optional<uint64_t> max_members;
  };
  std::variant<Healthz, Chat, Messages, Cancel, Orchestrate> value;
};

struct LoopCommand {
  // Every numeric field left out stays absent: the server applies its own
  // defaults.
  struct Create {
    std::string session;
    std::string prompt;
    std::optional<uint32_t> interval_secs;
    std::optional<uint32_t> max_ticks;
    std::optional<uint32_t> ttl_secs;
    bool dynamic_pacing = false;
    std::optional<uint32_t> min_interval_secs;
    std::optional<uint32_t> max_interval_secs;
    std::optional<uint64_t> max_total_tokens;
  };
  struct List {};
  struct Show {
    std::string id;
  };
  struct Cancel {
    std::string id;
  };
  struct Resume {
    std::string id;
  };
  std::variant<Create, List, Show, Cancel, Resume> value;
};

struct EvalCommand {
  struct Run {
    std::string suite;
    std::optional<std::string> cases_dir;
    std::optional<std::string> out;
    uint32_t max_iterations = 0;  // 0: the agent loop's own default
  };
  std::variant<Run> value;
};

struct MemoryCommand {
  struct Export {
    std::optional<std::string> kind;
    std::optional<std::string> out;
  };
  struct Import {
    std::string file;
  };
  std::variant<Export, Import> value;
};

struct CodeCommand {
  struct Status {};
  struct Write {
    std::string path;
    std::string content;
  };
  struct Commit {
    std::string message;
  };
  struct Rollback {
    std::string checkpoint;
  };
  struct Push {
    std::string branch;
    std::string remote;
  };
  struct OpenPr {
    std::string title;
    std::string body;
    std::string base;
  };
  std::variant<Status, Write, Commit, Rollback, Push, OpenPr> value;
};

struct HotlPolicyCommand {
  struct Create {
    std::string scope;
    uint64_t window_secs = 0;
    std::optional<uint64_t> max_count;
    std::optional<double> max_usd;
    std::optional<std::string> escalate_to;
  };
  struct List {
    std::optional<std::string> scope;
  };
  struct Get {
    std::string id;
  };
  // `window_secs` is declared (and read) last here.
  struct Update {
    std::string id;
    std::optional<uint64_t> max_count;
    std::optional<double> max_usd;
    std::optional<std::string> escalate_to;
    std::optional<uint64_t> window_secs;
  };
  struct Delete {
    std::string id;
  };
  std::variant<Create, List, Get, Update, Delete> value;
};

struct HotlCommand {
  struct Policy {
    HotlPolicyCommand subcommand;
  };
  struct Check {
    std::string scope;
    double amount = 0;
  };
  struct Pending {};
  std::variant<Policy, Check, Pending> value;
};

struct OutcomesCommand {
  struct Record {
    std::string agent_name;
    std::string kind;
    double value = 0;
    std::optional<std::string> session_id;
    std::optional<std::string> unit;
    std::optional<std::string> description;
  };
  struct List {
    std::string range;
    std::optional<std::string> kind;
    uint32_t limit = 0;
  };
  struct Summary {
    std::string range;
  };
  struct Timeseries {
    std::string range;
    std::optional<std::string> kind;
  };
  std::variant<Record, List, Summary, Timeseries> value;
};

struct SkillProposalsCommand {
  struct List {
    std::optional<std::string> status;
  };
  struct Approve {
    std::string id;
    std::string decided_by;
  };
  struct Reject {
    std::string id;
    std::string decided_by;
    std::string reason;
  };
  std::variant<List, Approve, Reject> value;
};

struct SkillsCommand {
  struct List {
    std::optional<std::string> category;
    bool installed = false;
  };
  // `config` is this command's inline JSON overrides, not the global
  // --config path.
  struct Install {
    std::string pack;
    std::optional<std::string> config;
  };
  struct InstallFromFile {
    std::string file;
  };
  struct Uninstall {
    std::string id;
  };
  struct Proposals {
    SkillProposalsCommand subcommand;
  };
  std::variant<List, Install, InstallFromFile, Uninstall, Proposals> value;
};

struct WatchCommand {
  struct List {
    std::string session_id;  // the session whose watchers are listed; may be empty
  };
  struct Start {
    std::string file;
  };
  struct Stop {
    std::string id;
  };
  struct Test {
    std::string id;
  };
  std::variant<List, Start, Stop, Test> value;
};

struct AnomalyCommand {
  struct Run {
    std::string file;
  };
  struct Test {
    std::string file;
    std::string data;
    std::string ts_col;
    std::string val_col;
  };
  std::variant<Run, Test> value;
};

struct PackCommand {
  struct Validate {
    std::string dir;
  };
  struct Install {
    std::string dir;
  };
  std::variant<Validate, Install> value;
};

struct TasksCommand {
  struct List {
    std::string board;
    std::optional<std::string> column;
  };
  struct Create {
    std::string title;
    std::optional<std::string> description;
    std::string board;
    std::string column;
  };
  struct Move {
    std::string task_id;
    std::string to;
  };
  struct Claim {
    std::string task_id;
    std::optional<std::string> agent;
  };
  struct Complete {
    std::string task_id;
    std::optional<std::string> outcome;
  };
  struct Block {
    std::string task_id;
    std::string reason;
  };
  struct Dispatch {
    std::string board;
    uint64_t n = 0;
  };
  struct Show {
    std::string task_id;
  };
  std::variant<List, Create, Move, Claim, Complete, Block, Dispatch, Show> value;
};

struct AuditCommand {
  // `output` is the path the rendered bundle is written to.
  struct Export {
    std::string framework;
    std::string from;
    std::string to;
    std::string output;
    std::string format;
  };
  struct Bundle {
    std::string framework;
    std::string from;
    std::string to;
    std::string out;
  };
  std::variant<Export, Bundle> value;
};

// Readers: each takes the matches of its group's command (the group's own
// fields already taken) and reads the chosen subcommand. Throw
// CommandLineError (command_values.h).
ProviderCommand provider_command_from_matches(ArgMatches& matches);
McpCommand mcp_command_from_matches(ArgMatches& matches);
ScheduleCommand schedule_command_from_matches(ArgMatches& matches);
RemoteCommand remote_command_from_matches(ArgMatches& matches);
LoopCommand loop_command_from_matches(ArgMatches& matches);
EvalCommand eval_command_from_matches(ArgMatches& matches);
MemoryCommand memory_command_from_matches(ArgMatches& matches);
CodeCommand code_command_from_matches(ArgMatches& matches);
HotlCommand hotl_command_from_matches(ArgMatches& matches);
OutcomesCommand outcomes_command_from_matches(ArgMatches& matches);
SkillsCommand skills_command_from_matches(ArgMatches& matches);
WatchCommand watch_command_from_matches(ArgMatches& matches);
AnomalyCommand anomaly_command_from_matches(ArgMatches& matches);
PackCommand pack_command_from_matches(ArgMatches& matches);
TasksCommand tasks_command_from_matches(ArgMatches& matches);
AuditCommand audit_command_from_matches(ArgMatches& matches);

// The top-level subcommands from `provider` to `audit`: their own fields,
// then the group record in `subcommand`.
namespace toplevel {

struct Provider {
  ProviderCommand subcommand;
};
struct Mcp {
  McpCommand subcommand;
};
struct Schedule {
  ScheduleCommand subcommand;
};
struct Remote {
  std::string server;
  RemoteCommand subcommand;
};
struct Loop {
  std::string server;
  LoopCommand subcommand;
};
struct Eval {
  EvalCommand subcommand;
};
struct Completions {
  Shell shell = Shell::Bash;
};
struct Manpages {
  std::string outdir;
};
struct Backup {
  std::string out;
  std::string database_url;  // may be empty: the default store
  std::optional<std::string> encrypt;
};
struct Restore {
  std::string input;
  std::string outdir;
  bool force = false;
  std::optional<std::string> identity;
  // Absent: leave the live store alone; empty: the default store.
  std::optional<std::string> restore_db;
};
struct Memory {
  MemoryCommand subcommand;
};
struct SelfUpdate {
  bool check = false;
};
struct Stats {
  std::string by;
  std::optional<std::string> since;
  std::optional<std::string> until;
  bool json = false;
};
struct Code {
  std::string workspace;
  CodeCommand subcommand;
};
struct Hotl {
  std::string api_base;
  std::string output;
  HotlCommand subcommand;
};
struct Outcomes {
  std::string api_base;
  std::string output;
  OutcomesCommand subcommand;
};
struct Skills {
  std::string api_base;
  std::string output;
  SkillsCommand subcommand;
};
struct Watch {
  std::string api_base;
  std::string output;
  WatchCommand subcommand;
};
struct Anomaly {
  std::string api_base;
  std::string output;
  AnomalyCommand subcommand;
};
struct Pack {
  PackCommand subcommand;
};
struct Tasks {
  std::string api_base;
  TasksCommand subcommand;
};
struct Audit {
  std::string api_base;
  AuditCommand subcommand;
};

using AnyCommand = std::variant<Provider, Mcp, Schedule, Remote, Loop, Eval, Completions, Manpages, Backup,
                             Restore, Memory, SelfUpdate, Stats, Code, Hotl, Outcomes, Skills, Watch,
                             Anomaly, Pack, Tasks, Audit>;

// Reads the top-level subcommand `name` from its matches when it is one of
// the above; nullopt for any other name.
std::optional<AnyCommand> read_command(std::string_view name, ArgMatches& matches);

}  // namespace toplevel

}  // namespace kestrune::cli
