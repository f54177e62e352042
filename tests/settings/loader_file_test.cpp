/*
 * Tests load_settings_file, which reads one YAML file and lays environment overrides over it. A
 * fixture gives each test a fresh temporary directory and writes files into it byte for byte.
 * Cases cover optional sections, byte-order marks and invalid UTF-8, and which layer wins for each
 * key. They also cover errors naming the file or the environment as origin, how an extension-less
 * path finds its file, malformed documents, and to_yaml output reading back to the same Settings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "settings/loader.h"
#include "settings/test_support.h"

using namespace kestrune::settings;
using kestrune::settings::testing::error_of;
namespace fs = std::filesystem;

namespace {

// The first four sections, bare.
constexpr const char* kBareSections = "server:\ndatabase:\nauth:\naudit:\n";

// Each test gets its own directory under the system temp directory, so file names can repeat
// across tests.
class LoadSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrune-settings-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside pattern's own buffer, which is why dir_ is taken from
    // pattern afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, std::string_view content) {
    const fs::path p = dir_ / name;
    // Binary mode writes the content unchanged, which the BOM and invalid-byte tests rely on. The
    // temporary stream is closed at the end of the statement, before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Builds a path without creating a file, for names that must be absent or that lack an
  // extension.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string load_error(const std::string& p, const Environment& env = {}) {
    return error_of([&] { load_settings_file(p, env); });
  }

  fs::path dir_;
};

}  // namespace

TEST_F(LoadSettingsFile, EverySectionAndKeyIsOptional) {
  struct Case {
    const char* name;
    const char* text;
  } all_defaults[] = {
      {"empty", ""},
      {"comments", "# nothing here\n"},
      {"one other section", "scheduler:\n"},
      {"three of the four first sections", "server: {}\ndatabase: {}\nauth: {}\n"},
      {"bare keys", "server:\ndatabase:\nauth:\naudit:\nscheduler:\n"},
      {"empty mappings", "server: {}\ndatabase: {}\nauth: {}\naudit: {}\n"},
      {"only audit", "audit: {}\n"},
  };
  // The same file name is reused each round; the stream truncates it before writing.
  for (const auto& c : all_defaults) {
    EXPECT_EQ(load_settings_file(write("defaults.yaml", c.text), {}), Settings{}) << c.name;
  }

  // Key by key: one key set, every other at its default.
  Settings expected;
  expected.server.port = 8080;
  EXPECT_EQ(load_settings_file(write("port.yaml", "server: {port: 8080}\n"), {}), expected);
  // expected is reused, so the port goes back to its default before the next single-key case.
  expected.server.port = 7600;
  expected.database.max_connections = 3;
  EXPECT_EQ(load_settings_file(write("db.yaml", "database:\n  max_connections: 3\n"), {}), expected);

  // A variable naming a key inside a section the file leaves out sets it.
  const std::string no_server = write("no_server.yaml", "database:\nauth:\naudit:\n");
  // The section missing from the file is built from the variable, with every other key, host
  // included, at its default.
  const Settings s = load_settings_file(no_server, {{"KESTRUNE_SERVER__PORT", "8081"}});
  EXPECT_EQ(s.server.port, 8081);
  EXPECT_EQ(s.server.host, "127.0.0.1");
  EXPECT_EQ(load_settings_file(write("no_audit.yaml", "server:\n"), {{"KESTRUNE_AUDIT__SIGNING_KEY_ENV", "K"}})
                .audit.signing_key_env,
            "K");
}

TEST_F(LoadSettingsFile, ReadAsUtf8WithoutByteOrderMarkAndWithReplacementCharacters) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(load_settings_file(write("bom_block.yaml", bom + "server:\n  port: 8080\n"), {}).server.port, 8080);
  EXPECT_EQ(load_settings_file(write("bom_flow.yaml", bom + "{server: {port: 8081}}\n"), {}).server.port, 8081);
  EXPECT_EQ(load_settings_file(write("bom_only.yaml", bom), {}), Settings{});
  // Only a leading mark is dropped: one inside a value stays.
  EXPECT_EQ(load_settings_file(write("bom_inside.yaml", "auth: {username: \"a" + bom + "\"}\n"), {}).auth.username,
            "a" + bom);

  // Bytes that are not UTF-8 read as U+FFFD, one per byte.
  const std::string latin1 = write("latin1.yaml", "server: {host: \"caf\xE9\"}\nauth: {username: \"\xC3\x28\xFF\"}\n");
  const Settings s = load_settings_file(latin1, {});
  // Each invalid byte becomes one replacement character, and valid bytes around them, such as the
  // "(", are kept.
  EXPECT_EQ(s.server.host, "caf\xEF\xBF\xBD");
  EXPECT_EQ(s.auth.username, "\xEF\xBF\xBD(\xEF\xBF\xBD");
}

TEST_F(LoadSettingsFile, FileValuesAndEnvironmentOverrides) {
  const std::string p = write("full.yaml", R"(
server:
  host: 0.0.0.0
  port: 8080
  Port: 1            # another letter case: ignored
database:
  url: "sqlite:/srv/k.db"
  max_connections: 4
auth:
  username: owner
  password: 12345
audit:
scheduler:
  enabled: yes
  sinks:
    email: ops
    feishu: {url: "https://hooks.example.invalid/x"}
  file_watch:
    enabled: true
    routes:
      - {job_id: j1, path: /srv/in}
      - [j2, /srv/out]
agent:
  hotl:
    expiry:
      tool_call: 1h 30m
      llm_call: 10m
memory:
  embedder: {kind: ollama, host: "http://127.0.0.1:11434"}
unknown_section: {anything: [1, 2]}
)");
  Settings s = load_settings_file(p, {});
  EXPECT_EQ(s.server.host, "0.0.0.0");
  EXPECT_EQ(s.server.port, 8080);
  EXPECT_EQ(s.database.url, "sqlite:/srv/k.db");
  EXPECT_EQ(s.database.max_connections, 4u);
  // An unquoted 12345 is a YAML integer, yet the password field takes it as the text "12345".
  EXPECT_EQ(s.auth.password, "12345");
  EXPECT_EQ(s.audit, AuditSettings{});
  EXPECT_TRUE(s.scheduler.enabled);
  EXPECT_EQ(s.scheduler.sinks.email, std::optional<kestrune::types::Json>("ops"));
  EXPECT_EQ(s.scheduler.sinks.feishu->at("url"), "https://hooks.example.invalid/x");
  EXPECT_TRUE(s.scheduler.file_watch.enabled);
  // Given without the key, loading routes from the stored jobs is on.
  EXPECT_TRUE(s.scheduler.file_watch.load_routes_from_db);
  ASSERT_EQ(s.scheduler.file_watch.routes.size(), 2u);
  // A route may also be a two-item list, read in field order as job id and path.
  EXPECT_EQ(s.scheduler.file_watch.routes[1], (FileWatchRoute{"j2", "/srv/out"}));
  // "1h 30m" is 3600 + 1800 = 5400 s.
  EXPECT_EQ(s.agent.hotl.expiry.at("tool_call"), Duration::from_seconds(5400));
  EXPECT_EQ(s.memory.embedder, EmbedderSettings::ollama("http://127.0.0.1:11434"));

  // The environment overrides single keys and leaves the others in place.
  s = load_settings_file(p, {{"KESTRUNE_SERVER__PORT", "9090"}, {"KESTRUNE_AGENT__HOTL__EXPIRY__TOOL_CALL", "45m"}});
  EXPECT_EQ(s.server.port, 9090);
  EXPECT_EQ(s.server.host, "0.0.0.0");
  EXPECT_EQ(s.agent.hotl.expiry.at("tool_call"), Duration::from_seconds(2700));
  EXPECT_EQ(s.agent.hotl.expiry.at("llm_call"), Duration::from_seconds(600));

  // A bad override is blamed on the environment, not on the file.
  EXPECT_EQ(load_error(p, {{"KESTRUNE_SERVER__PORT", "abc"}}),
            "invalid type: string \"abc\", expected an integer for key `server.port` in the environment");
}

TEST_F(LoadSettingsFile, ErrorsNameTheFileTheValueCameFrom) {
  // Values from the file carry its path as origin, so messages end with " in " and that path.
  const std::string p = write("bad.yaml", std::string(kBareSections) + "im:\n  max_messages_per_conversation: -1\n");
  EXPECT_EQ(load_error(p), "invalid type: integer `-1`, expected an unsigned 64 bit or less integer for key "
                           "`im.max_messages_per_conversation` in " +
                               p);
  // Quoted digits are text, and text digits are read as a number.
  EXPECT_EQ(load_settings_file(write("quoted.yaml", "server: {port: \"8080\"}\ndatabase:\nauth:\naudit:\n"), {})
                .server.port,
            8080);
  // Integers beyond 64 bits stay integers.
  const std::string wide = write("wide.yaml", "server: {port: 99999999999999999999}\ndatabase:\nauth:\naudit:\n");
  EXPECT_EQ(load_error(wide), "invalid type: integer `99999999999999999999`, expected an unsigned 64 bit or less "
                              "integer for key `server.port` in " +
                                  wide);
  const std::string sink = write("sink.yaml", std::string(kBareSections) +
                                                  "scheduler: {sinks: {inbox: {n: -99999999999999999999}}}\n");
  // A free-form sink behaves the same way: a negative integer beyond 64 bits has no JSON number
  // form.
  EXPECT_EQ(load_error(sink), "JSON number out of range for key `scheduler.sinks.inbox.n` in " + sink);
  const std::string q = write("port.yaml", "server: {port: 65536}\ndatabase:\nauth:\naudit:\n");
  // 65536 is one past the largest u16, so this is an invalid value rather than an invalid type.
  EXPECT_EQ(load_error(q), "invalid value: integer `65536`, expected an unsigned 16 bit integer for key "
                           "`server.port` in " +
                               q);
}

TEST_F(LoadSettingsFile, ValuesThatDoNotFitNameTheirOrigin) {
  // A value of the wrong type names its key and where it came from: the
  // file's path, or the environment (not a variable). A section or record
  // given as one value names neither.
  const std::string good = write("good.yaml", kBareSections);
  const std::string wrong_key = write("key.yaml", std::string(kBareSections) + "scheduler: {enabled: maybe}\n");
  const std::string one_section = write("section.yaml", "server: 5\ndatabase:\nauth:\naudit:\n");
  const std::string one_record = write("record.yaml", std::string(kBareSections) + "agent: {hotl: x}\n");
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Environment env;
    std::string message;
  };
  // std::nullopt selects load_settings with no file, so the environment-alone cases run through
  // the other entry point.
  const std::vector<Case> cases = {
      {"key from the environment, over a file",
       good,
       {{"KESTRUNE_SCHEDULER__ENABLED", "maybe"}},
       "invalid type: string \"maybe\", expected a boolean for key `scheduler.enabled` in the environment"},
      {"key from the environment alone",
       std::nullopt,
       {{"kestrune_server__port", "abc"}},
       "invalid type: string \"abc\", expected an integer for key `server.port` in the environment"},
      {"key from the file",
       wrong_key,
       {},
       "invalid type: string \"maybe\", expected a boolean for key `scheduler.enabled` in " + wrong_key},
      {"section from the environment, over a file",
       good,
       {{"KESTRUNE_SCHEDULER", "x"}},
       "invalid type: string \"x\", expected struct SchedulerSettings"},
      {"section from the environment alone",
       std::nullopt,
       {{"KESTRUNE_MEMORY", "5"}},
       "invalid type: string \"5\", expected struct MemorySettings"},
      {"section from the file", one_section, {}, "invalid type: integer `5`, expected struct ServerSettings"},
      {"record inside a section from the file", one_record, {}, "invalid type: string \"x\", expected struct HotlSettings"},
  };
  for (const auto& c : cases) {
    const std::string message =
        c.file ? load_error(*c.file, c.env) : error_of([&] { load_settings(c.env); });
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST_F(LoadSettingsFile, LoadRoutesFromDbFollowsTheFileNotTheDefaultsLayer) {
  // No `file_watch` in the file: a variable creates one without the key.
  const std::string p = write("fw.yaml", kBareSections);
  const Environment env = {{"KESTRUNE_SCHEDULER__FILE_WATCH__ENABLED", "true"}};
  // With a file loaded, a file_watch table created by a variable lacks load_routes_from_db, and
  // the loader treats it as on, as for a file_watch written in the file without the key.
  EXPECT_TRUE(load_settings_file(p, env).scheduler.file_watch.load_routes_from_db);
  EXPECT_FALSE(load_settings_file(p, {}).scheduler.file_watch.load_routes_from_db);
  // Without a file the defaults layer names the key (false).
  EXPECT_FALSE(load_settings(env).scheduler.file_watch.load_routes_from_db);
}

TEST_F(LoadSettingsFile, LocatingTheFile) {
  write("conf.yaml", "server: {port: 7}\ndatabase:\nauth:\naudit:\n");
  // A path without a supported extension is tried with .yaml first and then .yml, so "both" loads
  // port 1 and "only" falls back to its .yml file.
  EXPECT_EQ(load_settings_file(path("conf"), {}).server.port, 7);
  write("both.yaml", "server: {port: 1}\ndatabase:\nauth:\naudit:\n");
  write("both.yml", "server: {port: 2}\ndatabase:\nauth:\naudit:\n");
  EXPECT_EQ(load_settings_file(path("both"), {}).server.port, 1);
  write("only.yml", "server: {port: 3}\ndatabase:\nauth:\naudit:\n");
  EXPECT_EQ(load_settings_file(path("only"), {}).server.port, 3);
  write("site.local.yaml", "server: {port: 4}\ndatabase:\nauth:\naudit:\n");
  // The suffix .local is not a supported extension, so .yaml is appended after it.
  EXPECT_EQ(load_settings_file(path("site.local"), {}).server.port, 4);

  write("conf.json", "{}");
  // An existing file is refused when its extension is not exactly .yaml or .yml: .json, upper-case
  // .YAML and no extension all fail the same way.
  EXPECT_EQ(load_error(path("conf.json")),
            "configuration file \"" + path("conf.json") + "\" is not of a supported file format");
  write("upper.YAML", kBareSections);
  EXPECT_EQ(load_error(path("upper.YAML")),
            "configuration file \"" + path("upper.YAML") + "\" is not of a supported file format");
  write("noext", kBareSections);
  EXPECT_EQ(load_error(path("noext")), "configuration file \"" + path("noext") + "\" is not of a supported file format");

  // Not found names the path as given, after trying both extensions.
  EXPECT_EQ(load_error(path("missing.yaml")), "configuration file \"" + path("missing.yaml") + "\" not found");
  // A ~ path and an empty path are both reported exactly as given.
  EXPECT_EQ(load_error("~/definitely/not/here"), "configuration file \"~/definitely/not/here\" not found");
  EXPECT_EQ(load_error(""), "configuration file \"\" not found");
  // A directory is not a file: its siblings are tried.
  fs::create_directory(dir_ / "d");
  write("d.yml", "server: {port: 5}\ndatabase:\nauth:\naudit:\n");
  EXPECT_EQ(load_settings_file(path("d"), {}).server.port, 5);
}

TEST_F(LoadSettingsFile, RelativePathsStartAtTheWorkingDirectory) {
  write("rel.yaml", "server: {port: 6}\ndatabase:\nauth:\naudit:\n");
  const fs::path before = fs::current_path();
  // The working directory is process-wide, so it is restored right after the load and before any
  // assertion; error_of keeps a throwing load from skipping the restore.
  fs::current_path(dir_);
  Settings s;
  const std::string err = error_of([&] { s = load_settings_file("rel", {}); });
  fs::current_path(before);
  EXPECT_EQ(err, "<no error>");
  EXPECT_EQ(s.server.port, 6);
}

TEST_F(LoadSettingsFile, MalformedFiles) {
  const std::string two = write("two.yaml", "server: {}\n---\nserver: {}\n---\na: 1\n");
  // Each --- starts another document, and the message gives the full count, 3 here.
  EXPECT_EQ(load_error(two), "Got 3 YAML documents, expected 1 in " + two);
  // Counting the documents stops at the nesting limit too: a second
  // document of 2 MiB of brackets is refused at once, not after an hour.
  const size_t levels = size_t{1} << 20;
  const std::string deep_second =
      write("deep-second.yaml", "server: {}\n---\n" + std::string(levels, '[') + std::string(levels, ']'));
  EXPECT_EQ(load_error(deep_second), "Got 2 YAML documents, expected 1 in " + deep_second);
  const std::string deep = write("deep.yaml", std::string(levels, '[') + std::string(levels, ']'));
  // Column 513 is the first bracket past 512 levels of nesting, where parsing stops.
  EXPECT_EQ(load_error(deep), "recursion limit exceeded at line 1 column 513 in " + deep);

  const std::string syntax = write("syntax.yaml", "server: [1, 2\ndatabase:\n");
  const std::string msg = load_error(syntax);
  // The parser's own wording is not pinned; only the file path and a line position are required.
  EXPECT_NE(msg.find(" in " + syntax), std::string::npos) << msg;
  EXPECT_NE(msg.find("line"), std::string::npos) << msg;

  const std::string list = write("list.yaml", "- a\n- b\n");
  EXPECT_EQ(load_error(list), "invalid type: sequence, expected a map in " + list);
  // A key given twice is a mistake, not a silent override.
  const std::string dup = write("dup.yaml", std::string(kBareSections) + "server: {port: 1}\n");
  // kBareSections already holds "server:", so the added server entry is a duplicate key.
  EXPECT_NE(load_error(dup).find("duplicate"), std::string::npos) << load_error(dup);
  // A file whose whole content is one scalar might be a key file: not echoed.
  const std::string scalar = write("key.yaml", "Sup3rS3cretKeyMaterial\n");
  EXPECT_EQ(load_error(scalar), "invalid type: string (value hidden), expected a map in " + scalar);

}

TEST_F(LoadSettingsFile, RenderedDefaultsReadBackAsTheDefaults) {
  // Rendering the defaults and reading them back must give the defaults exactly.
  EXPECT_EQ(load_settings_file(write("defaults.yaml", to_yaml(Settings{})), {}), Settings{});

  Settings s;
  s.server = {"::1", 1, std::string("")};
  // Unquoted, these values would read as YAML booleans, numbers, null or comments ("true", "007",
  // "1.5", "~", a # and quotes), so to_yaml must quote them for the text to come back unchanged.
  s.auth = {"true", "p\"w: #1 '\\"};
  s.database.url = "007";
  s.scheduler.sinks.email = kestrune::types::parse_json(R"({"n":1.5,"to":["a@example.invalid"],"x":null})");
  s.scheduler.sinks.inbox = kestrune::types::Json("null");
  s.scheduler.file_watch = {true, {{"j1", "/srv/in"}, {"1.5", "~"}}, false};
  s.eval.suites_dir = "";
  // The key "x.y" holds a dot, and Duration{3, 7} needs nanosecond precision in its rendered form.
  s.agent.hotl.expiry = {{"tool_call", Duration::from_seconds(5400)}, {"x.y", Duration{3, 7}}};
  s.memory.embedder = EmbedderSettings::ollama("http://localhost:11434");
  const std::string yaml = to_yaml(s);
  // The rendered YAML is printed on failure to show what was written.
  EXPECT_EQ(load_settings_file(write("custom.yaml", yaml), {}), s) << yaml;
}
