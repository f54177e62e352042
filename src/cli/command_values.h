// The typed command line: what the parser's matches become before logging
// is installed or settings are loaded. Every later step works on these
// values and never looks at the matches again.
//
// Fields are named after the argument ids of the tree (commands.h) and read
// in declaration order. Presence: a required, defaulted or switch argument
// gives a plain field; an optional one a std::optional; a list a vector.
// Records own all their fields and are moved, never shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/group_values.h"
#include "cli/parser.h"
#include "types/error.h"

namespace kestrune::cli {

struct ServiceCommand {
  struct Install {
    bool print_only = false;
  };
  struct Uninstall {};
  struct Status {};
  std::variant<Install, Uninstall, Status> value;
};

// One variant per top-level subcommand, in the tree's declaration order.
struct CliCommand {
  struct Serve {
    std::optional<std::string> host;
    std::optional<uint16_t> port;
  };
  struct Smoke {};
  struct DemoSeed {
    bool reset = false;
  };
  struct Acp {};
  // `cli`, also spelled `start` and `repl`.
  struct Repl {
    std::string server;
    std::string user_id;
    std::string model;
  };
  struct Init {
    bool plaintext = false;
  };
  struct Doctor {};
  struct Service {
    ServiceCommand subcommand;
  };
  struct Chat {
    std::string prompt;
    std::string server;
    std::string user_id;
    bool mock = false;
    std::optional<std::string> ollama_url;
    std::string model;
  };
  // From `provider` to `audit` (group_values.h).
  using Provider = toplevel::Provider;
  using Mcp = toplevel::Mcp;
  using Schedule = toplevel::Schedule;
  using Remote = toplevel::Remote;
  using Loop = toplevel::Loop;
  using Eval = toplevel::Eval;
  using Completions = toplevel::Completions;
  using Manpages = toplevel::Manpages;
  using Backup = toplevel::Backup;
  using Restore = toplevel::Restore;
  using Memory = toplevel::Memory;
  using SelfUpdate = toplevel::SelfUpdate;
  using Stats = toplevel::Stats;
  using Code = toplevel::Code;
  using Hotl = toplevel::Hotl;
  using Outcomes = toplevel::Outcomes;
  using Skills = toplevel::Skills;
  using Watch = toplevel::Watch;
  using Anomaly = toplevel::Anomaly;
  using Pack = toplevel::Pack;
  using Tasks = toplevel::Tasks;
  using Audit = toplevel::Audit;

  std::variant<Serve, Smoke, DemoSeed, Acp, Repl, Init, Doctor, Service, Chat, Provider, Mcp, Schedule,
               Remote, Loop, Eval, Completions, Manpages, Backup, Restore, Memory, SelfUpdate, Stats,
               Code, Hotl, Outcomes, Skills, Watch, Anomaly, Pack, Tasks, Audit>
      value;
};

// The whole command line.
struct Cli {
  std::optional<std::string> config;  // the global --config
  CliCommand subcommand;
};

// A command line that the tree let through but the records cannot take:
// reported like a usage error (status 2).
class CommandLineError : public types::Error {
 public:
  enum class Kind { MissingSubcommand, MissingRequiredArgument, UnrecognizedSubcommand };
  CommandLineError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const { return kind_; }
  types::Diag diagnostic() const override;

 private:
  Kind kind_;
};

// Reads the chosen subcommand out of the root's matches (after the entry has
// taken `config`). Throws CommandLineError.
CliCommand parse_cli_command(ArgMatches& root);

// Takes `config` and the subcommand out of the root's matches.
Cli cli_from_matches(ArgMatches& root);

ServiceCommand service_command_from_matches(ArgMatches& matches);

// The typed reads used by every reader: one per presence.
namespace read {

// A required, defaulted or switch field: a value must be there.
template <typename T>
T mandatory(ArgMatches& m, std::string_view id) {
  if (auto v = m.take_one<T>(id)) return std::move(*v);
  throw CommandLineError(CommandLineError::Kind::MissingRequiredArgument,
                         "the following required argument was not provided: " + std::string(id));
}

template <typename T>
std::optional<T> optional(ArgMatches& m, std::string_view id) {
  return m.take_one<T>(id);
}

template <typename T>
std::vector<T> list(ArgMatches& m, std::string_view id) {
  return m.take_all<T>(id);
}

// The nested subcommand of a group; throws when there is none.
std::pair<std::string, ArgMatches> subcommand(ArgMatches& m);

[[noreturn]] void unrecognized(const std::string& name);

}  // namespace read

}  // namespace kestrune::cli
