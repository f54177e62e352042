// `kestrune provider` and `kestrune init` run as programs on a store in a
// temporary data directory; the wizard also in a real terminal (tmux).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/provider_command.h"
#include "cli/run_binary.h"
#include "repl/tmux.h"
#include "serve/serve_e2e_support.h"
#include "test_paths.h"

namespace kestrune::cli {
namespace {

using testing::RunOptions;
using testing::RunResult;
using testing::run_kestrune;
using testing::ServeEnv;

// Fixture over one ServeEnv: every run gets that environment's variables, so the binary and the
// direct SQL checks through e_ work on the same store.
class ProviderCommand : public ::testing::Test {
 protected:
  // args is taken by value, so putting "provider" in front never changes the caller's vector.
  RunResult provider(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt,
                     std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), "provider");
    return run(args, std::move(stdin_text), std::move(extra));
  }
  RunResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::nullopt,
                std::map<std::string, std::string> extra = {}) const {
    RunOptions o;
    // The environment is rebuilt for each run from e_, so an override in one call does not carry
    // over to the next.
    o.env = e_.env();
    // Several tests compare stderr exactly (one expects it to be empty), so a log level set in the
    // environment must not reach the binary.
    o.env.erase("SPDLOG_LEVEL");
    // Applied last, so an entry in extra replaces the one from e_ with the same key.
    for (auto& [k, v] : extra) o.env[k] = v;
    o.stdin_text = std::move(stdin_text);
    return run_kestrune(args, o);
  }
  // One column of the row named `name`.
  std::string column(const std::string& name, const std::string& col) const {
    // The name is placed between single quotes as it stands, so it must not hold a quote itself.
    // The SQL output ends each row with a newline, which is why the expected values carry a
    // trailing "\n".
    return e_.sql("SELECT " + col + " FROM llm_providers WHERE name = '" + name + "';");
  }
  // A table of only the rows the test registers.
  void empty_table() {
    // The list run makes the binary open the store first, so the table exists when the DELETE
    // runs.
    ASSERT_EQ(provider({"list"}).status, 0);
    e_.sql("DELETE FROM llm_providers;");
  }
  std::string register_row(const std::string& name, const std::string& kind, int order,
                           std::vector<std::string> more = {}) {
    // The "=" form keeps a negative order such as -5 attached to its flag. The endpoint is never
    // contacted by these tests.
    std::vector<std::string> args{"register", "--name", name, "--kind", kind, "--endpoint", "http://127.0.0.1:9/v1",
                                  "--fallback-order=" + std::to_string(order)};
    args.insert(args.end(), more.begin(), more.end());
    RunResult r = provider(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // "registered " is 11 characters and the id is "prov_" plus 32 characters, so 37 characters
    // starting at offset 11 are exactly the id.
    return r.out.substr(11, 37);  // "registered " then the id
  }
  ServeEnv e_;
};

TEST_F(ProviderCommand, RegisterStoresTheKeySealedOnlyWithAnAtRestKey) {
  RunResult r = provider({"register", "--name", "x", "--kind", "openai_compat", "--endpoint", "http://127.0.0.1:9/v1",
                          "--api-key-stdin"},
                         "sk-test-1234\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("registered prov_") && r.out.ends_with(" (x)\n")) << r.out;
  // The id's part after "prov_" is 32 characters long.
  EXPECT_EQ(r.out.size(), std::string("registered prov_ (x)\n").size() + 32);
  // Without an at-rest key the command names the variable on stderr but never echoes the key.
  EXPECT_NE(r.err.find("KESTRUNE_AT_REST_KEY"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("sk-test"), std::string::npos);
  // Stored as plain text, with the newline from stdin dropped.
  EXPECT_EQ(column("x", "api_key"), "sk-test-1234\n");
  // With no --default-for and no --fallback-order the row gets an empty JSON list and order 100.
  EXPECT_EQ(column("x", "default_for_models || fallback_order"), "[]100\n");

  const std::string ring = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  RunResult sealed = provider({"register", "--name", "y", "--kind", "groq", "--endpoint", "https://e",
                               "--api-key-stdin"},
                              "  sk-test-5678 \n", {{"KESTRUNE_AT_REST_KEY", ring}});
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  // With the at-rest key set there is no warning at all.
  EXPECT_EQ(sealed.err, "");
  EXPECT_TRUE(column("y", "api_key").starts_with("ksenc1:"));
  // instr gives 0, so the plain key appears nowhere in the sealed column.
  EXPECT_EQ(column("y", "instr(api_key, 'sk-test')"), "0\n");
}

TEST_F(ProviderCommand, ChecksRunInOrderAndWriteNothingOnFailure) {
  // Also makes sure the table exists before its rows are counted.
  ASSERT_EQ(provider({"list"}).status, 0);
  std::string before = e_.sql("SELECT count(*) FROM llm_providers;");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
    std::string err;
  } cases[] = {
      {{"register", "--name", "n", "--kind", "nope", "--endpoint", "e", "--api-key-stdin"},
       "",
       "Error: --api-key-stdin was set but stdin was empty; pipe the key, e.g. `printf %s \"$KEY\" | kestrune "
       "provider register --api-key-stdin ...`\n"},
      {{"register", "--name", "n", "--kind", "mock", "--endpoint", "e"},
       std::nullopt,
       "Error: unknown provider kind 'mock': expected one of 'ollama', 'openai_compat', 'anthropic', 'gemini', "
       "'bedrock', 'azure_openai', 'mistral', 'groq', 'minimax'\n"},
      {{"register", "--name", "n", "--kind", "groq", "--endpoint", "  "}, std::nullopt,
       "Error: --endpoint must not be empty\n"},
      {{"register", "--name", " ", "--kind", "groq", "--endpoint", "e"}, std::nullopt,
       "Error: --name must not be empty\n"},
      {{"register", "--name", "n", "--kind", "groq", "--endpoint", "e", "--api-key-stdin"}, "\xff\n",
       "Error: failed to read API key from stdin: stream did not contain valid UTF-8\n"},
      {{"update", "--id", "  "}, std::nullopt, "Error: --id must not be empty\n"},
      {{"update", "--id", " glm-4 "}, std::nullopt,
       "Error: no provider with id ' glm-4 ' \u2014 run `kestrune provider list` to see ids\n"},
      {{"update", "--id", "glm-4", "--endpoint", " ", "--models", "a"}, std::nullopt,
       "Error: --endpoint must not be empty\n"},
      {{"remove", "--id", "  "}, std::nullopt, "Error: --id must not be empty\n"},
  };
  // Each case must fail with status 1, the exact message and nothing on stdout. The first case
  // also has a bad kind but gets the stdin error, so the empty-stdin check runs before the kind
  // check.
  for (const auto& c : cases) {
    RunResult r = provider(c.args, c.stdin_text);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // No failing case added or changed a row.
  EXPECT_EQ(e_.sql("SELECT count(*) FROM llm_providers;"), before);
  // The "Zhipu GLM-4" row already exists before any test row is added, and the update that also
  // passed --models did not change its models.
  EXPECT_EQ(column("Zhipu GLM-4", "models"), "[\"glm-4\"]\n");

  // A taken name: the storage error, nothing on standard output.
  register_row("dup", "groq", 5);
  // Same name as the row just registered, so the store refuses it.
  RunResult dup = provider({"register", "--name", "dup", "--kind", "groq", "--endpoint", "e"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_EQ(dup.out, "");
  EXPECT_NE(dup.err.find("Error: "), std::string::npos);
}

TEST_F(ProviderCommand, UpdateListAndRemove) {
  empty_table();
  // "a,,b" drops the empty entry between the commas, and repeated --models flags add up.
  std::string id = register_row("b", "groq", 7, {"--default-for", "a,,b", "--models", "m1", "--models", "m2"});
  EXPECT_EQ(column("b", "default_for_models || models"), "[\"a\",\"b\"][\"m1\",\"m2\"]\n");
  EXPECT_EQ(column("b", "endpoint"), "http://127.0.0.1:9/v1\n");
  std::string stamped = column("b", "updated_at");

  // Only --id: nothing changes but updated_at.
  std::string row_before = column("b", "name, kind, endpoint, models, default_for_models, fallback_order, api_key_env");
  // An update that passes nothing but --id still reports success.
  RunResult touched = provider({"update", "--id", id});
  EXPECT_EQ(touched.out, "updated " + id + " (b)\n");
  EXPECT_EQ(column("b", "name, kind, endpoint, models, default_for_models, fallback_order, api_key_env"), row_before);
  EXPECT_NE(column("b", "updated_at"), stamped);

  // --models " a , b ," trims each entry and drops the trailing empty one, and an empty
  // --default-for clears the list. The endpoint keeps its spaces and --api-key-env "" is accepted.
  RunResult changed = provider({"update", "--id", id, "--models", " a , b ,", "--default-for", "", "--endpoint",
                                " http://h ", "--api-key-env", "", "--fallback-order=-5"});
  EXPECT_EQ(changed.status, 0) << changed.err;
  // "||" yields null if any operand is null, so a non-empty result shows api_key_env holds an
  // empty text rather than null.
  EXPECT_EQ(column("b", "models || default_for_models || '|' || endpoint || '|' || api_key_env || fallback_order"),
            "[\"a\",\"b\"][]| http://h |-5\n");

  std::string long_id = register_row("a-provider-with-a-long-name", "minimax", 3);
  RunResult list = provider({"list"});
  // 80 columns: 39 for a 37-character id plus two spaces, 15 for KIND, 17 for NAME, then
  // "ENDPOINT\n".
  std::string header = "ID                                     KIND           NAME             ENDPOINT\n";
  ASSERT_EQ(header.size(), 80u);
  // A name longer than its column is not cut. It pushes the endpoint right, with only one space in
  // between.
  EXPECT_EQ(list.out, header + id + "  groq           b                 http://h \n" + long_id +
                          "  minimax        a-provider-with-a-long-name http://127.0.0.1:9/v1\n");

  RunResult removed = provider({"remove", "--id", id});
  EXPECT_EQ(removed.out, "removed " + id + "\n");
  // Removing an id that does not exist still succeeds and prints the same line.
  EXPECT_EQ(provider({"remove", "--id", "prov_missing"}).out, "removed prov_missing\n");
  e_.sql("DELETE FROM llm_providers;");
  // An empty table still prints the header.
  EXPECT_EQ(provider({"list"}).out, header);
}

TEST_F(ProviderCommand, WizardWithPipedAnswers) {
  empty_table();
  std::string low = register_row("low", "groq", -5);
  std::string zero = register_row("zero", "openai_compat", 0);
  std::string mini = register_row("mm", "minimax", 5, {"--models", "MiniMax-M1"});
  std::string five = register_row("five", "mistral", 5);
  // The config sets port 8080, which the wizard prints in its closing line.
  std::string path = e_.dir.write("k.yaml", "server:\n  port: 8080\ndatabase:\nauth:\naudit:\n");

  // Picks 0 and -1 repeat; "+3" picks mm (rows: low -5, zero 0, mm 5, five 5).
  RunResult r = run({"--config", path, "init"}, "0\n-1\n+3\nsk-abcdefghij\n3\n2\n\n");
  // Answers in order: 0 and -1 are out of range and re-asked, +3 picks mm, then the key. Next, 3
  // is refused by a one-or-two question and 2 is taken, and a blank line answers the last prompt.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("kestrune setup \u2014 configure a model provider\n\n  1) low ")) << r.out;
  // Tmux::count is used here only to count how often the text occurs in plain stderr.
  EXPECT_EQ(testing::Tmux::count(r.err, "  please enter a number between 1 and 4\n"), 2u) << r.err;
  // A 13-character key is shown as 9 bullets and its last 4 characters, "ghij".
  EXPECT_NE(r.err.find("\nmm API key (hidden \u2014 leave blank to keep the current one):   \u2713 key captured: "
                       "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022ghij (13 chars)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testing::Tmux::count(r.err, "  please enter 1 or 2\n"), 1u);
  EXPECT_NE(r.err.find("\u2713 stored API key for mm\n\u2713 endpoint set to https://api.minimaxi.com\n"
                       "\u2713 mm is now the default provider (default model: MiniMax-M1)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("open http://localhost:8080/ \u2014 or run: kestrune cli\n")) << r.err;
  // Making mm the default gives it order 0. The other rows at or below 0 (low at -5, zero at 0)
  // are raised to 1, and five keeps 5.
  EXPECT_EQ(e_.sql("SELECT name || ':' || fallback_order FROM llm_providers ORDER BY name;"),
            "five:5\nlow:1\nmm:0\nzero:1\n");
  EXPECT_EQ(column("mm", "api_key || ' ' || endpoint"), "sk-abcdefghij https://api.minimaxi.com\n");

  // A keyless row made default warns; answering n changes no order; a blank key keeps the stored one.
  RunResult warn = run({"init"}, "4\n\nyes\n");
  EXPECT_NE(warn.err.find("  ! five has no API key \u2014 as the default it will fail to authenticate. Re-run init "
                          "with a key, or: kestrune provider update --id " + five + " --api-key-stdin\n"),
            std::string::npos)
      << warn.err;
  EXPECT_EQ(warn.err.find("stored API key"), std::string::npos);
  // "No" with a capital letter is taken as a refusal, so no default change is printed.
  RunResult no = run({"init"}, "2\n\nNo\n");
  EXPECT_EQ(no.status, 0) << no.err;
  EXPECT_EQ(no.err.find("default provider"), std::string::npos);
  EXPECT_EQ(column("mm", "api_key"), "sk-abcdefghij\n");

  // The input ends at the key prompt, so the wizard stops with status 1.
  RunResult ended = run({"init"}, "1\n");
  EXPECT_EQ(ended.status, 1);
  EXPECT_TRUE(ended.err.ends_with("Error: unexpected end of input\n")) << ended.err;

  e_.sql("DELETE FROM llm_providers;");
  // With no rows the wizard prints nothing on stdout and points to serve.
  RunResult none = run({"init"}, "");
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "Error: no providers found \u2014 run `kestrune serve` once so the migrations seed the defaults\n");
}

TEST(WizardPort, SettingsThatCannotLoadGive7600) {
  // A settings path that cannot be loaded falls back to port 7600.
  EXPECT_EQ(wizard_server_port(std::string("/nonexistent/kestrune.toml")), 7600);
}

TEST_F(ProviderCommand, WizardHidesTheKeyInATerminal) {
  empty_table();
  register_row("one", "groq", 0);
  register_row("two", "groq", 0);
  // Same environment as the fixture's runs, without SPDLOG_LEVEL.
  std::map<std::string, std::string> env = e_.env();
  env.erase("SPDLOG_LEVEL");
  // The shell outlives the Ctrl-C that cancels the wizard.
  std::string cmd = "trap true INT; " + testing::shell_quote(kestrune::testing::kestrune_binary()) + " init; echo status=$?; stty -a; sleep 60";
  {
    // Scoped so this terminal is gone before the store is checked and the second session starts.
    // "stty -a" after the exit status prints the terminal modes left behind, and "sleep 60" keeps
    // the pane on screen to be read.
    testing::Tmux term(cmd, env);
    ASSERT_TRUE(term.wait_for("Pick a provider to configure [1-2]: "));
    // The pick is accepted with spaces around it.
    term.type(" 2 ");
    term.keys("Enter");
    ASSERT_TRUE(term.wait_for("leave blank to keep the current one): "));
    term.type("sk-secret-typed-9876");
    term.keys("Enter");
    ASSERT_TRUE(term.wait_for("key captured:"));
    // The typed key is never echoed, only the mask line.
    EXPECT_EQ(term.screen().find("sk-secret"), std::string::npos) << term.screen();
    // "sk-secret-typed-9876" is 20 characters.
    ASSERT_TRUE(term.wait_for("(20 chars)"));
    term.keys("Enter");
    ASSERT_TRUE(term.wait_for("status=0"));
    // "speed" comes from the stty -a output, so the whole mode listing is on screen.
    ASSERT_TRUE(term.wait_for("speed"));
    std::string screen = term.screen();
    // Echo is back on after the hidden key prompt: " echo " is present and "-echo " is not.
    EXPECT_NE(screen.find(" echo "), std::string::npos) << screen;
    EXPECT_EQ(screen.find("-echo "), std::string::npos) << screen;
  }
  // two became the default at order 0, and one, which also had 0, was raised to 1.
  EXPECT_EQ(e_.sql("SELECT name || ':' || fallback_order FROM llm_providers ORDER BY name;"), "one:1\ntwo:0\n");

  testing::Tmux term(cmd, env);
  ASSERT_TRUE(term.wait_for("[1-2]: "));
  term.type("1");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_for("leave blank to keep the current one): "));
  term.type("half-typed");
  // Ctrl-C in the middle of the hidden key cancels the wizard. The shell's trap keeps the pane
  // alive to print the status.
  term.keys("C-c");
  ASSERT_TRUE(term.wait_for("status=1"));
  ASSERT_TRUE(term.wait_for("speed"));
  std::string screen = term.screen();
  EXPECT_NE(screen.find("Error: cancelled"), std::string::npos) << screen;
  // Neither the partly typed key nor an echo-off mode remains on screen.
  EXPECT_EQ(screen.find("half-typed"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("-echo "), std::string::npos) << screen;
}

}  // namespace
}  // namespace kestrune::cli
