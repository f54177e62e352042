// The parser against a small fixture tree that exercises every convention,
// and against the real tree for the behaviours users rely on.
#include <gtest/gtest.h>

#include <map>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/parser.h"

using namespace kestrune::cli;

namespace {

// A tree with one of everything: value, list and switch options, a
// conflict, an optional-value option, env bindings, positionals, a group
// with its own options and a group with a global option.
Command fixture_tree() {
  // The leaf declares one option of each numeric type (I32, Usize, F64, U16, U32, U64), so the
  // range messages in UsageErrors can be checked one past each bound, e.g. 4294967296 for U32.
  Command leaf("register");
  leaf.about("Register one");
  leaf.arg(Arg::option("name").required());
  // Splits at commas, so "--models a,b --models=c" reads back as a, b, c in the order written.
  leaf.arg(Arg::list("models").delimiter(','));
  // No delimiter, so "x,y" stays a single item.
  leaf.arg(Arg::list("sink").long_flag("--sink"));
  // An empty-text default on a list reads back as one empty item, not as an empty list.
  leaf.arg(Arg::list("tags").delimiter(',').default_value(""));
  // NumbersAcceptSignsAndFullRanges and the precedence test read this default back as the integer
  // 100 through take_one<int32_t>.
  leaf.arg(Arg::option("fallback_order").type(ValueType::I32).default_value(rendered_default<100>()));
  // The conflict is declared on both options, and the option also binds FX_KEY_ENV. The conflicts
  // test shows that a value taken from that variable does not trigger the conflict.
  leaf.arg(Arg::option("api_key_env").conflicts_with("api_key_stdin").env("FX_KEY_ENV"));
  leaf.arg(Arg::flag("api_key_stdin").conflicts_with("api_key_env"));
  // A bare "--restore-db" yields the empty text. Leaving it out yields no value at all.
  leaf.arg(Arg::option("restore_db").optional_value(""));
  leaf.arg(Arg::flag("force"));
  // Has both an environment binding and a default, so it is the option used to show that the
  // command line wins over FX_LIMIT, which wins over 50.
  leaf.arg(Arg::option("limit").type(ValueType::Usize).env("FX_LIMIT").default_value("50"));
  leaf.arg(Arg::option("amount").type(ValueType::F64));
  leaf.arg(Arg::option("port").type(ValueType::U16));
  leaf.arg(Arg::option("ticks").type(ValueType::U32));
  leaf.arg(Arg::option("big").type(ValueType::U64));

  // A required positional plus a plain option, used for the "--" and hyphen-value cases.
  Command show("show");
  show.about("Show one");
  show.arg(Arg::positional("task_id").required());
  show.arg(Arg::option("to"));

  Command group("group");
  // The long about appears only under "--help". "-h" and the missing-subcommand listing show only
  // the short about.
  group.about("A group").long_about("A group.\n\nWith more words.");
  group.arg(Arg::option("output").default_value("table"));
  // Global on the group: it may be written anywhere below "group", but its value is stored in the
  // group's matches.
  group.arg(Arg::option("api_base").global().default_value("http://localhost:7600"));
  // With a subcommand required, "fx group" alone exits 2 and prints the help to stderr.
  group.subcommand(std::move(leaf)).subcommand(std::move(show)).subcommand_required();

  Command shells("completions");
  // Hidden commands are left out of the root help listing but still parse normally.
  shells.about("Completions").hidden();
  shells.arg(Arg::positional("shell").required().choices({"bash", "zsh", "fish", "pwsh", "elvish"}));
  Command pages("manpages");
  pages.about("Pages").hidden();
  pages.arg(Arg::positional("outdir").default_value("man"));

  Command run("run");
  // Both aliases select "run". Only the one marked true is shown in help as "[aliases: go]".
  run.about("Run").alias("go", true).alias("exec", false);
  run.arg(Arg::option("port").type(ValueType::U16));

  Command root("fx");
  // A root global. Writing it once above "run" and once below still counts as two uses.
  root.arg(Arg::option("config").global());
  // The version is declared only on the root, so "run --version" and "run -V" are unexpected
  // arguments.
  root.subcommand(std::move(run))
      .subcommand(std::move(group))
      .subcommand(std::move(shells))
      .subcommand(std::move(pages))
      .subcommand_required()
      .version("9.9.9")
      .about("Fixture");
  return root;
}

// Serves a fixed map of variables to the parser instead of the process environment.
struct Env {
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    // The lambda keeps a pointer to this Env, so it is only usable while the Env is alive. Every
    // caller here builds and uses it within one full expression.
    return [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

std::vector<std::string> words(std::initializer_list<const char*> rest) {
  // Puts a full path in the argv[0] slot, so the remaining words are the arguments proper.
  std::vector<std::string> v{"/usr/bin/fx"};
  for (const char* w : rest) v.emplace_back(w);
  return v;
}

// The default Env{} is a temporary that lasts until parse_command_line returns.
ParseOutcome parse(const Command& root, std::initializer_list<const char*> rest, const Env& env = {}) {
  return parse_command_line(root, words(rest), env.lookup());
}

// The matches of the deepest command on the path.
ArgMatches leaf_of(ParseOutcome& o) {
  // On an early exit this records a non-fatal failure and returns empty matches, so the test goes
  // on and its later checks fail as well.
  if (auto* exit = std::get_if<ParseExit>(&o)) {
    ADD_FAILURE() << "parse ended with status " << exit->status << ": " << exit->err << exit->out;
    return {};
  }
  ArgMatches m = std::move(std::get<ArgMatches>(o));
  while (auto sub = m.take_subcommand()) m = std::move(sub->second);
  return m;
}

const Command& fixture() {
  // Built once on first use and shared by every fixture test. The parser only reads it through a
  // const reference.
  static const Command tree = fixture_tree();
  return tree;
}

}  // namespace

// Each case must end the parse with status 2, nothing on stdout, and stderr that starts with
// "error: ", contains the case's text and also shows the usage line. Some pairs differ only in
// spelling: "--port -1" is reported as a missing value because a word starting with a hyphen is
// not taken as the value, while "--port=-1" hands "-1" to the U16 check. "--output" belongs to the
// group and is not global, so it is refused below it.
TEST(Parser, UsageErrors) {
  struct Case {
    std::vector<const char*> args;
    std::string needle;  // in the error text
  };
  const std::vector<Case> cases = {
      {{"ru"}, "unrecognized subcommand 'ru'"},                  // no prefix matching
      {{"run", "--por", "1"}, "unexpected argument '--por' found"},
      {{"run", "--port", "65536"}, "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"run", "--port", "-1"}, "a value is required for '--port <PORT>'"},
      {{"run", "--port=-1"}, "invalid value '-1' for '--port <PORT>'"},
      {{"run", "--port", "8x"}, "invalid value '8x' for '--port <PORT>'"},
      {{"run", "--port", "80", "--port", "81"}, "'--port <PORT>' cannot be used multiple times"},
      {{"run", "--port"}, "a value is required for '--port <PORT>' but none was supplied"},
      {{"run", "--version"}, "unexpected argument '--version' found"},
      {{"run", "-V"}, "unexpected argument '-V' found"},
      {{"group", "register"}, "the following required arguments were not provided:\n  --name <NAME>"},
      {{"group", "register", "--name", "n", "--force", "--force"}, "'--force' cannot be used multiple times"},
      {{"group", "register", "--name", "n", "--force=yes"}, "unexpected value 'yes' for '--force'"},
      {{"group", "register", "--name", "n", "--api-key-env", "K", "--api-key-stdin"}, "cannot be used with"},
      {{"group", "register", "--name", "n", "--output", "json"}, "unexpected argument '--output' found"},
      {{"group", "register", "--name", "n", "--ticks", "4294967296"}, "4294967296 is not in 0..=4294967295"},
      {{"group", "register", "--name", "n", "--big", "18446744073709551616"}, "is not in 0..=18446744073709551615"},
      {{"group", "register", "--name", "n", "--fallback-order=-2147483649"}, "is not in -2147483648..=2147483647"},
      {{"group", "register", "--name", "n", "--amount", "1.5x"}, "invalid value '1.5x' for '--amount <AMOUNT>'"},
      {{"group", "--output", "json"}, "'fx group' requires a subcommand but one was not provided"},
      {{"group", "show"}, "required arguments were not provided:\n  <TASK_ID>"},
      {{"group", "show", "t1", "t2"}, "unexpected argument 't2' found"},
      {{"completions", "tcsh"}, "invalid value 'tcsh' for '<SHELL>'"},
      {{"--config"}, "a value is required for '--config <CONFIG>'"},
      {{"--config", "a", "run", "--config", "b"}, "'--config <CONFIG>' cannot be used multiple times"},
      {{"help", "nope"}, "unrecognized subcommand 'nope'"},
  };
  for (const auto& c : cases) {
    // Here argv[0] is the bare name. The HelpAndVersion cases use a full path instead.
    std::vector<std::string> argv{"fx"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto o = parse_command_line(fixture(), argv, Env{}.lookup());
    auto* exit = std::get_if<ParseExit>(&o);
    // Streams the last argument so a case that parsed successfully can be told apart from the
    // others.
    ASSERT_NE(exit, nullptr) << argv.back();
    EXPECT_EQ(exit->status, 2) << exit->err;
    EXPECT_TRUE(exit->out.empty());
    // rfind with start position 0 checks whether the text starts with "error: ".
    EXPECT_EQ(exit->err.rfind("error: ", 0), 0u) << exit->err;
    EXPECT_NE(exit->err.find(c.needle), std::string::npos) << "got: " << exit->err;
    EXPECT_NE(exit->err.find("Usage: fx"), std::string::npos) << exit->err;
  }
}

// Shows that a leading '+' is accepted for signed, unsigned and U16 values, that the exact U64
// maximum is accepted, and that a negative value starting with '-' must be attached with '='.
TEST(Parser, NumbersAcceptSignsAndFullRanges) {
  auto o = parse(fixture(), {"group", "register", "--name", "n", "--fallback-order=-5", "--limit", "+7",
                             "--big", "18446744073709551615", "--amount=-2.5e1"});
  auto m = leaf_of(o);
  EXPECT_EQ(m.take_one<int32_t>("fallback_order"), -5);
  // The Usize option is read back as uint64_t.
  EXPECT_EQ(m.take_one<uint64_t>("limit"), 7u);
  EXPECT_EQ(m.take_one<uint64_t>("big"), 18446744073709551615ull);
  EXPECT_EQ(m.take_one<double>("amount"), -25.0);

  auto p = parse(fixture(), {"run", "--port", "+80"});
  EXPECT_EQ(leaf_of(p).take_one<uint16_t>("port"), 80);
  auto q = parse(fixture(), {"run", "--port=65535"});
  EXPECT_EQ(leaf_of(q).take_one<uint16_t>("port"), 65535);
}

TEST(Parser, ValueComesFromCommandLineThenEnvironmentThenDefault) {
  Env env{{{"FX_LIMIT", "9"}, {"FX_KEY_ENV", "FROM_ENV"}}};
  auto from_env = parse(fixture(), {"group", "register", "--name", "n"}, env);
  auto m = leaf_of(from_env);
  EXPECT_EQ(m.take_one<uint64_t>("limit"), 9u);
  EXPECT_EQ(m.source("api_key_env"), ValueSource::Environment);
  EXPECT_EQ(m.take_one<std::string>("api_key_env"), "FROM_ENV");
  // This option has no environment binding, so the default applies even though variables are
  // supplied.
  EXPECT_EQ(m.take_one<int32_t>("fallback_order"), 100);  // the rendered numeric default

  auto from_line = parse(fixture(), {"group", "register", "--name", "n", "--limit", "3"}, env);
  auto l = leaf_of(from_line);
  EXPECT_EQ(l.source("limit"), ValueSource::CommandLine);
  EXPECT_EQ(l.take_one<uint64_t>("limit"), 3u);

  auto from_default = parse(fixture(), {"group", "register", "--name", "n"});
  auto d = leaf_of(from_default);
  EXPECT_EQ(d.source("limit"), ValueSource::Default);
  EXPECT_EQ(d.take_one<uint64_t>("limit"), 50u);
  // No default and no variable in this run, so the read is empty rather than the empty text.
  EXPECT_FALSE(d.take_one<std::string>("api_key_env").has_value());

  // An environment value is checked like a typed one.
  Env bad{{{"FX_LIMIT", "lots"}}};
  auto o = parse(fixture(), {"group", "register", "--name", "n"}, bad);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(o));
  EXPECT_NE(std::get<ParseExit>(o).err.find("invalid value 'lots' for '--limit <LIMIT>'"), std::string::npos);
}

// The conflict counts only options written on the command line: the value from FX_KEY_ENV and the
// switch are both kept and both readable.
TEST(Parser, ConflictsIgnoreEnvironmentAndDefaultValues) {
  Env env{{{"FX_KEY_ENV", "FROM_ENV"}}};
  auto o = parse(fixture(), {"group", "register", "--name", "n", "--api-key-stdin"}, env);
  auto m = leaf_of(o);
  EXPECT_EQ(m.take_one<bool>("api_key_stdin"), true);
  EXPECT_EQ(m.take_one<std::string>("api_key_env"), "FROM_ENV");
}

TEST(Parser, ListsKeepOrderAndSplitAtTheirDelimiter) {
  auto o = parse(fixture(), {"group", "register", "--name", "n", "--models", "a,b", "--models=c", "--sink", "x,y",
                             "--sink", "z"});
  auto m = leaf_of(o);
  EXPECT_EQ(m.take_all<std::string>("models"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m.take_all<std::string>("sink"), (std::vector<std::string>{"x,y", "z"}));
  // A list whose default is the empty text yields one empty item.
  EXPECT_EQ(m.take_all<std::string>("tags"), (std::vector<std::string>{""}));

  auto none = parse(fixture(), {"group", "register", "--name", "n"});
  EXPECT_TRUE(leaf_of(none).take_all<std::string>("models").empty());
}

// "--force" follows "--restore-db" directly and starts with a hyphen, so it is not taken as the
// restore_db value.
TEST(Parser, SwitchesAndTheOptionalValueOption) {
  auto bare = parse(fixture(), {"group", "register", "--name", "n", "--restore-db", "--force"});
  auto m = leaf_of(bare);
  EXPECT_EQ(m.take_one<std::string>("restore_db"), "");
  EXPECT_EQ(m.take_one<bool>("force"), true);

  auto valued = parse(fixture(), {"group", "register", "--name", "n", "--restore-db", "db.sqlite"});
  auto v = leaf_of(valued);
  EXPECT_EQ(v.take_one<std::string>("restore_db"), "db.sqlite");
  // An absent switch reads as false, not as an empty optional.
  EXPECT_EQ(v.take_one<bool>("force"), false);

  auto absent = parse(fixture(), {"group", "register", "--name", "n"});
  EXPECT_FALSE(leaf_of(absent).take_one<std::string>("restore_db").has_value());
}

// The root global is read from the root matches whether it is written before, after or between
// subcommand names.
TEST(Parser, GlobalsAreAcceptedAtAnyDepth) {
  for (auto args : {std::vector<const char*>{"--config", "c.yaml", "group", "show", "t"},
                    std::vector<const char*>{"group", "show", "t", "--config", "c.yaml"},
                    std::vector<const char*>{"group", "--config=c.yaml", "show", "t"}}) {
    std::vector<std::string> argv{"fx"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = parse_command_line(fixture(), argv, Env{}.lookup());
    // gtest evaluates the streamed message only when the assertion fails, so the std::get below
    // runs only when o holds a ParseExit.
    ASSERT_TRUE(std::holds_alternative<ArgMatches>(o)) << std::get<ParseExit>(o).err;
    auto& root = std::get<ArgMatches>(o);
    EXPECT_EQ(root.take_one<std::string>("config"), "c.yaml");
  }
  // A group's global lands on the group, wherever it is written below it.
  auto o = parse(fixture(), {"group", "show", "t", "--api-base", "http://h"});
  auto root = std::move(std::get<ArgMatches>(o));
  auto group = root.take_subcommand();
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->second.take_one<std::string>("api_base"), "http://h");
  // The group's own default is kept on the group when only the subcommand is used.
  EXPECT_EQ(group->second.take_one<std::string>("output"), "table");
  auto show = group->second.take_subcommand();
  EXPECT_EQ(show->second.take_one<std::string>("task_id"), "t");
}

// subcommand_name reports the canonical name whether the visible alias, the hidden alias or the
// name itself was typed.
TEST(Parser, AliasesSelectTheCommandByItsName) {
  for (const char* name : {"run", "go", "exec"}) {
    auto o = parse(fixture(), {name, "--port", "1"});
    auto& root = std::get<ArgMatches>(o);
    EXPECT_EQ(root.subcommand_name(), "run");
  }
}

TEST(Parser, DoubleDashEndsOptionsAndHyphenValuesNeedEquals) {
  // "--to=-x" shows that '=' lets a value start with a hyphen. After "--", "-t" is taken as the
  // positional instead of a flag.
  auto o = parse(fixture(), {"group", "show", "--to=-x", "--", "-t"});
  auto m = leaf_of(o);
  EXPECT_EQ(m.take_one<std::string>("to"), "-x");
  EXPECT_EQ(m.take_one<std::string>("task_id"), "-t");
}

TEST(Parser, HiddenCommandsAndPositionalDefaults) {
  auto o = parse(fixture(), {"manpages"});
  // Shows that a positional with a default needs no word on the line.
  EXPECT_EQ(leaf_of(o).take_one<std::string>("outdir"), "man");
  auto c = parse(fixture(), {"completions", "zsh"});
  EXPECT_EQ(leaf_of(c).take_one<std::string>("shell"), "zsh");
}

TEST(Parser, HelpAndVersion) {
  struct Case {
    std::vector<const char*> args;
    int status;
    // Chooses which stream the present and absent texts are searched in. The other stream must be
    // empty.
    bool on_stdout;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Highlights: with no arguments, help goes to stderr with status 2 and hidden commands are left
  // out. "help group show" lists the ancestors' globals. In "run -h --port bad", help wins over
  // the invalid value and exits 0.
  const std::vector<Case> cases = {
      {{"--version"}, 0, true, {"fx 9.9.9\n"}, {"Usage"}},
      {{"-V"}, 0, true, {"fx 9.9.9\n"}, {}},
      {{}, 2, false, {"Fixture", "Usage: fx [OPTIONS] <COMMAND>", "run", "group", "help"}, {"completions", "manpages"}},
      {{"-h"}, 0, true, {"run  ", "[aliases: go]", "-V, --version"}, {"exec", "completions"}},
      {{"group"}, 2, false, {"A group\n", "Usage: fx group [OPTIONS] <COMMAND>", "register", "show"}, {"With more"}},
      {{"group", "-h"}, 0, true, {"A group\n", "(see more with '--help')", "--api-base <API_BASE>"}, {"With more", "--version"}},
      {{"group", "--help"}, 0, true, {"With more words.", "[default: table]"}, {}},
      {{"help", "group", "show"}, 0, true, {"Usage: fx group show [OPTIONS] <TASK_ID>", "--api-base", "--config"}, {}},
      {{"group", "help", "register"}, 0, true, {"Usage: fx group register [OPTIONS] --name <NAME>", "[env: FX_LIMIT]"}, {}},
      {{"help", "completions"}, 0, true, {"[possible values: bash, zsh, fish, pwsh, elvish]"}, {}},
      {{"run", "-h", "--port", "bad"}, 0, true, {"Usage: fx run [OPTIONS]"}, {}},
  };
  for (const auto& c : cases) {
    // A full-path argv[0], while the usage lines in the cases still read "fx".
    std::vector<std::string> argv{"/opt/x/fx"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto o = parse_command_line(fixture(), argv, Env{}.lookup());
    auto* exit = std::get_if<ParseExit>(&o);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, c.status);
    const std::string& text = c.on_stdout ? exit->out : exit->err;
    EXPECT_TRUE((c.on_stdout ? exit->err : exit->out).empty());
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << " in:\n" << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << " in:\n" << text;
  }
}

// Asks for a declared U16 as text. The test expects a logic_error whose message starts with the
// mismatch sentence, and the same error type for an undeclared id.
TEST(Parser, TypedReadsCheckTheDeclaredType) {
  auto o = parse(fixture(), {"run", "--port", "80"});
  auto m = leaf_of(o);
  try {
    m.take_one<std::string>("port");
    FAIL() << "expected a mismatch";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Mismatch between definition and access of `port`.", 0), 0u) << e.what();
  }
  EXPECT_THROW(m.take_one<std::string>("undeclared"), std::logic_error);
  EXPECT_EQ(m.take_one<uint16_t>("port"), 80);
  // take_one moves the value out, so a second read of the same id is empty.
  EXPECT_FALSE(m.take_one<uint16_t>("port").has_value());  // moved out
}

// ---- the real tree ----

namespace {
const Command& real() {
  // Built once from build_cli_command and shared by the tests below.
  static const Command tree = build_cli_command();
  return tree;
}
}  // namespace

TEST(KestruneTree, RootListsTheSubcommandsInDispatchOrder) {
  const std::vector<std::string> expected = {
      "serve", "smoke", "demo-seed", "acp", "cli", "init", "doctor", "service", "chat", "provider", "mcp",
      "schedule", "remote", "loop", "eval", "completions", "manpages", "backup", "restore", "memory",
      "self-update", "stats", "code", "hotl", "outcomes", "skills", "watch", "anomaly", "pack", "tasks", "audit"};
  std::vector<std::string> names;
  // Compares against subcommands() in declaration order, hidden commands included.
  for (const auto& c : real().subcommands()) names.push_back(c.name());
  EXPECT_EQ(names, expected);
  // The test expects the first declared argument of the real root to be the global "config".
  EXPECT_EQ(real().args().front().id(), "config");
  EXPECT_TRUE(real().args().front().is_global());

  std::string help = render_help(CommandPath{"kestrune", {&real()}}, false);
  // Matches the padded name column and checks that the hidden alias "repl" and the hidden commands
  // are not in the listing. The final check requires "--config" to appear before "-h, --help".
  EXPECT_NE(help.find("cli          Start an interactive"), std::string::npos);
  EXPECT_NE(help.find("[aliases: start]"), std::string::npos);
  EXPECT_EQ(help.find("repl "), std::string::npos);
  EXPECT_EQ(help.find("repl]"), std::string::npos);
  EXPECT_EQ(help.find("completions"), std::string::npos);
  EXPECT_EQ(help.find("manpages"), std::string::npos);
  EXPECT_LT(help.find("--config <CONFIG>"), help.find("-h, --help"));
}

TEST(KestruneTree, ServeHelpShowsAboutOrLongAbout) {
  auto short_help = parse(real(), {"serve", "-h"});
  auto long_help = parse(real(), {"serve", "--help"});
  const std::string& s = std::get<ParseExit>(short_help).out;
  const std::string& l = std::get<ParseExit>(long_help).out;
  // Short help must start with the about line followed by a blank line and then the usage. The
  // long-about sentence may appear only under "--help".
  EXPECT_EQ(s.rfind("Run the long-lived API server (was the `kestrune-core` binary)\n\nUsage:", 0), 0u) << s;
  EXPECT_NE(l.find("thin shim over the same library entry point."), std::string::npos);
  EXPECT_EQ(s.find("thin shim"), std::string::npos);

  // Without a long about both helps show the about.
  auto init_short = parse(real(), {"init", "-h"});
  auto init_long = parse(real(), {"init", "--help"});
  // "init" has no long about, so both forms start with the same about line.
  EXPECT_EQ(std::get<ParseExit>(init_short).out.rfind("Interactive setup wizard", 0), 0u);
  EXPECT_EQ(std::get<ParseExit>(init_long).out.rfind("Interactive setup wizard", 0), 0u);
}

TEST(KestruneTree, ChatRequiresPromptAndRefusesBothBackends) {
  // The missing-argument error must name the required "--prompt" option.
  auto missing = parse(real(), {"chat"});
  EXPECT_NE(std::get<ParseExit>(missing).err.find("--prompt <PROMPT>"), std::string::npos);
  // "--mock" and "--ollama-url" together end with status 2, while each alone parses.
  auto both = parse(real(), {"chat", "--prompt", "hi", "--mock", "--ollama-url", "http://o"});
  EXPECT_EQ(std::get<ParseExit>(both).status, 2);
  auto mock = parse(real(), {"chat", "--prompt", "hi", "--mock"});
  EXPECT_TRUE(std::holds_alternative<ArgMatches>(mock));
  auto ollama = parse(real(), {"chat", "--prompt", "hi", "--ollama-url", "http://o"});
  EXPECT_TRUE(std::holds_alternative<ArgMatches>(ollama));
}
