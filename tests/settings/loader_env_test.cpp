/*
 * Drives load_settings from an explicit Environment map and checks the resulting Settings. It
 * covers the defaults, which variable names become keys, how their text converts into typed
 * fields, and the exact error text for refused values. Names carry the KESTRUNE_ prefix, separate
 * nested keys with double underscores and compare without regard to case; values keep their bytes.
 * The last test uses the overload that reads the process environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "settings/loader.h"
#include "settings/test_support.h"

using namespace kestrune::settings;
using kestrune::settings::testing::error_of;

namespace {

// Loads with env and returns the error text, so a test can compare the full message.
std::string load_error(const Environment& env) {
  return error_of([&] { load_settings(env); });
}

// Renders an optional as quoted text or "<absent>", so each row of the defaults table compares as
// plain strings.
std::string opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "<absent>"; }
std::string opt(const std::optional<kestrune::types::Json>& v) {
  return v ? kestrune::types::to_json_text(*v) : "<absent>";
}
std::string yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

TEST(LoadSettings, DefaultsOfEverySection) {
  const Settings s = load_settings(Environment{});
  struct Row {
    const char* key;
    std::string actual;
    std::string expected;
  } rows[] = {
      {"server.host", s.server.host, "127.0.0.1"},
      {"server.port", std::to_string(s.server.port), "7600"},
      {"server.static_dir", opt(s.server.static_dir), "<absent>"},
      {"database.url", s.database.url, ""},
      {"database.max_connections", std::to_string(s.database.max_connections), "16"},
      {"auth.username", s.auth.username, ""},
      {"auth.password", s.auth.password, ""},
      {"audit.hmac_key", s.audit.hmac_key, std::string(kDevelopmentHmacKey)},
      {"audit.hmac_key length", std::to_string(s.audit.hmac_key.size()), "31"},
      {"audit.signing_key_env", s.audit.signing_key_env, "KESTRUNE_AUDIT_SIGNING_KEY"},
      {"scheduler.enabled", yes_no(s.scheduler.enabled), "false"},
      {"scheduler.tick_interval_secs", std::to_string(s.scheduler.tick_interval_secs), "30"},
      {"scheduler.sinks.feishu", opt(s.scheduler.sinks.feishu), "<absent>"},
      {"scheduler.sinks.telegram", opt(s.scheduler.sinks.telegram), "<absent>"},
      {"scheduler.sinks.email", opt(s.scheduler.sinks.email), "<absent>"},
      {"scheduler.sinks.inbox", opt(s.scheduler.sinks.inbox), "<absent>"},
      {"scheduler.file_watch.enabled", yes_no(s.scheduler.file_watch.enabled), "false"},
      {"scheduler.file_watch.routes", std::to_string(s.scheduler.file_watch.routes.size()), "0"},
      {"scheduler.file_watch.load_routes_from_db", yes_no(s.scheduler.file_watch.load_routes_from_db), "false"},
      {"im.use_in_process_history", yes_no(s.im.use_in_process_history), "false"},
      {"im.max_messages_per_conversation", std::to_string(s.im.max_messages_per_conversation), "50"},
      {"eval.suites_dir", s.eval.suites_dir, "./eval-suites"},
      {"eval.max_iterations", std::to_string(s.eval.max_iterations), "0"},
      {"agent.hotl.suspend_on_escalate", yes_no(s.agent.hotl.suspend_on_escalate), "true"},
      {"agent.hotl.expiry", std::to_string(s.agent.hotl.expiry.size()), "0"},
      {"agent.hotl.redaction_policy_required", yes_no(s.agent.hotl.redaction_policy_required), "false"},
      {"memory.embedder.kind", s.memory.embedder.kind == EmbedderSettings::Kind::InMemory ? "in_memory" : "ollama",
       "in_memory"},
  };
  // Each row names its key on failure; the whole-struct comparison after the loop also covers
  // fields without a row.
  for (const auto& r : rows) EXPECT_EQ(r.actual, r.expected) << r.key;
  EXPECT_EQ(s, Settings{});
  // The eval section must match the separate default_eval_settings() helper, so the two stay in
  // step.
  EXPECT_EQ(default_eval_settings(), s.eval);
}

TEST(LoadSettings, VariablesOutsideTheSectionsAreIgnored) {
  // None of these names reaches a known key: another prefix, a single underscore after the
  // section, an empty or doubled separator and an unknown key under a known section all leave the
  // defaults intact.
  const Environment env = {
      {"KESTRUNE_AT_REST_KEY", "abc"},       {"KESTRUNE_LLM__MOCK", "1"}, {"PATH", "/bin"},
      {"KESTRUNE_IM_FEISHU__APP_ID", "x"},   {"KESTRUNEX_SERVER__PORT", "1"}, {"KESTRUNE_SERVER__", "1"},
      {"KESTRUNE_SERVER____PORT", "1"},      {"KESTRUNE_SERVER__HOSTNAME", "h"},
  };
  EXPECT_EQ(load_settings(env), Settings{});
}

TEST(LoadSettings, ServerPortFromTheEnvironment) {
  struct Case {
    const char* value;
    int port;  // -1: refused
    // A refused case with a null message is checked only for the generic integer wording, by
    // substring.
    const char* message;
  } cases[] = {
      {"8080", 8080, nullptr},
      {"+8080", 8080, nullptr},
      {"yes", 1, nullptr},
      {"TRUE", 1, nullptr},
      {"off", 0, nullptr},
      {"65535", 65535, nullptr},
      {"70000", -1,
       "invalid value: integer `70000`, expected an unsigned 16 bit integer for key `server.port` in the environment"},
      {"abc", -1,
       "invalid type: string \"abc\", expected an integer for key `server.port` in the environment"},
      {" 8080", -1, nullptr},
      {"0x1F90", -1, nullptr},
      {"80.5", -1, nullptr},
      {"", -1, nullptr},
  };
  // Variable values convert like text config values: yes, TRUE and off give 1, 1 and 0. 70000 is
  // an out-of-range value, while the other refusals are type errors.
  for (const auto& c : cases) {
    const Environment env = {{"KESTRUNE_SERVER__PORT", c.value}};
    if (c.port >= 0) {
      EXPECT_EQ(load_settings(env).server.port, c.port) << c.value;
    } else if (c.message != nullptr) {
      EXPECT_EQ(load_error(env), c.message) << c.value;
    } else {
      EXPECT_NE(load_error(env).find("expected an integer for key `server.port`"), std::string::npos) << c.value;
    }
  }
}

TEST(LoadSettings, NamesAreComparedWithoutRegardToCase) {
  // Both the prefix and the key segments match in any case.
  EXPECT_EQ(load_settings({{"kestrune_server__port", "9000"}}).server.port, 9000);
  EXPECT_EQ(load_settings({{"Kestrune_Server__Host", "0.0.0.0"}}).server.host, "0.0.0.0");
  // Values keep their case.
  EXPECT_EQ(load_settings({{"KESTRUNE_AUTH__USERNAME", "Owner"}}).auth.username, "Owner");
}

TEST(LoadSettings, NestedKeysAndTypedConversions) {
  const Environment env = {
      {"KESTRUNE_AGENT__HOTL__EXPIRY__TOOL_CALL", "45m"},
      {"KESTRUNE_AGENT__HOTL__SUSPEND_ON_ESCALATE", "off"},
      {"KESTRUNE_IM__USE_IN_PROCESS_HISTORY", "yes"},
      {"KESTRUNE_IM__MAX_MESSAGES_PER_CONVERSATION", "100"},
      {"KESTRUNE_SCHEDULER__ENABLED", "On"},
      {"KESTRUNE_SCHEDULER__TICK_INTERVAL_SECS", "5"},
      {"KESTRUNE_SCHEDULER__SINKS__FEISHU__URL", "https://hooks.example.invalid/x"},
      {"KESTRUNE_SCHEDULER__SINKS__EMAIL", "ops"},
      {"KESTRUNE_SERVER__STATIC_DIR", ""},
      {"KESTRUNE_DATABASE__URL", "sqlite:/tmp/k.db"},
      {"KESTRUNE_EVAL__MAX_ITERATIONS", "3"},
      {"KESTRUNE_AUDIT__SIGNING_KEY_ENV", "OTHER_VAR"},
  };
  const Settings s = load_settings(env);
  EXPECT_EQ(s.agent.hotl.expiry.size(), 1u);
  // "45m" under the expiry map creates the entry tool_call with 45 × 60 = 2700 s.
  EXPECT_EQ(s.agent.hotl.expiry.at("tool_call"), Duration::from_seconds(2700));
  EXPECT_FALSE(s.agent.hotl.suspend_on_escalate);
  EXPECT_TRUE(s.im.use_in_process_history);
  EXPECT_EQ(s.im.max_messages_per_conversation, 100u);
  EXPECT_TRUE(s.scheduler.enabled);
  EXPECT_EQ(s.scheduler.tick_interval_secs, 5u);
  // A variable naming a key inside a sink builds a JSON object {"url": ...}, while a variable
  // naming the sink itself gives a bare JSON string.
  EXPECT_EQ(s.scheduler.sinks.feishu,
            std::optional<kestrune::types::Json>(kestrune::types::parse_json(R"({"url":"https://hooks.example.invalid/x"})")));
  EXPECT_EQ(s.scheduler.sinks.email, std::optional<kestrune::types::Json>("ops"));
  EXPECT_FALSE(s.scheduler.sinks.telegram.has_value());
  // An empty value is a value.
  EXPECT_EQ(s.server.static_dir, std::optional<std::string>(""));
  EXPECT_EQ(s.database.url, "sqlite:/tmp/k.db");
  EXPECT_EQ(s.eval.max_iterations, 3u);
  EXPECT_EQ(s.audit.signing_key_env, "OTHER_VAR");
  // Untouched keys keep the defaults layer's values.
  EXPECT_EQ(s.server.port, 7600);
  EXPECT_EQ(s.audit.hmac_key, kDevelopmentHmacKey);
}

TEST(LoadSettings, WithoutAFileTheDefaultsLayerSuppliesLoadRoutesFromDb) {
  const Settings s = load_settings({{"KESTRUNE_SCHEDULER__FILE_WATCH__ENABLED", "true"}});
  EXPECT_TRUE(s.scheduler.file_watch.enabled);
  // Enabling file watching by variable does not turn load_routes_from_db on, because without a
  // file the defaults layer already holds false for it.
  EXPECT_FALSE(s.scheduler.file_watch.load_routes_from_db);
  EXPECT_TRUE(load_settings({{"KESTRUNE_SCHEDULER__FILE_WATCH__LOAD_ROUTES_FROM_DB", "1"}})
                  .scheduler.file_watch.load_routes_from_db);
}

TEST(LoadSettings, EmbedderFromTheEnvironment) {
  EXPECT_EQ(load_settings({{"KESTRUNE_MEMORY__EMBEDDER__KIND", "ollama"},
                           {"KESTRUNE_MEMORY__EMBEDDER__HOST", "http://10.0.0.2:11434"}})
                .memory.embedder,
            EmbedderSettings::ollama("http://10.0.0.2:11434"));
  // The base layer's kind stays in_memory, so a host alone is ignored.
  EXPECT_EQ(load_settings({{"KESTRUNE_MEMORY__EMBEDDER__HOST", "http://x"}}).memory.embedder,
            EmbedderSettings::in_memory());
  // Once the kind is ollama the host is required, and its absence is reported by path alone,
  // without an origin.
  EXPECT_EQ(load_error({{"KESTRUNE_MEMORY__EMBEDDER__KIND", "ollama"}}),
            "missing configuration field \"memory.embedder.host\"");
  // Names are case-insensitive, but the kind's value must match exactly, so OLLAMA is an unknown
  // variant.
  EXPECT_EQ(load_error({{"KESTRUNE_MEMORY__EMBEDDER__KIND", "OLLAMA"}}),
            "unknown variant `OLLAMA`, expected `ollama` or `in_memory` for key `memory.embedder.kind` in the environment");
}

TEST(LoadSettings, BooleanWordsFromTheEnvironment) {
  for (const char* v : {"Yes", "ON", "1", "true"}) {
    EXPECT_TRUE(load_settings({{"KESTRUNE_SCHEDULER__ENABLED", v}}).scheduler.enabled) << v;
  }
  for (const char* v : {"no", "OFF", "0", "False"}) {
    EXPECT_FALSE(load_settings({{"KESTRUNE_AGENT__HOTL__SUSPEND_ON_ESCALATE", v}}).agent.hotl.suspend_on_escalate)
        << v;
  }
  for (const char* v : {"maybe", "true1", ""}) {
    EXPECT_EQ(load_error({{"KESTRUNE_SCHEDULER__ENABLED", v}}),
              fmt::format("invalid type: string \"{}\", expected a boolean for key `scheduler.enabled` in the environment",
                          v));
  }
}

TEST(LoadSettings, AVariableThatReplacesASectionWithText) {
  // Text given for a whole section is reported against the section's struct name, with no key path
  // or origin.
  EXPECT_EQ(load_error({{"KESTRUNE_SERVER", "x"}}),
            "invalid type: string \"x\", expected struct ServerSettings");
  // A deeper variable refines the section instead of being wiped by it.
  EXPECT_EQ(load_settings({{"KESTRUNE_SERVER", "x"}, {"KESTRUNE_SERVER__PORT", "1"}}).server.port, 1);
  // A map or list field given as text is a type error at that key. A duration string that fails to
  // parse, such as a bare "90", is an invalid value instead.
  EXPECT_EQ(load_error({{"KESTRUNE_AGENT__HOTL__EXPIRY", "1h"}}),
            "invalid type: string \"1h\", expected a map for key `agent.hotl.expiry` in the environment");
  EXPECT_EQ(load_error({{"KESTRUNE_SCHEDULER__FILE_WATCH__ROUTES", "/srv"}}),
            "invalid type: string \"/srv\", expected a sequence for key `scheduler.file_watch.routes` in the environment");
  EXPECT_EQ(load_error({{"KESTRUNE_AGENT__HOTL__EXPIRY__TOOL_CALL", "90"}}),
            "invalid value: string \"90\", expected a duration for key `agent.hotl.expiry.tool_call` in the environment");
}

TEST(LoadSettings, NonUnicodeValues) {
  // A non-UTF-8 value is refused before any conversion. The message names the variable in lower
  // case without its prefix and shows the bad byte escaped as \xFF.
  EXPECT_EQ(load_error({{"KESTRUNE_SERVER__HOST", "ho\xFFst"}}),
            "env variable server__host contains non-Unicode data: \"ho\\xFFst\"");
  // Names that are not Unicode are skipped; variables without the prefix are
  // not looked at.
  EXPECT_EQ(load_settings({{"KESTRUNE_\xFF", "\xFF"}, {"OTHER", "\xFF"}}), Settings{});
}

TEST(LoadSettings, SecretsNeverAppearInErrors) {
  const std::string secret = "Sup3r-S3cret";
  const Environment cases[] = {
      {{"KESTRUNE_AUTH", secret}},
      {{"KESTRUNE_AUDIT", secret}},
      {{"KESTRUNE_AUTH__PASSWORD", secret + "\xFF"}},
      {{"KESTRUNE_AUDIT__HMAC_KEY", "\xC0" + secret}},
      {{"KESTRUNE_AT_REST_KEY", secret + "\xFE"}},
      {{"KESTRUNE_MCP_OAUTH_TOKEN_KEY", secret + "\xFE"}},
      {{"KESTRUNE_SCHEDULER__SINKS", secret}},
  };
  // Each case must fail: a section given as text, a non-UTF-8 value, or a non-UTF-8 variable
  // outside the sections. No message may contain any part of the secret.
  for (const auto& env : cases) {
    const std::string msg = load_error(env);
    EXPECT_NE(msg, "<no error>") << env.begin()->first;
    EXPECT_EQ(msg.find("S3cret"), std::string::npos) << msg;
  }
  // For a secret path, the non-Unicode message shows "(value hidden)" in place of the escaped
  // value.
  EXPECT_EQ(load_error({{"KESTRUNE_AUTH__PASSWORD", secret + "\xFF"}}),
            "env variable auth__password contains non-Unicode data: (value hidden)");
  // A password that is well-formed never fails at all: any text is a text.
  EXPECT_EQ(load_settings({{"KESTRUNE_AUTH__PASSWORD", secret}}).auth.password, secret);
}

TEST(LoadSettings, TheOverloadWithoutAnEnvironmentReadsTheProcess) {
  // A lower-case name also shows that names read from the process are matched without regard to
  // case.
  ASSERT_EQ(setenv("kestrune_im__max_messages_per_conversation", "77", 1), 0);
  const Settings s = load_settings();
  // The variable is removed right after loading and before the checks, so other tests see the
  // process environment unchanged.
  unsetenv("kestrune_im__max_messages_per_conversation");
  EXPECT_EQ(s.im.max_messages_per_conversation, 77u);
  // process_environment() reads the live environment, so the removed variable no longer appears.
  EXPECT_EQ(process_environment().count("kestrune_im__max_messages_per_conversation"), 0u);
}
