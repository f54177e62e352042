// The error chains of `serve`, `smoke` and `acp` when their settings cannot
// be loaded: what the owner reads tells a broken file from a broken
// environment, and names the file as it was given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_binary.h"

using kestrune::testing::run_kestrune;
using kestrune::testing::RunOptions;

namespace {

// mkdtemp fills in the XXXXXX inside the stack buffer, and path copies the result before tpl goes
// out of scope. The destructor removes the whole tree.
struct Dir {
  Dir() {
    char tpl[] = "/tmp/kestrune-chain-XXXXXX";
    path = mkdtemp(tpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  // Binary mode writes the text bytes unchanged. The returned full path is what the cases pass to
  // --config.
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name, std::ios::binary) << text;
    return path + "/" + name;
  }
  std::string path;
};

// Four empty top-level sections: a file that loads, used as the base under which environment
// values are made to fail.
constexpr const char* kSections = "server:\ndatabase:\nauth:\naudit:\n";

}  // namespace

TEST(SettingsChains, EachFailureKeepsItsOwnChain) {
  Dir dir;
  const std::string missing = dir.path + "/nowhere";
  const std::string json = dir.write("conf.json", "{}");
  const std::string syntax = dir.write("syntax.yaml", "server: [1, 2\n");
  const std::string bad_port = dir.write("port.yaml", "server: {port: 70000}\ndatabase:\nauth:\naudit:\n");
  const std::string good = dir.write("good.yaml", kSections);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string chain;  // the whole standard error when `exact`, else its start
    bool exact;
  };
  const std::string serve = "Error: load settings for serve\n\nCaused by:\n";
  // With a file, the chain has numbered causes, "0: loading <path>" and then "1: config: …". With
  // no file, an environment error is one unnumbered "config(env):" cause. Port 70000 exceeds
  // 65535, the largest unsigned 16-bit value. A double underscore reaches a nested key,
  // KESTRUNE_SERVER__PORT is server.port, while KESTRUNE_SERVER alone is matched against the whole
  // ServerSettings struct.
  const Case cases[] = {
      {"no such file",
       {"--config", missing, "serve"},
       {},
       serve + "    0: loading " + missing + "\n    1: config: configuration file \"" + missing + "\" not found\n",
       true},
      {"unsupported extension",
       {"--config", json, "serve"},
       {},
       serve + "    0: loading " + json + "\n    1: config: configuration file \"" + json +
           "\" is not of a supported file format\n",
       true},
      {"YAML syntax", {"--config", syntax, "serve"}, {}, serve + "    0: loading " + syntax + "\n    1: config: ", false},
      {"file value out of range",
       {"--config", bad_port, "serve"},
       {},
       serve + "    0: loading " + bad_port + "\n    1: config: invalid value: integer `70000`, expected an unsigned 16 "
                                              "bit integer for key `server.port` in " + bad_port + "\n",
       true},
      {"environment value under a file",
       {"--config", good, "serve"},
       {{"KESTRUNE_SCHEDULER__ENABLED", "2"}},
       serve + "    0: loading " + good +
           "\n    1: config: invalid type: string \"2\", expected a boolean for key `scheduler.enabled` in the "
           "environment\n",
       true},
      {"environment value without a file",
       {"serve"},
       {{"KESTRUNE_SERVER__PORT", ""}},
       serve + "    config(env): invalid type: string \"\", expected an integer for key `server.port` in the "
               "environment\n",
       true},
      {"section given as one value",
       {"serve"},
       {{"KESTRUNE_SERVER", "7600"}},
       serve + "    config(env): invalid type: string \"7600\", expected struct ServerSettings\n",
       true},
      {"smoke says smoke",
       {"smoke"},
       {{"KESTRUNE_SERVER__PORT", "70000"}},
       "Error: load settings for smoke\n\nCaused by:\n    config(env): ",
       false},
      {"acp says acp",
       {"--config", missing, "acp"},
       {},
       "Error: load settings for acp\n\nCaused by:\n    0: loading " + missing + "\n",
       false},
      // The path is shown as far as it is text.
      {"path that is not UTF-8",
       {"--config", dir.path + "/caf\xE9", "serve"},
       {},
       serve + "    0: loading " + dir.path + "/caf\xEF\xBF\xBD\n",
       false},
  };
  // Setting XDG_DATA_HOME after c.env has been copied points any store at the temporary directory.
  // The check after the loop relies on that.
  for (const Case& c : cases) {
    RunOptions opts;
    opts.env = c.env;
    opts.env["XDG_DATA_HOME"] = dir.path;
    auto r = run_kestrune(c.args, opts);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The YAML, smoke, acp and non-UTF-8 cases compare only a prefix. In the last of these, the
    // byte that is not UTF-8 is expected back as a replacement character.
    if (c.exact) {
      EXPECT_EQ(r.err, c.chain) << c.name;
    } else {
      EXPECT_EQ(r.err.rfind(c.chain, 0), 0u) << c.name << "\n" << r.err;
    }
  }
  // Nothing of the commands started: no store was created.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/kestrune"));
}
