// Extraction of the typed command values from the real tree's matches.
#include <gtest/gtest.h>

#include <map>

#include "cli/command_values.h"
#include "cli/commands.h"

using namespace kestrune::cli;

namespace {

// Builds the real command tree on the first call and keeps it in a function-local static, so every
// test here parses against the same Command instead of rebuilding it.
const Command& tree() {
  static const Command t = build_cli_command();
  return t;
}

// Callers pass only the words after the program name, because "kestrune" is put in front here. The
// lookup given to the parser answers no value for any name it is asked. A parse that ends in a
// ParseExit records a test failure and returns a default-constructed Cli, so the calling test goes
// on with empty values.
Cli extract(std::vector<std::string> args) {
  args.insert(args.begin(), "kestrune");
  auto o = parse_command_line(tree(), args, [](const std::string&) { return std::optional<std::string>(); });
  if (auto* exit = std::get_if<ParseExit>(&o)) {
    ADD_FAILURE() << "usage error: " << exit->err;
    return {};
  }
  return cli_from_matches(std::get<ArgMatches>(o));
}

}  // namespace

TEST(CommandValues, ServeHoldsOnlyWhatWasGiven) {
  auto bare = extract({"serve"});
  // std::get throws std::bad_variant_access when the parsed subcommand is not Serve, which also
  // fails the test.
  auto& s = std::get<CliCommand::Serve>(bare.subcommand.value);
  EXPECT_FALSE(s.host.has_value());
  EXPECT_FALSE(s.port.has_value());
  EXPECT_FALSE(bare.config.has_value());

  // "8080" comes back as the number 8080. --config is accepted after the subcommand and still
  // lands in the root record's config.
  auto given = extract({"serve", "--host", "0.0.0.0", "--port", "8080", "--config", "c.yaml"});
  auto& g = std::get<CliCommand::Serve>(given.subcommand.value);
  EXPECT_EQ(g.host, "0.0.0.0");
  EXPECT_EQ(g.port, 8080);
  EXPECT_EQ(given.config, "c.yaml");
}

TEST(CommandValues, CliStartAndReplAreOneCommand) {
  // Each of the three names must give the Repl alternative. The server and user_id values checked
  // below come from defaults, since only --model is given.
  for (const char* name : {"cli", "start", "repl"}) {
    auto c = extract({name, "--model", "m1"});
    auto* r = std::get_if<CliCommand::Repl>(&c.subcommand.value);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_EQ(r->server, "http://localhost:7600");
    EXPECT_EQ(r->user_id, "usr_dev");
    EXPECT_EQ(r->model, "m1");
  }
}

TEST(CommandValues, ChatDefaults) {
  // Only --prompt is given, so every other field shows its default: false, absent or an empty
  // string.
  auto c = extract({"chat", "--prompt", "hi"});
  auto& chat = std::get<CliCommand::Chat>(c.subcommand.value);
  EXPECT_EQ(chat.prompt, "hi");
  EXPECT_FALSE(chat.mock);
  EXPECT_FALSE(chat.ollama_url.has_value());
  EXPECT_EQ(chat.server, "http://localhost:7600");
  EXPECT_EQ(chat.user_id, "usr_dev");
  EXPECT_EQ(chat.model, "");
}

TEST(CommandValues, SwitchesAndTheServiceGroup) {
  EXPECT_FALSE(std::get<CliCommand::DemoSeed>(extract({"demo-seed"}).subcommand.value).reset);
  EXPECT_TRUE(std::get<CliCommand::DemoSeed>(extract({"demo-seed", "--reset"}).subcommand.value).reset);
  EXPECT_FALSE(std::get<CliCommand::Init>(extract({"init"}).subcommand.value).plaintext);

  auto install = extract({"service", "install", "--print-only"});
  auto& svc = std::get<CliCommand::Service>(install.subcommand.value);
  // The service group nests a second variant, so the inner command is checked one level down.
  ASSERT_TRUE(std::holds_alternative<ServiceCommand::Install>(svc.subcommand.value));
  EXPECT_TRUE(std::get<ServiceCommand::Install>(svc.subcommand.value).print_only);
  auto status = extract({"service", "status"});
  EXPECT_TRUE(std::holds_alternative<ServiceCommand::Status>(
      std::get<CliCommand::Service>(status.subcommand.value).subcommand.value));
}

// When the tree lets through what a record cannot take, extraction ends
// with a command-line error instead of a crash.
TEST(CommandValues, DisagreementBetweenTreeAndRecordsIsACommandLineError) {
  // root is a hand-built tree; args include the program name; kind and message are what
  // parse_cli_command must throw.
  struct Case {
    Command root;
    std::vector<std::string> args;
    CommandLineError::Kind kind;
    std::string message;
  };
  Command loose_root("kestrune");
  // Because neither command requires a subcommand, the parser accepts a bare root and a bare
  // "service". parse_cli_command has to reject both itself.
  loose_root.subcommand(Command("serve")).subcommand(Command("service"));  // nothing required
  Command renamed_root("kestrune");
  // The parser accepts "serv", but no record has that name.
  renamed_root.subcommand(Command("serv"));
  Command chat_root("kestrune");
  chat_root.subcommand(Command("chat"));  // no --prompt declared

  std::vector<Case> cases;
  cases.push_back({loose_root, {"kestrune"}, CommandLineError::Kind::MissingSubcommand,
                   "a subcommand is required but one was not provided"});
  cases.push_back({loose_root, {"kestrune", "service"}, CommandLineError::Kind::MissingSubcommand,
                   "a subcommand is required but one was not provided"});
  cases.push_back({renamed_root, {"kestrune", "serv"}, CommandLineError::Kind::UnrecognizedSubcommand,
                   "the subcommand 'serv' wasn't recognized"});
  for (auto& c : cases) {
    auto o = parse_command_line(c.root, c.args);
    // Asserting a successful parse makes sure that any error seen below comes from
    // parse_cli_command and not from the parser.
    ASSERT_TRUE(std::holds_alternative<ArgMatches>(o));
    try {
      parse_cli_command(std::get<ArgMatches>(o));
      ADD_FAILURE() << "expected an error for " << c.message;
    } catch (const CommandLineError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // An undeclared id is a defect of the program, reported as such.
  auto o = parse_command_line(chat_root, {"kestrune", "chat"});
  // Asking for an id the tree never declared throws std::logic_error rather than CommandLineError.
  EXPECT_THROW(parse_cli_command(std::get<ArgMatches>(o)), std::logic_error);
}

TEST(CommandValues, MissingMandatoryValueNamesTheId) {
  Command root("kestrune");
  Command chat("chat");
  chat.arg(Arg::option("prompt"));  // not required here, so the record notices
  root.subcommand(std::move(chat));
  // The parse succeeds without --prompt, so the missing value is found only when the Chat record
  // is filled.
  auto o = parse_command_line(root, {"kestrune", "chat"});
  try {
    parse_cli_command(std::get<ArgMatches>(o));
    FAIL();
  } catch (const CommandLineError& e) {
    EXPECT_EQ(e.kind(), CommandLineError::Kind::MissingRequiredArgument);
    EXPECT_STREQ(e.what(), "the following required argument was not provided: prompt");
  }
}
