// The whole command tree against the typed values: one table of command
// lines, each either a usage error (with a needle of its message) or a
// check of the value it becomes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_values.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/parser.h"

using namespace kestrune::cli;

namespace {

using Env = std::map<std::string, std::string>;

// One parse result: a typed Cli when the line parsed and converted, otherwise the ParseExit the
// parser returned instead, whose status and out and err text the tests check; exit stays
// value-initialized when cli holds a value.
struct Outcome {
  std::optional<Cli> cli;
  ParseExit exit;  // when cli is empty
};

// Builds a fresh command tree on every call and puts the program name in front of the arguments,
// so rows list only the words after it and usage text names the program as the help tests expect.
// Variables are answered from the given map alone: a name not in it gives nullopt, so a row
// passing no Env sees every lookup come back empty.
Outcome parse(const std::vector<std::string>& args, const Env& env) {
  const Command tree = build_cli_command();
  std::vector<std::string> argv{"kestrune"};
  argv.insert(argv.end(), args.begin(), args.end());
  EnvLookup lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  ParseOutcome o = parse_command_line(tree, argv, lookup);
  // A ParseExit means the parser stopped on its own, with help or with a usage error of status 2,
  // so there are no matches to convert. Otherwise cli_from_matches builds the typed Cli; an
  // exception from it leaves parse, and run_cases reports it as an extraction failure.
  if (auto* exit = std::get_if<ParseExit>(&o)) return {std::nullopt, *exit};
  return {cli_from_matches(std::get<ArgMatches>(o)), {}};
}

// is_alternative<T, V> is true only when V is a std::variant that lists exactly T among its types;
// for any other V the primary template gives false. leaf uses it so std::get_if<Leaf> is only
// instantiated against group variants that can hold Leaf, since get_if with a type outside the
// variant does not compile.
template <typename T, typename V>
struct is_alternative : std::false_type {};
template <typename T, typename... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};

// The chosen variant of the group record, e.g. leaf<ProviderCommand::Register>(cli);
// throws when the command line chose another.
template <typename Leaf>
const Leaf& leaf(const Cli& cli) {
  // Visits the chosen top-level command; the requires clause skips top commands with no
  // subcommand.value member, and is_alternative skips groups whose variant cannot hold Leaf. Only
  // the one level below the top is searched, so a nested leaf such as hotl policy update is
  // reached with leaf<H::Policy> followed by std::get. Example: for provider remove --id p1,
  // leaf<P::Remove> finds its alternative while leaf<P::Update> leaves found null.
  const Leaf* found = nullptr;
  std::visit(
      [&](const auto& t) {
        if constexpr (requires { t.subcommand.value; }) {
          using V = std::decay_t<decltype(t.subcommand.value)>;
          if constexpr (is_alternative<Leaf, V>::value) found = std::get_if<Leaf>(&t.subcommand.value);
        }
      },
      cli.subcommand.value);
  // A logic_error instead of a crash: run_cases catches it around the check and fails that row
  // only.
  if (found == nullptr) throw std::logic_error("the command line chose another subcommand");
  return *found;
}
// For a top-level command chosen directly; std::get throws std::bad_variant_access, a
// std::exception, when the line chose another command, and run_cases records that as a failure.
template <typename Top>
const Top& top(const Cli& cli) {
  return std::get<Top>(cli.subcommand.value);
}

using C = CliCommand;
using Strings = std::vector<std::string>;

// One table row: the words after the program name, the variables the lookup answers, and either a
// message needle or a check.
struct Case {
  std::vector<std::string> args;
  Env env;
  std::string usage_error;                  // needle; empty: the line parses
  std::function<void(const Cli&)> check;    // for a line that parses
};

Case ok(std::vector<std::string> args, std::function<void(const Cli&)> check, Env env = {}) {
  return Case{std::move(args), std::move(env), {}, std::move(check)};
}
// The needle must be non-empty for run_cases to treat the row as a usage error; check stays empty
// because such a row never reaches it.
Case bad(std::vector<std::string> args, std::string needle, Env env = {}) {
  return Case{std::move(args), std::move(env), std::move(needle), nullptr};
}

// Runs the rows in order through parse. A failed EXPECT or ADD_FAILURE moves on to the next row,
// but a failed ASSERT returns from run_cases, so the rows after it in the same table are not run.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The trace shows the row as a full command line, the program name followed by the row's
    // words, on any failure inside this iteration.
    std::string line = "kestrune";
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    Outcome o;
    // A throw from parse, such as from cli_from_matches, fails this row and the loop continues
    // with the next.
    try {
      o = parse(c.args, c.env);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "extraction failed: " << e.what();
      continue;
    }
    // Usage-error row: no Cli, exit status 2, and the needle found anywhere in err; e.g. "provider
    // remove p1" must put "unexpected argument 'p1'" into err.
    if (!c.usage_error.empty()) {
      ASSERT_FALSE(o.cli.has_value()) << "expected a usage error";
      EXPECT_EQ(o.exit.status, 2);
      EXPECT_NE(o.exit.err.find(c.usage_error), std::string::npos) << o.exit.err;
      continue;
    }
    // Streams out and err so that an unexpected help or usage exit shows its text in the failure.
    ASSERT_TRUE(o.cli.has_value()) << o.exit.out << o.exit.err;
    try {
      c.check(*o.cli);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Passed to rows that show which values read KESTRUNE_API_BASE: schedule run-now, hotl, outcomes
// and watch take the variable's value, while remote and tasks keep their built-in default with it
// set.
const Env kApiBaseEnv = {{"KESTRUNE_API_BASE", "http://env:1"}};

TEST(CommandTree, ProviderAndMcp) {
  using P = ProviderCommand;
  using M = McpCommand;
  // The three options register requires, --endpoint among them; with and mcp_with copy a base line
  // and append the extra words, so each row starts from the same valid command.
  const Strings reg = {"provider", "register", "--name", "n", "--kind", "ollama", "--endpoint", "e"};
  auto with = [&](Strings more) {
    Strings a = reg;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Strings mcp = {"mcp", "register", "--name", "n", "--transport", "stdio"};
  auto mcp_with = [&](Strings more) {
    Strings a = mcp;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // Rules this table fixes: --fallback-order is a signed 32-bit value (2147483647 passes,
  // 2147483648 fails), a negative number must be attached with '=' because a separate "-5" reads
  // as a flag, --api-key-env conflicts with --api-key-stdin on both register and update, and
  // remove takes its id only as --id.
  run_cases({
      // register: lists split at commas, occurrences kept in order.
      ok(with({"--models", "a,b", "--models", "c"}),
         [](const Cli& cli) {
           const auto& r = leaf<P::Register>(cli);
           // Each occurrence is split at commas and the pieces appended in order: "a,b" then "c"
           // gives a, b, c; with no --models the list is empty, unlike default_for.
           EXPECT_EQ(r.models, (Strings{"a", "b", "c"}));
           EXPECT_EQ(r.default_for, (Strings{""}));  // the default is one empty item
           // fallback_order takes 100 when the option is absent.
           EXPECT_EQ(r.fallback_order, 100);
           EXPECT_FALSE(r.api_key_env.has_value());
           EXPECT_FALSE(r.api_key_stdin);
         }),
      ok(reg, [](const Cli& cli) { EXPECT_TRUE(leaf<P::Register>(cli).models.empty()); }),
      ok(with({"--fallback-order=-5", "--api-key-stdin"}),
         [](const Cli& cli) {
           const auto& r = leaf<P::Register>(cli);
           EXPECT_EQ(r.fallback_order, -5);
           EXPECT_TRUE(r.api_key_stdin);
         }),
      ok(with({"--fallback-order", "2147483647"}),
         [](const Cli& cli) { EXPECT_EQ(leaf<P::Register>(cli).fallback_order, 2147483647); }),
      bad(with({"--fallback-order", "2147483648"}), "--fallback-order"),
      bad(with({"--fallback-order", "-5"}), "--fallback-order"),  // a separate "-5" reads as a flag
      bad(with({"--api-key-env", "K", "--api-key-stdin"}), "cannot be used with"),
      bad({"provider", "register", "--name", "n", "--kind", "k"}, "--endpoint <ENDPOINT>"),
      // update: the same ids, optional and kept whole.
      ok({"provider", "update", "--id", "p1", "--models", "a,b"},
         [](const Cli& cli) {
           const auto& u = leaf<P::Update>(cli);
           EXPECT_EQ(u.id, "p1");
           // update keeps the value as one string without splitting and leaves each option it did
           // not get as nullopt; an explicit --default-for "" gives a present empty string
           // instead.
           EXPECT_EQ(u.models, "a,b");
           EXPECT_FALSE(u.default_for.has_value());
           EXPECT_FALSE(u.fallback_order.has_value());
           EXPECT_FALSE(u.endpoint.has_value());
         }),
      ok({"provider", "update", "--id", "p1", "--default-for", ""},
         [](const Cli& cli) { EXPECT_EQ(leaf<P::Update>(cli).default_for, ""); }),
      bad({"provider", "update", "--id", "p", "--api-key-env", "K", "--api-key-stdin"}, "cannot be used with"),
      bad({"provider", "remove", "p1"}, "unexpected argument 'p1'"),  // the id is an option
      ok({"provider", "remove", "--id", "p1"},
         [](const Cli& cli) { EXPECT_EQ(leaf<P::Remove>(cli).id, "p1"); }),
      // mcp register: --version is its own value option.
      ok(mcp,
         [](const Cli& cli) {
           const auto& r = leaf<M::Register>(cli);
           // --version is the register command's own value option, defaulting to "1.0.0", not a
           // version flag, so "--version" without a value is a usage error.
           EXPECT_EQ(r.version, "1.0.0");
           // args, env_keys and scopes default to one empty item, as default_for does on provider
           // register.
           EXPECT_EQ(r.args, (Strings{""}));
           EXPECT_EQ(r.env_keys, (Strings{""}));
           EXPECT_EQ(r.scopes, (Strings{""}));
           EXPECT_FALSE(r.command.has_value());
         }),
      ok(mcp_with({"--version", "2.1.0", "--args=-y,server-package", "--scopes", "a,b"}),
         [](const Cli& cli) {
           const auto& r = leaf<M::Register>(cli);
           EXPECT_EQ(r.version, "2.1.0");
           // "--args=-y,server-package" is split at the comma into two items; the same value as a
           // separate word starts with '-' and is rejected, so it must be attached.
           EXPECT_EQ(r.args, (Strings{"-y", "server-package"}));
           EXPECT_EQ(r.scopes, (Strings{"a", "b"}));
         }),
      bad(mcp_with({"--version"}), "a value is required for '--version <VERSION>'"),
      bad(mcp_with({"--args", "-y,server-package"}), "--args"),
      bad({"mcp", "register", "--name", "n"}, "--transport <TRANSPORT>"),
  });
}

TEST(CommandTree, ScheduleRemoteAndLoop) {
  using S = ScheduleCommand;
  using R = RemoteCommand;
  using L = LoopCommand;
  // The cron expression travels as one word; create_with appends options to this valid base.
  const Strings create = {"schedule", "create", "--name", "n", "--cron", "0 0 8 * * *", "--prompt", "p"};
  auto create_with = [&](Strings more) {
    Strings a = create;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // Rules this table fixes: schedule list --limit defaults to 50, accepts "+7" and rejects "-1";
  // show takes exactly one positional id; run-now takes its server from the flag, then
  // KESTRUNE_API_BASE, then the default; remote --server is accepted only before the subcommand
  // and ignores the variable; loop create takes interval_secs up to 4294967295 and
  // max_total_tokens up to 18446744073709551615.
  run_cases({
      // --sink is a list without a delimiter: one sink per occurrence.
      ok(create_with({"--sink", "feishu:chat-x", "--sink", "inbox:owner"}),
         [](const Cli& cli) {
           // One sink per occurrence and no comma splitting: "a,b" stays a single sink, and no
           // --sink gives an empty list.
           EXPECT_EQ(leaf<S::Create>(cli).sinks, (Strings{"feishu:chat-x", "inbox:owner"}));
         }),
      ok(create_with({"--sink", "a,b"}),
         [](const Cli& cli) { EXPECT_EQ(leaf<S::Create>(cli).sinks, (Strings{"a,b"})); }),
      ok(create, [](const Cli& cli) { EXPECT_TRUE(leaf<S::Create>(cli).sinks.empty()); }),
      ok({"schedule", "list"}, [](const Cli& cli) { EXPECT_EQ(leaf<S::List>(cli).limit, 50u); }),
      ok({"schedule", "list", "--limit", "+7"},
         [](const Cli& cli) { EXPECT_EQ(leaf<S::List>(cli).limit, 7u); }),
      bad({"schedule", "list", "--limit", "-1"}, "--limit"),
      bad({"schedule", "show"}, "<ID>"),
      bad({"schedule", "show", "a", "b"}, "unexpected argument 'b'"),
      ok({"schedule", "delete", "--yes", "j1"},
         [](const Cli& cli) {
           const auto& d = leaf<S::Delete>(cli);
           // The id is positional, and --yes may stand before it.
           EXPECT_EQ(d.id, "j1");
           EXPECT_TRUE(d.yes);
         }),
      // run-now alone of the group reads KESTRUNE_API_BASE.
      ok({"schedule", "run-now", "j1"},
         [](const Cli& cli) { EXPECT_EQ(leaf<S::RunNow>(cli).server, "http://localhost:7600"); }),
      ok({"schedule", "run-now", "j1"},
         [](const Cli& cli) { EXPECT_EQ(leaf<S::RunNow>(cli).server, "http://env:1"); }, kApiBaseEnv),
      ok({"schedule", "run-now", "j1", "--server", "http://cli:2"},
         [](const Cli& cli) { EXPECT_EQ(leaf<S::RunNow>(cli).server, "http://cli:2"); }, kApiBaseEnv),
      // remote: --server belongs to the group and reads no variable.
      ok({"remote", "--server", "http://x:1", "healthz"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Remote>(cli).server, "http://x:1"); }),
      ok({"remote", "healthz"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Remote>(cli).server, "http://localhost:7600"); }, kApiBaseEnv),
      bad({"remote", "healthz", "--server", "http://x:1"}, "unexpected argument '--server'"),
      bad({"remote", "chat", "--prompt", "p"}, "--user-id <USER_ID>"),
      ok({"remote", "chat", "--prompt", "p", "--user-id", "u"},
         [](const Cli& cli) {
           const auto& c = leaf<R::Chat>(cli);
           // model defaults to an empty string and title to nullopt.
           EXPECT_EQ(c.model, "");
           EXPECT_FALSE(c.title.has_value());
         }),
      ok({"remote", "orchestrate", "--user-id", "u", "--goal", "g"},
         [](const Cli& cli) {
           const auto& o = leaf<R::Orchestrate>(cli);
           // Both are nullopt when absent; "--max-members 0" gives a present 0, and "1.5" is
           // rejected as not an integer.
           EXPECT_FALSE(o.team.has_value());
           EXPECT_FALSE(o.max_members.has_value());
         }),
      ok({"remote", "orchestrate", "--user-id", "u", "--goal", "g", "--max-members", "0"},
         [](const Cli& cli) { EXPECT_EQ(leaf<R::Orchestrate>(cli).max_members, 0u); }),
      bad({"remote", "orchestrate", "--user-id", "u", "--goal", "g", "--max-members", "1.5"}, "--max-members"),
      // loop create: nothing numeric has a parser default.
      ok({"loop", "create", "--session", "s", "--prompt", "p"},
         [](const Cli& cli) {
           const auto& c = leaf<L::Create>(cli);
           // Each optional number is tested in a boolean context, which is false only when empty,
           // so the line checks that none got a parser default; dynamic_pacing is a flag taking no
           // value, so "--dynamic-pacing true" leaves "true" as an unexpected argument.
           EXPECT_FALSE(c.interval_secs || c.max_ticks || c.ttl_secs || c.min_interval_secs ||
                        c.max_interval_secs || c.max_total_tokens);
           EXPECT_FALSE(c.dynamic_pacing);
         }),
      ok({"loop", "create", "--session", "s", "--prompt", "p", "--interval-secs", "4294967295", "--max-total-tokens",
          "18446744073709551615", "--dynamic-pacing"},
         [](const Cli& cli) {
           const auto& c = leaf<L::Create>(cli);
           // These are the largest 32-bit and 64-bit unsigned values; one more fails for
           // --ttl-secs and --max-total-tokens.
           EXPECT_EQ(c.interval_secs, 4294967295u);
           EXPECT_EQ(c.max_total_tokens, 18446744073709551615u);
           EXPECT_TRUE(c.dynamic_pacing);
         }),
      bad({"loop", "create", "--session", "s", "--prompt", "p", "--ttl-secs", "4294967296"}, "--ttl-secs"),
      bad({"loop", "create", "--session", "s", "--prompt", "p", "--max-total-tokens", "18446744073709551616"},
          "--max-total-tokens"),
      bad({"loop", "create", "--session", "s", "--prompt", "p", "--dynamic-pacing", "true"},
          "unexpected argument 'true'"),
      bad({"loop", "show", "l1"}, "unexpected argument 'l1'"),
      ok({"loop", "--server", "http://x:1", "resume", "--id", "l1"},
         [](const Cli& cli) {
           // --server given between loop and resume belongs to the group; the resume id comes from
           // --id, and a positional id such as "loop show l1" is rejected.
           EXPECT_EQ(top<C::Loop>(cli).server, "http://x:1");
           EXPECT_EQ(leaf<L::Resume>(cli).id, "l1");
         }),
  });
}

TEST(CommandTree, LocalCommandsFromEvalToStats) {
  // Rules this table fixes: eval run requires --suite and bounds --max-iterations at 32 bits;
  // completions takes a shell name in exact lowercase, so "Bash" and "powershell" fail; manpages
  // takes at most one directory, default "man"; backup's database URL comes from the flag, then
  // DATABASE_URL, then an empty string.
  run_cases({
      ok({"eval", "run", "--suite", "s"},
         [](const Cli& cli) {
           const auto& r = leaf<EvalCommand::Run>(cli);
           // max_iterations defaults to 0 and cases_dir to nullopt.
           EXPECT_EQ(r.max_iterations, 0u);
           EXPECT_FALSE(r.cases_dir.has_value());
         }),
      bad({"eval", "run", "--suite", "s", "--max-iterations", "4294967296"}, "--max-iterations"),
      bad({"eval", "run"}, "--suite <SUITE>"),
      ok({"completions", "pwsh"}, [](const Cli& cli) { EXPECT_EQ(top<C::Completions>(cli).shell, Shell::Pwsh); }),
      ok({"completions", "elvish"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Completions>(cli).shell, Shell::Elvish); }),
      bad({"completions", "Bash"}, "invalid value 'Bash'"),
      bad({"completions", "powershell"}, "invalid value 'powershell'"),
      bad({"completions"}, "<SHELL>"),
      ok({"manpages"}, [](const Cli& cli) { EXPECT_EQ(top<C::Manpages>(cli).outdir, "man"); }),
      ok({"manpages", "docs/man"}, [](const Cli& cli) { EXPECT_EQ(top<C::Manpages>(cli).outdir, "docs/man"); }),
      bad({"manpages", "a", "b"}, "unexpected argument 'b'"),
      // backup: the plain DATABASE_URL, command line first.
      ok({"backup", "--out", "x"}, [](const Cli& cli) { EXPECT_EQ(top<C::Backup>(cli).database_url, ""); }),
      ok({"backup", "--out", "x"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Backup>(cli).database_url, "sqlite:///env.db"); },
         {{"DATABASE_URL", "sqlite:///env.db"}}),
      ok({"backup", "--out", "x", "--database-url", "sqlite:///cli.db"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Backup>(cli).database_url, "sqlite:///cli.db"); },
         {{"DATABASE_URL", "sqlite:///env.db"}}),
      bad({"backup"}, "--out <OUT>"),
      // restore: --in, and --restore-db whose value may be left out.
      ok({"restore", "--in", "a.tar.gz"},
         [](const Cli& cli) {
           const auto& r = top<C::Restore>(cli);
           // The value of --in lands in input; --input is not an alias for it.
           EXPECT_EQ(r.input, "a.tar.gz");
           EXPECT_EQ(r.outdir, "./restore-out");
           EXPECT_FALSE(r.force);
           EXPECT_FALSE(r.identity.has_value());
           // restore_db is nullopt without the flag. A bare --restore-db, one followed by another
           // option, or "--restore-db=" gives a present empty string, while a following plain word
           // becomes its value.
           EXPECT_FALSE(r.restore_db.has_value());
         }),
      ok({"restore", "--in", "a.tar.gz", "--restore-db"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Restore>(cli).restore_db, std::optional<std::string>("")); }),
      ok({"restore", "--restore-db", "--in", "a.tar.gz", "--force"},
         [](const Cli& cli) {
           // The next word is --in, so --restore-db takes no value and --in still parses.
           EXPECT_EQ(top<C::Restore>(cli).restore_db, std::optional<std::string>(""));
           EXPECT_TRUE(top<C::Restore>(cli).force);
         }),
      ok({"restore", "--in", "a.tar.gz", "--restore-db", "/srv/data.db"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Restore>(cli).restore_db, "/srv/data.db"); }),
      ok({"restore", "--in", "a.tar.gz", "--restore-db="},
         [](const Cli& cli) { EXPECT_EQ(top<C::Restore>(cli).restore_db, std::optional<std::string>("")); }),
      bad({"restore", "--input", "a.tar.gz"}, "unexpected argument '--input'"),
      ok({"memory", "export", "--kind", "anything"},
         [](const Cli& cli) { EXPECT_EQ(leaf<MemoryCommand::Export>(cli).kind, "anything"); }),
      bad({"memory", "import"}, "<FILE>"),
      ok({"self-update"}, [](const Cli& cli) { EXPECT_FALSE(top<C::SelfUpdate>(cli).check); }),
      bad({"self-update", "--check", "yes"}, "unexpected argument 'yes'"),
      ok({"stats"},
         [](const Cli& cli) {
           const auto& s = top<C::Stats>(cli);
           // by defaults to "model", since and until stay nullopt unless given, and json is a flag
           // without a value, like --check on self-update.
           EXPECT_EQ(s.by, "model");
           EXPECT_FALSE(s.since || s.until);
           EXPECT_FALSE(s.json);
         }),
      ok({"stats", "--by", "day", "--since", "2026-06-01", "--json"},
         [](const Cli& cli) {
           const auto& s = top<C::Stats>(cli);
           EXPECT_EQ(s.by, "day");
           EXPECT_EQ(s.since, "2026-06-01");
           EXPECT_FALSE(s.until.has_value());
           EXPECT_TRUE(s.json);
         }),
  });
}

TEST(CommandTree, CodeAndHotl) {
  using K = CodeCommand;
  using H = HotlCommand;
  using HP = HotlPolicyCommand;
  // Rules this table fixes: code --workspace and hotl --output and --api-base belong to their
  // groups, so placed after the subcommand they are unexpected; workspace defaults to "."; hotl
  // api_base comes from the flag, then KESTRUNE_API_BASE, then the default; policy create requires
  // an unsigned --window-secs; check requires --amount.
  run_cases({
      ok({"code", "--workspace", "/tmp/w", "status"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Code>(cli).workspace, "/tmp/w"); }),
      ok({"code", "status"}, [](const Cli& cli) { EXPECT_EQ(top<C::Code>(cli).workspace, "."); }),
      bad({"code", "status", "--workspace", "/tmp/w"}, "unexpected argument '--workspace'"),
      ok({"code", "write", "--content", "x", "notes.txt"},
         [](const Cli& cli) {
           const auto& w = leaf<K::Write>(cli);
           // The path is positional and may follow the required --content; code commit takes a
           // single message word, and push defaults remote to "origin".
           EXPECT_EQ(w.path, "notes.txt");
           EXPECT_EQ(w.content, "x");
         }),
      bad({"code", "write", "notes.txt"}, "--content <CONTENT>"),
      bad({"code", "commit", "two", "words"}, "unexpected argument 'words'"),
      ok({"code", "push", "feature"}, [](const Cli& cli) { EXPECT_EQ(leaf<K::Push>(cli).remote, "origin"); }),
      ok({"code", "open-pr", "Title"},
         [](const Cli& cli) {
           const auto& o = leaf<K::OpenPr>(cli);
           // open-pr defaults body to empty and base to "main".
           EXPECT_EQ(o.body, "");
           EXPECT_EQ(o.base, "main");
         }),
      ok({"hotl", "--output", "json", "pending"},
         [](const Cli& cli) {
           EXPECT_EQ(top<C::Hotl>(cli).output, "json");
           EXPECT_EQ(top<C::Hotl>(cli).api_base, "http://localhost:7600");
         }),
      bad({"hotl", "pending", "--output", "json"}, "unexpected argument '--output'"),
      ok({"hotl", "pending"}, [](const Cli& cli) { EXPECT_EQ(top<C::Hotl>(cli).api_base, "http://env:1"); },
         kApiBaseEnv),
      ok({"hotl", "--api-base", "http://cli:2", "pending"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Hotl>(cli).api_base, "http://cli:2"); }, kApiBaseEnv),
      ok({"hotl", "policy", "update", "--id", "p1"},
         [](const Cli& cli) {
           // leaf reaches only H::Policy, one level below hotl; std::get then selects the policy
           // subcommand and throws if another was chosen.
           const auto& u = std::get<HP::Update>(leaf<H::Policy>(cli).subcommand.value);
           // update leaves every limit nullopt when only --id is given.
           EXPECT_FALSE(u.max_count || u.max_usd || u.escalate_to || u.window_secs);
         }),
      ok({"hotl", "policy", "create", "--scope", "llm_call", "--window-secs", "60", "--max-usd", "2.5"},
         [](const Cli& cli) {
           const auto& c = std::get<HP::Create>(leaf<H::Policy>(cli).subcommand.value);
           EXPECT_EQ(c.window_secs, 60u);
           // 2.5 here and 0.25 below are exact binary fractions, so comparing the parsed doubles
           // with EXPECT_EQ is exact.
           EXPECT_EQ(c.max_usd, 2.5);
           EXPECT_FALSE(c.max_count.has_value());
         }),
      bad({"hotl", "policy", "create", "--scope", "s"}, "--window-secs <WINDOW_SECS>"),
      bad({"hotl", "policy", "create", "--scope", "s", "--window-secs=-1"}, "--window-secs"),
      ok({"hotl", "check", "--scope", "s", "--amount", "0.25"},
         [](const Cli& cli) { EXPECT_EQ(leaf<H::Check>(cli).amount, 0.25); }),
      bad({"hotl", "check", "--scope", "s"}, "--amount <AMOUNT>"),
      bad({"hotl", "pending", "--scope", "s"}, "unexpected argument '--scope'"),
  });
}

TEST(CommandTree, OutcomesAndSkills) {
  using O = OutcomesCommand;
  using S = SkillsCommand;
  using SP = SkillProposalsCommand;
  // Rules this table fixes: outcomes --output sits on the group, list --limit is a 32-bit unsigned
  // value, summary has no --limit, and record requires a numeric --value; skills install has its
  // own --config that leaves the global one untouched, and proposals reject requires --reason.
  run_cases({
      ok({"outcomes", "list"},
         [](const Cli& cli) {
           const auto& l = leaf<O::List>(cli);
           // Defaults: range "30d", kind nullopt, limit 100, output "table", and api_base read
           // from KESTRUNE_API_BASE.
           EXPECT_EQ(l.range, "30d");
           EXPECT_FALSE(l.kind.has_value());
           EXPECT_EQ(l.limit, 100u);
           EXPECT_EQ(top<C::Outcomes>(cli).output, "table");
           EXPECT_EQ(top<C::Outcomes>(cli).api_base, "http://env:1");
         },
         kApiBaseEnv),
      ok({"outcomes", "list", "--limit", "4294967295"},
         [](const Cli& cli) { EXPECT_EQ(leaf<O::List>(cli).limit, 4294967295u); }),
      bad({"outcomes", "list", "--limit", "ten"}, "--limit"),
      bad({"outcomes", "list", "--output", "json"}, "unexpected argument '--output'"),
      bad({"outcomes", "summary", "--limit", "3"}, "unexpected argument '--limit'"),
      ok({"outcomes", "record", "--agent-name", "a", "--kind", "hours_saved", "--value", "1.5"},
         [](const Cli& cli) {
           const auto& r = leaf<O::Record>(cli);
           // session_id, unit and description stay nullopt; "x1" for --value fails.
           EXPECT_EQ(r.value, 1.5);
           EXPECT_FALSE(r.session_id || r.unit || r.description);
         }),
      bad({"outcomes", "record", "--agent-name", "a", "--kind", "k", "--value", "x1"}, "--value"),
      ok({"skills", "list"},
         [](const Cli& cli) {
           const auto& l = leaf<S::List>(cli);
           // category is nullopt and installed false when not given.
           EXPECT_FALSE(l.category.has_value());
           EXPECT_FALSE(l.installed);
         }),
      // `skills install --config` is the command's own option: the global
      // path stays absent, also when written after the command's name.
      ok({"skills", "install", "--pack", "some-slug", "--config", "{bad"},
         [](const Cli& cli) {
           // The install option's value is stored as given even when it is not valid JSON, and
           // cli.config stays nullopt.
           EXPECT_EQ(leaf<S::Install>(cli).config, "{bad");
           EXPECT_FALSE(cli.config.has_value());
         }),
      ok({"--config", "c.yaml", "skills", "install", "--pack", "p", "--config", "{\"k\":1}"},
         [](const Cli& cli) {
           // A --config before skills is the global path and one after install is the command's
           // own; both are kept apart.
           EXPECT_EQ(cli.config, "c.yaml");
           EXPECT_EQ(leaf<S::Install>(cli).config, "{\"k\":1}");
         }),
      ok({"skills", "--config", "c.yaml", "install", "--pack", "p"},
         [](const Cli& cli) {
           // Between skills and install, --config is the global option and install's own stays
           // nullopt; skills list has no option of that name, so --config after list also sets the
           // global path.
           EXPECT_EQ(cli.config, "c.yaml");
           EXPECT_FALSE(leaf<S::Install>(cli).config.has_value());
         }),
      ok({"skills", "list", "--config", "c.yaml"}, [](const Cli& cli) { EXPECT_EQ(cli.config, "c.yaml"); }),
      bad({"skills", "proposals", "reject", "--id", "p1", "--decided-by", "owner"}, "--reason <REASON>"),
      ok({"skills", "--output", "json", "proposals", "approve", "--id", "p1", "--decided-by", "owner"},
         [](const Cli& cli) {
           // approve is reached through leaf<S::Proposals> and std::get; --output between skills
           // and proposals sets the group's output.
           const auto& a = std::get<SP::Approve>(leaf<S::Proposals>(cli).subcommand.value);
           EXPECT_EQ(a.decided_by, "owner");
           EXPECT_EQ(top<C::Skills>(cli).output, "json");
         }),
  });
}

TEST(CommandTree, WatchAnomalyPackTasksAndAudit) {
  using T = TasksCommand;
  using A = AuditCommand;
  // Base line for audit export that lacks only --output, which there is the required target path.
  const Strings exp = {"audit",  "export", "--framework", "soc2", "--from", "2026-01-01T00:00:00Z",
                       "--to",   "2026-04-01T00:00:00Z"};
  auto exp_with = [&](Strings more) {
    Strings a = exp;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // Rules this table fixes: watch --output is group-level and list takes no --id; anomaly test
  // rejects --output; pack validate takes its path positionally; tasks --api-base may stand before
  // or after the subcommand, may appear only once, and ignores KESTRUNE_API_BASE; audit export
  // requires --output.
  run_cases({
      ok({"watch", "--output", "json", "list"}, [](const Cli& cli) { EXPECT_EQ(top<C::Watch>(cli).output, "json"); }),
      bad({"watch", "list", "--output", "json"}, "unexpected argument '--output'"),
      bad({"watch", "list", "--id", "w1"}, "unexpected argument '--id'"),
      ok({"watch", "test", "--id", "w1"},
         [](const Cli& cli) { EXPECT_EQ(leaf<WatchCommand::Test>(cli).id, "w1"); }),
      ok({"watch", "list"}, [](const Cli& cli) { EXPECT_EQ(top<C::Watch>(cli).api_base, "http://env:1"); },
         kApiBaseEnv),
      ok({"anomaly", "test", "--file", "spec.yaml", "--data", "kpi.csv"},
         [](const Cli& cli) {
           const auto& t = leaf<AnomalyCommand::Test>(cli);
           // The column names default to "ts" and "value".
           EXPECT_EQ(t.ts_col, "ts");
           EXPECT_EQ(t.val_col, "value");
         }),
      bad({"anomaly", "test", "--output", "json", "--file", "f", "--data", "d"}, "unexpected argument '--output'"),
      ok({"pack", "validate", "./mypack/pack.yaml"},
         [](const Cli& cli) { EXPECT_EQ(leaf<PackCommand::Validate>(cli).dir, "./mypack/pack.yaml"); }),
      bad({"pack", "validate", "--dir", "x"}, "unexpected argument '--dir'"),
      // tasks: --api-base is global below `tasks` and reads no variable.
      ok({"tasks", "list", "--api-base", "http://127.0.0.1:9000"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Tasks>(cli).api_base, "http://127.0.0.1:9000"); }),
      ok({"tasks", "--api-base", "http://127.0.0.1:9000", "list"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Tasks>(cli).api_base, "http://127.0.0.1:9000"); }),
      ok({"tasks", "list"},
         [](const Cli& cli) {
           // kApiBaseEnv is set for this row, yet api_base keeps the default, showing tasks does
           // not read the variable.
           EXPECT_EQ(top<C::Tasks>(cli).api_base, "http://localhost:7600");
           const auto& l = leaf<T::List>(cli);
           EXPECT_EQ(l.board, "default");
           EXPECT_FALSE(l.column.has_value());
         },
         kApiBaseEnv),
      bad({"tasks", "list", "--api-base", "a", "--api-base", "b"}, "cannot be used multiple times"),
      ok({"tasks", "dispatch"},
         [](const Cli& cli) {
           const auto& d = leaf<T::Dispatch>(cli);
           EXPECT_EQ(d.board, "default");
           // dispatch defaults to board "default" and n of 1; create also sets column "triage",
           // claim leaves agent nullopt, and move requires --to.
           EXPECT_EQ(d.n, 1u);
         }),
      ok({"tasks", "create", "--title", "t"},
         [](const Cli& cli) {
           const auto& c = leaf<T::Create>(cli);
           EXPECT_EQ(c.board, "default");
           EXPECT_EQ(c.column, "triage");
         }),
      ok({"tasks", "claim", "t1"}, [](const Cli& cli) { EXPECT_FALSE(leaf<T::Claim>(cli).agent.has_value()); }),
      bad({"tasks", "move", "t1"}, "--to <TO>"),
      bad({"tasks", "show", "a", "b"}, "unexpected argument 'b'"),
      // audit export: --output is the target path and required.
      ok(exp_with({"--output", "out.json"}),
         [](const Cli& cli) {
           const auto& e = leaf<A::Export>(cli);
           EXPECT_EQ(e.output, "out.json");
           // format defaults to "json" whatever the output file's name; --format pdf overrides it.
           EXPECT_EQ(e.format, "json");
         }),
      ok(exp_with({"--output", "out.pdf", "--format", "pdf"}),
         [](const Cli& cli) { EXPECT_EQ(leaf<A::Export>(cli).format, "pdf"); }),
      bad(exp, "--output <OUTPUT>"),
      ok({"audit", "bundle", "--framework", "gdpr", "--from", "a", "--to", "b"},
         [](const Cli& cli) { EXPECT_EQ(leaf<A::Bundle>(cli).out, "./audit-bundle"); }),
      ok({"audit", "--api-base", "http://cli:2", "bundle", "--framework", "gdpr", "--from", "a", "--to", "b"},
         [](const Cli& cli) { EXPECT_EQ(top<C::Audit>(cli).api_base, "http://cli:2"); }),
  });
}

// Groups alone print their help as a usage error; nested groups too.
TEST(CommandTree, GroupsWithoutASubcommand) {
  // Each group named without a subcommand, nested ones such as hotl policy included, must exit
  // with status 2 and print its usage and command list to err.
  for (Strings args : {Strings{"provider"}, Strings{"hotl"}, Strings{"hotl", "policy"}, Strings{"skills", "proposals"},
                       Strings{"tasks"}, Strings{"audit"}, Strings{"eval"}, Strings{"pack"}}) {
    // The last word names the group in a failure, e.g. policy for hotl policy.
    SCOPED_TRACE(args.back());
    Outcome o = parse(args, {});
    ASSERT_FALSE(o.cli.has_value());
    EXPECT_EQ(o.exit.status, 2);
    EXPECT_NE(o.exit.err.find("Usage: kestrune"), std::string::npos) << o.exit.err;
    EXPECT_NE(o.exit.err.find("Commands:"), std::string::npos) << o.exit.err;
  }
  // With a group option but no subcommand, err must contain "requires a subcommand".
  Outcome with_option = parse({"outcomes", "--output", "json"}, {});
  EXPECT_EQ(with_option.exit.status, 2);
  EXPECT_NE(with_option.exit.err.find("requires a subcommand"), std::string::npos) << with_option.exit.err;
}

TEST(CommandTree, RootHelpHidesCompletionsAndManpagesAndPromisesNoConfigFile) {
  // --help exits with status 0 and writes the root help to out.
  Outcome o = parse({"--help"}, {});
  ASSERT_EQ(o.exit.status, 0);
  // completions and manpages still parse, as the earlier tables show, but are absent from the root
  // help.
  EXPECT_EQ(o.exit.out.find("completions"), std::string::npos);
  EXPECT_EQ(o.exit.out.find("manpages"), std::string::npos);
  // audit must appear, so the absent finds above cannot pass on empty output.
  EXPECT_NE(o.exit.out.find("audit"), std::string::npos);
  // Without --config no file is read, so the help names none.
  EXPECT_EQ(o.exit.out.find("config.yaml"), std::string::npos);
  EXPECT_NE(o.exit.out.find("Without it no file is read"), std::string::npos);
}

}  // namespace
