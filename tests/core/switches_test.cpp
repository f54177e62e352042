// Environment switches, owner exposure, notices and fixed error texts of the
// server start-up.
#include <gtest/gtest.h>

#include "audit/sqlite_sink.h"
#include "core/env_switches.h"
#include "core/exposure.h"
#include "core/startup_error.h"
#include "core/startup_notices.h"
#include "env_guard.h"

using namespace kestrune::core;
using kestrune::core::testing::EnvGuard;

// Each row checks one raw value against three parsers at once: strict_true_rule,
// extended_true_rule and the audit redaction switch. Reading across a row shows how they differ.
// "on" passes only the extended rule. "y", "2" and "enabled" pass neither rule. The redaction
// switch stays on for every value except an explicit false word or "0".
TEST(SwitchRules, EachRuleKeepsItsOwnWords) {
  // An absent value models an unset variable, and the three booleans are the expected outcome of
  // each rule for that value.
  struct Case {
    std::optional<std::string_view> value;
    bool strict, extended, default_on;
  };
  // Padded and mixed-case spellings exercise trimming and case folding. The last two rows show
  // that a value that is not valid UTF-8 is read as unset, even where its readable prefix is "1",
  // so the default-on switch stays true for them.
  const Case cases[] = {
      {std::nullopt, false, false, true},
      {"", false, false, true},
      {"   ", false, false, true},
      {"1", true, true, true},
      {"yes", true, true, true},
      {" TRUE ", true, true, true},
      {"True\t", true, true, true},
      {"1 ", true, true, true},
      {"\xC2\xA0yes\xE3\x80\x80", true, true, true},  // Unicode blanks trimmed
      {"on", false, true, true},
      {" On ", false, true, true},
      {"y", false, false, true},
      {"2", false, false, true},
      {"enabled", false, false, true},
      {"maybe", false, false, true},
      {"0", false, false, false},
      {"no", false, false, false},
      {"Off", false, false, false},
      {" FALSE ", false, false, false},
      {"ye\xFF", false, false, true},  // not UTF-8: as unset
      {"1\xFF", false, false, true},
  };
  for (const Case& c : cases) {
    // Labels each failure with the value in quotes, or with "unset", so a blank or padded value
    // can be told apart from an absent one in the test output.
    const std::string shown = c.value ? "\"" + std::string(*c.value) + "\"" : "unset";
    EXPECT_EQ(strict_true_rule(c.value), c.strict) << shown;
    EXPECT_EQ(extended_true_rule(c.value), c.extended) << shown;
    EXPECT_EQ(kestrune::audit::audit_redact_pii_switch(c.value), c.default_on) << shown;
  }
}

// The readers take no arguments and read the environment on every call, so changing a variable
// through the guard between two calls changes the answer. Egress and the MCP publish override both
// reject "on", so they follow the strict rule. The unauthenticated non-loopback switch accepts
// "on", so it follows the extended rule.
TEST(SwitchRules, ReadersUseTheirOwnRuleAtTheMomentOfTheCall) {
  EnvGuard env;
  env.set(std::string(kCodingAllowExecEnv), " TRUE ");
  env.set(std::string(kCodingAllowEgressEnv), "on");
  env.set(std::string(kAllowUnauthenticatedNonloopbackEnv), "on");
  env.set(std::string(kDemoToolsEnv), "1 ");
  EXPECT_TRUE(coding_exec_allowed());
  EXPECT_FALSE(coding_egress_allowed());
  EXPECT_TRUE(allow_unauthenticated_nonloopback());
  EXPECT_TRUE(demo_tools_enabled());
  // Demo tools reject "enabled", which is not one of the shared true words, so the same reader
  // flips from true to false within one test.
  env.set(std::string(kDemoToolsEnv), "enabled");
  EXPECT_FALSE(demo_tools_enabled());
  env.set(std::string(kMcpPublishAllowUnauthenticatedEnv), " Yes");
  EXPECT_TRUE(mcp_publish_allow_unauthenticated());
  env.set(std::string(kMcpPublishAllowUnauthenticatedEnv), "on");
  EXPECT_FALSE(mcp_publish_allow_unauthenticated());
}

// These two switches use neither shared rule and do no trimming, so " 1" and "true " are off and
// "" counts as off. The mock switch folds case on "true" but rejects "yes". The publish switch
// accepts only "1", lowercase "true" and lowercase "yes".
TEST(SwitchRules, ExactSwitches) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> value;
    bool mock, publish;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"1", true, true},       {"true", true, true},   {"TRUE", true, false},
      {"tRuE", true, false},        {"yes", false, true},    {"Yes", false, false},  {"on", false, false},
      {" 1", false, false},         {"true ", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    // Both variables get the same value in each round, so one row checks both readers against
    // identical input; a nullopt row stands for an unset variable.
    env.set(std::string(kLlmMockEnv), c.value);
    env.set(std::string(kMcpPublishEnv), c.value);
    EXPECT_EQ(llm_mock_enabled(), c.mock) << (c.value ? *c.value : "unset");
    EXPECT_EQ(mcp_publish_enabled(), c.publish) << (c.value ? *c.value : "unset");
  }
}

// The workspace path is neither trimmed nor checked for UTF-8. An empty value counts as unset, and
// any other value becomes the path exactly as given, padding and invalid byte included.
TEST(SwitchRules, CodingWorkspaceIsTakenByteForByte) {
  EnvGuard env;
  env.set(std::string(kCodingWorkspaceEnv), std::nullopt);
  EXPECT_EQ(coding_workspace_from_env(), std::nullopt);
  env.set(std::string(kCodingWorkspaceEnv), "");
  EXPECT_EQ(coding_workspace_from_env(), std::nullopt);
  env.set(std::string(kCodingWorkspaceEnv), "  /srv/ws \xFF ");
  EXPECT_EQ(coding_workspace_from_env(), std::filesystem::path("  /srv/ws \xFF "));
}

TEST(Exposure, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},    {"LOCALHOST", true},         {"LocalHost", true},      {"127.0.0.1", true},
      {"127.1.2.3", true},    {"127.255.255.255", true},   {"::1", true},            {"0:0:0:0:0:0:0:1", true},
      {"localhost.", false},  {"localhost:7600", false},   {" localhost", false},    {"0.0.0.0", false},
      {"::", false},          {"[::1]", false},            {"::ffff:127.0.0.1", false}, {"128.0.0.1", false},
      {"127.1", false},       {"127.0.0.01", false},       {"192.168.1.20", false},  {"example.com", false},
      {"", false},            {"::1%lo", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
  // The explicit length of 11 keeps the NUL and the byte after it. This checks that the whole view
  // is compared, not just the part before the NUL.
  EXPECT_FALSE(is_loopback_host(std::string_view("127.0.0.1\0x", 11)));
}

// check_exposure lets a loopback host through, and lets any host through when owner auth is on.
// Otherwise it throws unless the override variable passes the extended true rule. The refusal text
// is compared in full, so any change to its wording must be made here too.
TEST(Exposure, RefusesNonLoopbackWithoutOwnerAuthUnlessAllowed) {
  EnvGuard env;
  env.set(std::string(kAllowUnauthenticatedNonloopbackEnv), std::nullopt);
  EXPECT_NO_THROW(check_exposure("127.8.9.10", false));
  EXPECT_NO_THROW(check_exposure("0.0.0.0", true));
  // A try block is used rather than EXPECT_THROW so that the exact message can be compared;
  // ADD_FAILURE records the case where nothing was thrown.
  try {
    check_exposure("0.0.0.0", false);
    ADD_FAILURE() << "not refused";
  } catch (const kestrune::types::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "refusing to start: binding non-loopback host `0.0.0.0` with owner auth DISABLED would expose the "
              "entire /v1 API to the network unauthenticated. Fix one of:\n"
              "  1) set auth.username + auth.password (KESTRUNE_AUTH__USERNAME / __PASSWORD), or\n"
              "  2) bind loopback (KESTRUNE_SERVER__HOST=127.0.0.1), or\n"
              "  3) (NOT recommended — only behind a trusted proxy) set KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK=1");
  }
  // " On " is accepted because the override trims and folds case under the extended rule. "2" is
  // not a true word, so the refusal returns. A bracketed IPv6 loopback still counts as
  // non-loopback.
  env.set(std::string(kAllowUnauthenticatedNonloopbackEnv), " On ");
  EXPECT_NO_THROW(check_exposure("192.168.1.20", false));
  env.set(std::string(kAllowUnauthenticatedNonloopbackEnv), "2");
  EXPECT_THROW(check_exposure("192.168.1.20", false), kestrune::types::Error);
  EXPECT_THROW(check_exposure("[::1]", false), kestrune::types::Error);
}

// The banner is pinned by its length, its opening line, its closing line and its count of line
// breaks. The port message is compared whole.
TEST(StartupNotices, BannerAndPortInUseTexts) {
  const std::string banner = no_provider_banner();
  EXPECT_EQ(banner.size(), 310u);
  EXPECT_EQ(banner.rfind("\n! No LLM providers are configured — replies will come from the built-in\n", 0), 0u);
  EXPECT_EQ(banner.substr(banner.size() - 42), "! Re-check anytime with:  kestrune doctor\n");
  EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 8);

  // The port appears in the first line, the health-check URL and the lsof hint, while the host
  // appears only in the first line.
  EXPECT_EQ(port_in_use_message("127.0.0.1", 7600),
            "✗ cannot start: port 7600 on 127.0.0.1 is already in use.\n"
            "\n"
            "Three ways out:\n"
            "  1. another kestrune may already be running — check: curl http://localhost:7600/healthz\n"
            "  2. serve on a different port:               KESTRUNE_SERVER__PORT=7601 kestrune serve\n"
            "  3. find and stop whatever holds the port:   lsof -i :7600  (then kill <pid>)");
  // The suggested port is fixed, not one above the configured one.
  EXPECT_NE(port_in_use_message("0.0.0.0", 9000).find("KESTRUNE_SERVER__PORT=7601"), std::string::npos);
}

// Each StartupError factory puts a fixed label before its argument and passes the inner text
// through untouched, so nested messages keep their own prefixes. debug() wraps the what() text in
// quotes inside DecisionReplay(...).
TEST(StartupErrors, Texts) {
  EXPECT_EQ(std::string(StartupError::list_personas("database error: x").what()), "list personas: database error: x");
  EXPECT_EQ(std::string(StartupError::list_teams("e").what()), "list teams: e");
  EXPECT_EQ(std::string(StartupError::create_persona("p", "duplicate persona name: p").what()),
            "create persona p: duplicate persona name: p");
  EXPECT_EQ(std::string(StartupError::missing_lead_persona("pack/lead").what()),
            "derived lead persona 'pack/lead' missing");
  EXPECT_EQ(std::string(StartupError::create_team("t", "e").what()), "create team t: e");
  EXPECT_EQ(std::string(StartupError::anomaly_registry_poisoned().what()), "anomaly registry poisoned");
  EXPECT_EQ(std::string(StartupError::file_watch_start("inotify").what()), "file_watch source start: inotify");
  auto replay = StartupError::decision_replay("storage error: database error: locked");
  EXPECT_EQ(std::string(replay.what()), "HOTL decision registry boot replay failed: storage error: database error: locked");
  EXPECT_EQ(replay.debug(), "DecisionReplay(\"HOTL decision registry boot replay failed: storage error: database "
                            "error: locked\")");
}
