/*
 * Checks how deserialize_settings and the per-section readers turn a value tree built from JSON
 * into Settings records. The tests cover which defaults apply when a section is absent, null or
 * empty, and how scalars are converted between kinds. They also pin the exact ConfigError text,
 * including the dotted key path or list index it names. The read and read_error helpers put the
 * server, database, auth and audit sections in as null, so each case writes only the members it
 * tests. The last tests check that secret sections keep their values out of messages, and that a
 * filled record survives a trip through to_config_value.
 */
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings/test_support.h"

using namespace kestrune::settings;
using kestrune::settings::testing::error_of;
using kestrune::settings::testing::tree;

namespace {

// The first four sections, present and empty, plus `extra` members.
Settings read(std::string_view extra_members) {
  // The four leading sections are written as null, so a case that sets only, say, eval still gets
  // defaults for them. For example, read(R"("im":null)") parses
  // {"server":null,"database":null,"auth":null,"audit":null,"im":null}.
  std::string json = R"({"server":null,"database":null,"auth":null,"audit":null)";
  // The comma is added only when there are extra members, so read("") closes the object right
  // after audit without a trailing comma.
  if (!extra_members.empty()) json += std::string(",") + std::string(extra_members);
  json += "}";
  return deserialize_settings(tree(json));
}

// Returns the full message of the ConfigError that read throws, or "<no error>" if it succeeds, so
// cases can compare whole strings.
std::string read_error(std::string_view extra_members) {
  return error_of([&] { read(extra_members); });
}

}  // namespace

TEST(SettingsRoot, AbsentSectionsTakeTheirDefaults) {
  // Each root leaves every section at its record default: an empty root, a null scheduler, empty
  // audit and server maps, and the first three sections as empty maps.
  for (const char* json : {R"({})", R"({"scheduler":null})", R"({"audit":{},"server":{}})",
                           R"({"server":{},"database":{},"auth":{}})"}) {
    EXPECT_EQ(deserialize_settings(tree(json)), Settings{}) << json;
  }
  Settings expected;
  expected.auth.username = "owner";
  // Setting only auth.username changes that one field; every other field must still equal the
  // default record.
  EXPECT_EQ(deserialize_settings(tree(R"({"auth":{"username":"owner"}})")), expected);
  // Present as null or empty: every default; misspelt sections are ignored.
  EXPECT_EQ(read(R"("Server":{"port":1},"schedular":{"enabled":true})"), Settings{});
}

// A section of the wrong kind is reported with the struct it should fill and with no key path,
// unlike errors on fields inside a section.
TEST(SettingsRoot, SectionsOfTheWrongShapeNameTheirRecord) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"server":5,"database":null,"auth":null,"audit":null})",
       "invalid type: integer `5`, expected struct ServerSettings"},
      {R"({"server":null,"database":true,"auth":null,"audit":null})",
       "invalid type: boolean `true`, expected struct DatabaseSettings"},
      {R"({"server":null,"database":null,"auth":null,"audit":null,"scheduler":"x"})",
       "invalid type: string \"x\", expected struct SchedulerSettings"},
      {R"({"server":null,"database":null,"auth":null,"audit":null,"im":1.5})",
       "invalid type: floating point `1.5`, expected struct ImSettings"},
      {R"({"server":null,"database":null,"auth":null,"audit":null,"eval":"x"})",
       "invalid type: string \"x\", expected struct EvalSettings"},
      {R"({"server":null,"database":null,"auth":null,"audit":null,"agent":"x"})",
       "invalid type: string \"x\", expected struct AgentSettings"},
      {R"({"server":null,"database":null,"auth":null,"audit":null,"agent":{"hotl":"x"}})",
       "invalid type: string \"x\", expected struct HotlSettings"},
      {R"({"server":null,"database":null,"auth":null,"audit":null,"memory":"x"})",
       "invalid type: string \"x\", expected struct MemorySettings"},
      {R"({"server":null,"database":null,"auth":null,"audit":null,"scheduler":{"sinks":1}})",
       // Sink values may carry tokens: only their kind is shown.
       "invalid type: integer (value hidden), expected struct SchedulerSinkSettings"},
      {R"({"server":null,"database":null,"auth":null,"audit":null,"scheduler":{"file_watch":true}})",
       "invalid type: boolean `true`, expected struct FileWatchSettings"},
  };
  // Each case runs the root reader on its own tree and must produce exactly the listed message.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { deserialize_settings(tree(c.json)); }), c.message);
  // A root that is not a mapping.
  EXPECT_EQ(error_of([] { deserialize_settings(tree("[1]")); }), "invalid type: sequence, expected a map");
}

TEST(ServerSection, ShapesAndFieldConversions) {
  // The per-section reader is called directly here, so it is given the server prefix that messages
  // print, as in `server.host`.
  const KeyPath p = KeyPath().key("server");
  // A null section and an empty map both give the default record.
  EXPECT_EQ(deserialize_server_settings(tree("null"), p), ServerSettings{});
  EXPECT_EQ(deserialize_server_settings(tree("{}"), p), ServerSettings{});

  // A list fills the fields in declaration order; further items are ignored.
  auto s = deserialize_server_settings(tree(R"(["0.0.0.0", 8080])"), p);
  // A two-item list fills host and then port, in that order.
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 8080);
  // With no third item, static_dir stays unset rather than becoming empty.
  EXPECT_FALSE(s.static_dir.has_value());
  // The third item fills static_dir; the fourth and fifth items, one of them a map, are skipped
  // without error.
  s = deserialize_server_settings(tree(R"(["h", 1, "/ui", "ignored", {"x":1}])"), p);
  EXPECT_EQ(s.static_dir, std::optional<std::string>("/ui"));

  // Keys are matched exactly; others are ignored.
  s = deserialize_server_settings(tree(R"({"Host":"x","hostname":"y","Port":1})"), p);
  // Names that differ in case or length do not match any field, so every field keeps its default.
  EXPECT_EQ(s, ServerSettings{});

  // Conversions: the integer host becomes the text "8080" and the float port 8080.5 becomes 8081.
  // The empty static_dir is kept as present but empty, not as unset.
  s = deserialize_server_settings(tree(R"({"host":8080,"port":8080.5,"static_dir":""})"), p);
  EXPECT_EQ(s.host, "8080");
  EXPECT_EQ(s.port, 8081);
  EXPECT_EQ(s.static_dir, std::optional<std::string>(""));
  // A boolean true is read as port 1.
  EXPECT_EQ(deserialize_server_settings(tree(R"({"port":true})"), p).port, 1);
  EXPECT_EQ(deserialize_server_settings(tree(R"({"port":0})"), p).port, 0);
  // An explicit null static_dir leaves it unset, the same as leaving it out.
  EXPECT_FALSE(deserialize_server_settings(tree(R"({"static_dir":null})"), p).static_dir.has_value());

  EXPECT_EQ(error_of([&] { deserialize_server_settings(tree(R"({"host":{"a":1}})"), p); }),
            "invalid type: map, expected a string for key `server.host`");
  // A negative port fails as the wrong type, while 65536 on the next line is the right type but
  // fails on range. The two cases give different message heads.
  EXPECT_EQ(error_of([&] { deserialize_server_settings(tree(R"({"port":-1})"), p); }),
            "invalid type: integer `-1`, expected an unsigned 64 bit or less integer for key `server.port`");
  EXPECT_EQ(error_of([&] { deserialize_server_settings(tree(R"({"port":65536})"), p); }),
            "invalid value: integer `65536`, expected an unsigned 16 bit integer for key `server.port`");
  // List items are reported by index.
  EXPECT_EQ(error_of([&] { deserialize_server_settings(tree(R"(["h", "x"])"), p); }),
            "invalid type: string \"x\", expected an integer for key `server[1]`");
}

TEST(OtherFlatSections, DefaultsAndConversions) {
  // Several sections are set in one document so that each conversion is checked within the
  // whole-root path.
  Settings s = read(R"("database":{"max_connections":0},"im":{"max_messages_per_conversation":2.5},)"
                    R"("eval":{"suites_dir":42},"scheduler":{"tick_interval_secs":"+45"})");
  // Zero is accepted for max_connections.
  EXPECT_EQ(s.database.max_connections, 0u);
  // The float 2.5 becomes 3, matching the port case where 8080.5 became 8081.
  EXPECT_EQ(s.im.max_messages_per_conversation, 3u);
  EXPECT_EQ(s.eval.suites_dir, "42");
  // A numeric string with a leading plus sign is accepted as 45, but "45s" is refused below.
  EXPECT_EQ(s.scheduler.tick_interval_secs, 45u);

  // The full root is written out here because read would set auth to null.
  s = deserialize_settings(tree(R"({"server":null,"database":null,"auth":{"username":"owner","password":12345},)"
                                R"("audit":{}})"));
  EXPECT_EQ(s.auth.username, "owner");
  // A numeric password is kept as its text, "12345".
  EXPECT_EQ(s.auth.password, "12345");
  // An empty audit map leaves both audit fields at their defaults.
  EXPECT_EQ(s.audit.hmac_key, kDevelopmentHmacKey);
  EXPECT_EQ(s.audit.signing_key_env, "KESTRUNE_AUDIT_SIGNING_KEY");

  // 4294967296 is one past the largest 32-bit unsigned value and is refused; 4294967295 on the
  // next line is accepted.
  EXPECT_EQ(read_error(R"("eval":{"max_iterations":4294967296})"),
            "invalid value: integer `4294967296`, expected an unsigned 32 bit integer for key `eval.max_iterations`");
  EXPECT_EQ(read(R"("eval":{"max_iterations":4294967295})").eval.max_iterations, 4294967295u);
  EXPECT_EQ(read_error(R"("im":{"max_messages_per_conversation":-1})"),
            "invalid type: integer `-1`, expected an unsigned 64 bit or less integer for key "
            "`im.max_messages_per_conversation`");
  EXPECT_EQ(read_error(R"("im":{"use_in_process_history":"maybe"})"),
            "invalid type: string \"maybe\", expected a boolean for key `im.use_in_process_history`");
  // A nonzero integer reads as true, whereas the string "maybe" above is refused.
  EXPECT_TRUE(read(R"("im":{"use_in_process_history":2})").im.use_in_process_history);
  EXPECT_EQ(read_error(R"("scheduler":{"tick_interval_secs":"45s"})"),
            "invalid type: string \"45s\", expected an integer for key `scheduler.tick_interval_secs`");
  EXPECT_EQ(read_error(R"("database":{"max_connections":4294967296})"),
            "invalid value: integer `4294967296`, expected an unsigned 32 bit integer for key "
            "`database.max_connections`");
}

// load_routes_from_db has one default when file_watch is absent and another when file_watch is
// given.
TEST(FileWatchSection, LoadRoutesFromDbHasTwoDefaults) {
  // Absent or null `file_watch`: the record default (false).
  EXPECT_FALSE(read("").scheduler.file_watch.load_routes_from_db);
  // A null file_watch behaves like an absent one, so the field stays false.
  EXPECT_FALSE(read(R"("scheduler":{"file_watch":null})").scheduler.file_watch.load_routes_from_db);
  // A mapping (or list) given without the key: true.
  auto fw = read(R"("scheduler":{"file_watch":{"enabled":true}})").scheduler.file_watch;
  EXPECT_TRUE(fw.enabled);
  // A file_watch map that leaves out the key turns load_routes_from_db on.
  EXPECT_TRUE(fw.load_routes_from_db);
  EXPECT_TRUE(fw.routes.empty());
  EXPECT_TRUE(read(R"("scheduler":{"file_watch":{}})").scheduler.file_watch.load_routes_from_db);
  // A one-item list fills enabled and still gets the true default for load_routes_from_db.
  EXPECT_TRUE(read(R"("scheduler":{"file_watch":[true]})").scheduler.file_watch.load_routes_from_db);
  // The string "off" is read as false.
  EXPECT_FALSE(read(R"("scheduler":{"file_watch":{"load_routes_from_db":"off"}})")
                   .scheduler.file_watch.load_routes_from_db);
}

TEST(FileWatchSection, Routes) {
  // Three route shapes are mixed: a map with a numeric job_id, a list with an extra third item,
  // and a map with an unknown nested member. Each must yield just job_id and path.
  auto routes = read(R"("scheduler":{"file_watch":{"routes":[{"job_id":42,"path":"/srv/in"},["j2","/tmp/x","extra"],)"
                     R"({"job_id":"j3","path":"p","other":{"deep":[1]}}]}})")
                    .scheduler.file_watch.routes;
  ASSERT_EQ(routes.size(), 3u);
  // The numeric job_id 42 becomes the text "42".
  EXPECT_EQ(routes[0], (FileWatchRoute{"42", "/srv/in"}));
  EXPECT_EQ(routes[1], (FileWatchRoute{"j2", "/tmp/x"}));
  EXPECT_EQ(routes[2], (FileWatchRoute{"j3", "p"}));
  // A null routes value gives an empty list.
  EXPECT_TRUE(read(R"("scheduler":{"file_watch":{"routes":null}})").scheduler.file_watch.routes.empty());

  struct Case {
    const char* routes;
    const char* message;
  } cases[] = {
      {R"({"a":1})", "invalid type: map, expected a sequence for key `scheduler.file_watch.routes`"},
      {R"("x")", "invalid type: string \"x\", expected a sequence for key `scheduler.file_watch.routes`"},
      {R"([{"job_id":"a","path":"p"},{"job_id":"b"}])",
       "missing configuration field \"scheduler.file_watch.routes[1].path\""},
      {R"([{"path":"p"}])", "missing configuration field \"scheduler.file_watch.routes[0].job_id\""},
      {R"([["only"]])",
       "invalid length 1, expected struct FileWatchRoute with 2 elements for key `scheduler.file_watch.routes[0]`"},
      {R"([[]])",
       "invalid length 0, expected struct FileWatchRoute with 2 elements for key `scheduler.file_watch.routes[0]`"},
      // A route given as one value: no key, as for any record.
      {R"([null])", "invalid type: unit value, expected struct FileWatchRoute"},
      {R"([7])", "invalid type: integer `7`, expected struct FileWatchRoute"},
      {R"([{"job_id":"a","path":[1]}])",
       "invalid type: sequence, expected a string for key `scheduler.file_watch.routes[0].path`"},
  };
  for (const auto& c : cases) {
    // Each routes value is placed inside scheduler.file_watch, so every message carries that
    // prefix plus any index.
    EXPECT_EQ(read_error(std::string(R"("scheduler":{"file_watch":{"routes":)") + c.routes + "}}"), c.message);
  }
}

TEST(SinkSection, FreeFormValues) {
  // Sink values are kept as free-form JSON, and the unknown member "fifth" is ignored.
  auto sinks = read(R"("scheduler":{"sinks":{"feishu":null,"email":"ops","inbox":{"url":"u","n":[1,2.5]},"fifth":1}})")
                   .scheduler.sinks;
  // A null sink and an absent sink both leave the optional unset.
  EXPECT_FALSE(sinks.feishu.has_value());
  EXPECT_FALSE(sinks.telegram.has_value());
  EXPECT_EQ(sinks.email, std::optional<kestrune::types::Json>("ops"));
  // The expected JSON lists its members in a different order from the input, and the test still
  // expects the two to compare equal.
  EXPECT_EQ(sinks.inbox, std::optional<kestrune::types::Json>(kestrune::types::parse_json(R"({"n":[1,2.5],"url":"u"})")));
  // A null sinks section gives the default record.
  EXPECT_EQ(read(R"("scheduler":{"sinks":null})").scheduler.sinks, SchedulerSinkSettings{});
}

TEST(HotlSection, DefaultsAndExpiry) {
  const HotlSettings defaults;
  // A null agent section and an empty hotl map both give the HotlSettings defaults.
  EXPECT_EQ(read(R"("agent":null)").agent.hotl, defaults);
  EXPECT_EQ(read(R"("agent":{"hotl":{}})").agent.hotl, defaults);
  EXPECT_TRUE(defaults.suspend_on_escalate);
  EXPECT_FALSE(defaults.redaction_policy_required);

  // The string "NO" reads as false for a field that defaults to true, and 1 reads as true.
  auto hotl = read(R"("agent":{"hotl":{"suspend_on_escalate":"NO","redaction_policy_required":1,)"
                   R"("expiry":{"tool_call":"1h 30m","tool_call.write_file":"30m","llm_call":"0"}}})")
                  .agent.hotl;
  EXPECT_FALSE(hotl.suspend_on_escalate);
  EXPECT_TRUE(hotl.redaction_policy_required);
  // Keys are kept exactly as written, dots included.
  EXPECT_EQ(hotl.expiry.at("tool_call"), Duration::from_seconds(5400));
  EXPECT_EQ(hotl.expiry.at("tool_call.write_file"), Duration::from_seconds(1800));
  // "0" gives a zero Duration, equal to the default-built one.
  EXPECT_EQ(hotl.expiry.at("llm_call"), Duration{});
  // A null expiry gives an empty map.
  EXPECT_TRUE(read(R"("agent":{"hotl":{"expiry":null}})").agent.hotl.expiry.empty());

  // A float is turned into the text "90.5" before the duration parse, and the message quotes that
  // text.
  EXPECT_EQ(read_error(R"("agent":{"hotl":{"expiry":{"x":90.5e0}}})"),
            "invalid value: string \"90.5\", expected a duration for key `agent.hotl.expiry.x`");
}

TEST(HotlSection, Refusals) {
  struct Case {
    const char* hotl;
    const char* message;
  } cases[] = {
      {R"({"expiry":{"tool_call":90}})",
       "invalid value: string \"90\", expected a duration for key `agent.hotl.expiry.tool_call`"},
      {R"({"expiry":{"tool_call":"1.5"}})",
       "invalid value: string \"1.5\", expected a duration for key `agent.hotl.expiry.tool_call`"},
      {R"({"expiry":{"tool_call":null}})",
       "invalid type: unit value, expected a string for key `agent.hotl.expiry.tool_call`"},
      {R"({"expiry":"1h"})", "invalid type: string \"1h\", expected a map for key `agent.hotl.expiry`"},
      {R"({"expiry":["1h"]})", "invalid type: sequence, expected a map for key `agent.hotl.expiry`"},
      {R"({"suspend_on_escalate":"maybe"})",
       "invalid type: string \"maybe\", expected a boolean for key `agent.hotl.suspend_on_escalate`"},
      {R"({"suspend_on_escalate":""})",
       "invalid type: string \"\", expected a boolean for key `agent.hotl.suspend_on_escalate`"},
  };
  // Each hotl value is placed inside agent, so every key path starts with agent.hotl.
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(std::string(R"("agent":{"hotl":)") + c.hotl + "}"), c.message);
  }
}

TEST(EmbedderSection, TaggedChoice) {
  // An absent memory section, a null memory section and a null embedder all give the in_memory
  // choice.
  EXPECT_EQ(read("").memory.embedder, EmbedderSettings::in_memory());
  EXPECT_EQ(read(R"("memory":null)").memory.embedder, EmbedderSettings::in_memory());
  EXPECT_EQ(read(R"("memory":{"embedder":null})").memory.embedder, EmbedderSettings::in_memory());
  // The in_memory kind ignores a host it does not use.
  EXPECT_EQ(read(R"("memory":{"embedder":{"kind":"in_memory","host":"ignored"}})").memory.embedder,
            EmbedderSettings::in_memory());
  // The ollama kind keeps host and drops the unknown model member.
  EXPECT_EQ(read(R"("memory":{"embedder":{"kind":"ollama","host":"http://127.0.0.1:11434","model":"x"}})")
                .memory.embedder,
            EmbedderSettings::ollama("http://127.0.0.1:11434"));
  // A numeric host is converted to text.
  EXPECT_EQ(read(R"("memory":{"embedder":{"kind":"ollama","host":11434}})").memory.embedder,
            EmbedderSettings::ollama("11434"));

  // Field errors name the missing field. An empty map is reported as missing kind, and kind is
  // matched case-sensitively.
  struct Case {
    const char* embedder;
    const char* message;
  } cases[] = {
      {R"({"kind":"ollama"})", "missing configuration field \"memory.embedder.host\""},
      {R"({"host":"h"})", "missing configuration field \"memory.embedder.kind\""},
      {R"({})", "missing configuration field \"memory.embedder.kind\""},
      {R"({"kind":"Ollama","host":"h"})",
       "unknown variant `Ollama`, expected `ollama` or `in_memory` for key `memory.embedder.kind`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier for key `memory.embedder.kind`"},
      {R"({"kind":"ollama","host":null})",
       "invalid type: unit value, expected a string for key `memory.embedder.host`"},
      {R"("in_memory")",
       "invalid type: string \"in_memory\", expected internally tagged enum EmbedderSettings for key "
       "`memory.embedder`"},
      {R"(["ollama","h"])",
       "invalid type: sequence, expected internally tagged enum EmbedderSettings for key `memory.embedder`"},
  };
  // Each embedder value is placed inside memory, so key paths start with memory.embedder.
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(std::string(R"("memory":{"embedder":)") + c.embedder + "}"), c.message);
  }
}

TEST(SecretSections, ErrorsHideTheValuesTheyFound) {
  // The secret text sits in a wrong-shaped auth or audit section: as a plain string, as a list
  // item, or beside a map.
  const char* cases[] = {
      R"({"server":null,"database":null,"auth":"s3cr3t-pass","audit":null})",
      R"({"server":null,"database":null,"auth":["owner","s3cr3t-pass",true],"audit":"s3cr3t-pass"})",
      R"({"server":null,"database":null,"auth":null,"audit":"s3cr3t-pass"})",
      R"({"server":null,"database":null,"auth":null,"audit":["s3cr3t-pass",{"a":1}]})",
  };
  for (const char* json : cases) {
    const std::string msg = error_of([&] { deserialize_settings(tree(json)); });
    // The case must fail first; otherwise the absence of the secret below would prove nothing.
    EXPECT_NE(msg, "<no error>") << json;
    // The secret's prefix must not appear anywhere in the message.
    EXPECT_EQ(msg.find("s3cr3t"), std::string::npos) << msg;
  }
  // The exact text still names the kind found, a string, while hiding its value.
  EXPECT_EQ(error_of([] { deserialize_settings(tree(R"({"server":null,"database":null,"auth":"s3cr3t","audit":null})")); }),
            "invalid type: string (value hidden), expected struct AuthSettings");
}

TEST(SettingsTree, WritesBackWhatItReads) {
  Settings s;
  // An empty static_dir checks that present-but-empty survives the round trip.
  s.server = {"0.0.0.0", 8443, std::string("")};
  s.database = {"sqlite:///var/lib/k.db", 0};
  // The password holds a quote, a colon and a hash, which the written tree must carry back
  // unchanged.
  s.auth = {"owner", "p\"w: #1"};
  s.audit.signing_key_env = "MY_KEY";
  s.scheduler.enabled = true;
  s.scheduler.tick_interval_secs = 5;
  s.scheduler.sinks.email = kestrune::types::parse_json(R"({"n":1.5,"to":["a@example.invalid"]})");
  s.scheduler.sinks.inbox = kestrune::types::Json("ops");
  // The job id "007" and the path "true" look like a number and a boolean but must come back as
  // text. The explicit false must also be written out, since a file_watch read without that key
  // defaults to true.
  s.scheduler.file_watch = {true, {{"j1", "/srv/in"}, {"007", "true"}}, false};
  s.im = {true, 0};
  s.eval = {"/suites", 12};
  s.agent.hotl.suspend_on_escalate = false;
  s.agent.hotl.expiry = {{"tool_call", Duration::from_seconds(5400)}, {"llm_call", Duration{0, 5}}};
  s.memory.embedder = EmbedderSettings::ollama("http://localhost:11434");

  // Writing the record to a tree and reading it back must give an equal record.
  EXPECT_EQ(deserialize_settings(to_config_value(s)), s);
  // The default record must also survive the round trip.
  EXPECT_EQ(deserialize_settings(to_config_value(Settings{})), Settings{});
}
