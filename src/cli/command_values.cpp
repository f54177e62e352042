/*
 * Turns parsed argument matches into typed command values. parse_cli_command takes the root's
 * subcommand, looks its name up in a table of readers and falls back to toplevel::read_command.
 * cli_from_matches adds the global config option. Lookup failures throw CommandLineError, whose
 * diagnostic renders its kind and message as a record.
 */
#include "cli/command_values.h"

#include <functional>
#include <string_view>

namespace kestrune::cli {

types::Diag CommandLineError::diagnostic() const {
  // Any kind other than the two named here, UnrecognizedSubcommand included, is labelled
  // "InvalidSubcommand".
  const char* kind = kind_ == Kind::MissingSubcommand         ? "MissingSubcommand"
                     : kind_ == Kind::MissingRequiredArgument ? "MissingRequiredArgument"
                                                              : "InvalidSubcommand";
  return types::Diag::record("CommandLineError", {{"kind", types::Diag::raw(kind)},
                                                  {"message", types::Diag::text(display_)}});
}

namespace read {

std::pair<std::string, ArgMatches> subcommand(ArgMatches& m) {
  // The name and matches pair is moved out of m; when there is none, MissingSubcommand is thrown.
  if (auto sub = m.take_subcommand()) return std::move(*sub);
  throw CommandLineError(CommandLineError::Kind::MissingSubcommand,
                         "a subcommand is required but one was not provided");
}

// This always throws, so callers can end with it in place of a return.
void unrecognized(const std::string& name) {
  throw CommandLineError(CommandLineError::Kind::UnrecognizedSubcommand,
                         "the subcommand '" + name + "' wasn't recognized");
}

}  // namespace read

ServiceCommand service_command_from_matches(ArgMatches& matches) {
  auto [name, m] = read::subcommand(matches);
  if (name == "install") return {ServiceCommand::Install{read::mandatory<bool>(m, "print_only")}};
  if (name == "uninstall") return {ServiceCommand::Uninstall{}};
  if (name == "status") return {ServiceCommand::Status{}};
  // Any other name ends here, and the call throws, so control never runs off the end of the
  // function.
  read::unrecognized(name);
}

namespace {

using C = CliCommand;

// One reader per top-level subcommand, in the tree's declaration order.
struct Reader {
  // Must equal the subcommand name exactly as the parser matched it.
  std::string_view name;
  CliCommand (*read)(ArgMatches&);
};

// Each captureless lambda converts to the plain function pointer that the Reader field holds.
const Reader kReaders[] = {
    {"serve",
     [](ArgMatches& m) -> CliCommand {
       return {C::Serve{read::optional<std::string>(m, "host"), read::optional<uint16_t>(m, "port")}};
     }},
    {"smoke", [](ArgMatches&) -> CliCommand { return {C::Smoke{}}; }},
    {"demo-seed",
     [](ArgMatches& m) -> CliCommand { return {C::DemoSeed{read::mandatory<bool>(m, "reset")}}; }},
    {"acp", [](ArgMatches&) -> CliCommand { return {C::Acp{}}; }},
    {"cli",
     [](ArgMatches& m) -> CliCommand {
       C::Repl r;
       r.server = read::mandatory<std::string>(m, "server");
       r.user_id = read::mandatory<std::string>(m, "user_id");
       r.model = read::mandatory<std::string>(m, "model");
       return {std::move(r)};
     }},
    {"init",
     [](ArgMatches& m) -> CliCommand { return {C::Init{read::mandatory<bool>(m, "plaintext")}}; }},
    {"doctor", [](ArgMatches&) -> CliCommand { return {C::Doctor{}}; }},
    {"service",
     [](ArgMatches& m) -> CliCommand { return {C::Service{service_command_from_matches(m)}}; }},
    {"chat",
     [](ArgMatches& m) -> CliCommand {
       C::Chat c;
       c.prompt = read::mandatory<std::string>(m, "prompt");
       c.server = read::mandatory<std::string>(m, "server");
       c.user_id = read::mandatory<std::string>(m, "user_id");
       // Switches always have a value (false when absent), so they are read as mandatory; here
       // only the Ollama URL is optional.
       c.mock = read::mandatory<bool>(m, "mock");
       c.ollama_url = read::optional<std::string>(m, "ollama_url");
       c.model = read::mandatory<std::string>(m, "model");
       return {std::move(c)};
     }},
};

}  // namespace

CliCommand parse_cli_command(ArgMatches& root) {
  auto [name, m] = read::subcommand(root);
  for (const auto& r : kReaders) {
    // The first matching reader wins, so a name known both here and to toplevel is read from this
    // table.
    if (r.name == name) return r.read(m);
  }
  if (auto c = toplevel::read_command(name, m)) {
    // The visitor moves whichever alternative toplevel returned into a CliCommand.
    return std::visit([](auto& v) -> CliCommand { return {std::move(v)}; }, *c);
  }
  read::unrecognized(name);
}

Cli cli_from_matches(ArgMatches& root) {
  Cli cli;
  // take_one reads the config option from the root matches, before the subcommand is parsed.
  cli.config = root.take_one<std::string>("config");
  cli.subcommand = parse_cli_command(root);
  return cli;
}

}  // namespace kestrune::cli
