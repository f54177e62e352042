// The secret sweeps and the model backend choice of `serve`, end to end.
#include <gtest/gtest.h>

#include "serve_e2e_support.h"

using namespace kestrune::testing;

namespace {

// A 32-byte key in base64url.
constexpr const char* kAtRestKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Creates and migrates the store.
void migrate(const ServeEnv& e) {
  // ASSERT_EQ inside this void helper only leaves the helper on failure; the calling test records
  // the failure and carries on. The smoke run is what creates the tables that the later SQL
  // statements touch.
  ServerProcess smoke({"smoke"}, e.env());
  ASSERT_EQ(smoke.wait(), 0) << smoke.err();
}

// Runs serve until its banner, then Ctrl-C; standard error.
std::string serve_once(const ServeEnv& e, std::map<std::string, std::string> extra = {}) {
  // Start from the test environment's variables. Entries in `extra` then overwrite any variable
  // with the same name.
  auto env = e.env();
  for (auto& [k, v] : extra) env[k] = v;
  // Port 0 leaves the choice of port to the system. The banner then names the port actually bound.
  ServerProcess p({"serve", "--port", "0"}, env);
  // EXPECT rather than ASSERT, so the child is still interrupted and reaped even when the banner
  // never shows. Its standard error is returned either way.
  EXPECT_TRUE(p.wait_for_output("running at")) << p.err();
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  return p.err();
}

}  // namespace

TEST(ServeSecrets, StoredOAuthTokensNeedTheirKeyRing) {
  ServeEnv e;
  migrate(e);
  // Exactly one token row with no keyring configured, which is why the expected error says
  // "contains 1 row(s)".
  e.sql("INSERT INTO mcp_oauth_tokens (id, server_id, access_token, expires_at) "
        "VALUES ('t1', 's1', 'x', '2030-01-01T00:00:00Z')");
  // Without KESTRUNE_MCP_OAUTH_TOKEN_KEY, serve must exit 1 before binding. The check below also
  // expects no LlmRouter log line at all.
  ServerProcess p({"serve", "--port", "0"}, e.env());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("Error: mcp_oauth_tokens contains 1 row(s) but the encryption keyring is unavailable: "
                         "encryption key is required but not set.\n"
                         "Set KESTRUNE_MCP_OAUTH_TOKEN_KEY (32-byte base64url AES-256-GCM key) and restart.\n"),
            std::string::npos)
      << p.err();
  // Before any provider is listed.
  EXPECT_EQ(p.err().find("LlmRouter"), std::string::npos);

  // Same store and same single row, now with the key set. Start-up should proceed and report
  // rows=1.
  auto env = e.env();
  env["KESTRUNE_MCP_OAUTH_TOKEN_KEY"] = kAtRestKey;
  ServerProcess keyed({"serve", "--port", "0"}, env);
  EXPECT_TRUE(keyed.wait_for_output("running at")) << keyed.err();
  keyed.interrupt();
  EXPECT_EQ(keyed.wait(), 0);
  EXPECT_NE(keyed.err().find("mcp_oauth_tokens keyring loaded; refresh-token encryption-at-rest active rows=1"),
            std::string::npos);
}

TEST(ServeSecrets, ProviderKeysAreSealedOnceAKeyIsSet) {
  ServeEnv e;
  migrate(e);
  // The immediately invoked lambda builds a copy of the environment with a malformed at-rest key.
  // No --port is given because start-up fails before any bind.
  ServerProcess malformed({"serve"}, [&] {
    auto env = e.env();
    env["KESTRUNE_AT_REST_KEY"] = "not-a-key";
    return env;
  }());
  EXPECT_EQ(malformed.wait(), 1);
  EXPECT_NE(malformed.err().find("Error: load at-rest encryption key\n\nCaused by:\n    encryption error: "
                                 "encryption key KESTRUNE_AT_REST_KEY is malformed: "),
            std::string::npos)
      << malformed.err();

  // Two keys in clear, one empty, one absent.
  const std::string ids = e.sql("SELECT id FROM llm_providers ORDER BY id LIMIT 4");
  // Splits the newline-terminated query output into ids. For "a\nb\nc\n": s=0 finds n=1 and gives
  // "a", then s=2 gives "b", then s=4 gives "c", and s=6 ends the loop.
  std::vector<std::string> rows;
  for (size_t s = 0, n; s < ids.size(); s = n + 1) {
    n = ids.find('\n', s);
    rows.push_back(ids.substr(s, n - s));
  }
  // At least three rows are needed to get two cleartext keys and one empty key. Any fourth row is
  // left untouched.
  ASSERT_GE(rows.size(), 3u) << ids;
  e.sql("UPDATE llm_providers SET api_key = 'sk-one' WHERE id = '" + rows[0] + "'");
  e.sql("UPDATE llm_providers SET api_key = 'sk-two' WHERE id = '" + rows[1] + "'");
  e.sql("UPDATE llm_providers SET api_key = '' WHERE id = '" + rows[2] + "'");

  // First run has no key: the warning must appear and both cleartext keys must stay as written.
  const std::string without = serve_once(e);
  EXPECT_NE(without.find("WARN kestrune_core: serve: KESTRUNE_AT_REST_KEY is not set — provider API keys are stored "
                         "unencrypted"),
            std::string::npos)
      << without;
  // Query output ends in a newline, so a count of two reads "2\n".
  EXPECT_EQ(e.sql("SELECT count(*) FROM llm_providers WHERE api_key IN ('sk-one', 'sk-two')"), "2\n");

  // With the key set, count=2: the two non-empty keys are sealed and the empty one is skipped.
  const std::string first = serve_once(e, {{"KESTRUNE_AT_REST_KEY", kAtRestKey}});
  EXPECT_NE(first.find("encrypted pre-existing cleartext llm provider api keys at rest count=2"), std::string::npos)
      << first;
  EXPECT_EQ(first.find("KESTRUNE_AT_REST_KEY is not set"), std::string::npos);
  // Sealed values carry the "ksenc1:" prefix. Exactly the two former cleartext keys should now
  // have it.
  EXPECT_EQ(e.sql("SELECT count(*) FROM llm_providers WHERE api_key LIKE 'ksenc1:%'"), "2\n");
  // The empty key stays empty; its query output is the bare newline.
  EXPECT_EQ(e.sql("SELECT api_key FROM llm_providers WHERE id = '" + rows[2] + "'"), "\n");

  // A second keyed run finds no cleartext left, so the sweep logs nothing. This shows the sweep
  // only acts on unsealed values.
  const std::string second = serve_once(e, {{"KESTRUNE_AT_REST_KEY", kAtRestKey}});
  EXPECT_EQ(second.find("encrypted pre-existing"), std::string::npos);
}

TEST(ServeBackend, MockSwitchEmptyTableAndOllamaOverride) {
  ServeEnv e;
  migrate(e);
  // "TRUE" switches on the mock. Neither router wiring nor the empty-table banner may then appear.
  const std::string mock = serve_once(e, {{"KESTRUNE_LLM__MOCK", "TRUE"}});
  EXPECT_NE(mock.find("WARN kestrune_core: serve: KESTRUNE_LLM__MOCK set — using deterministic MockBackend"),
            std::string::npos);
  EXPECT_EQ(mock.find("LlmRouter wired"), std::string::npos);
  EXPECT_EQ(mock.find("No LLM providers are configured"), std::string::npos);

  // "yes" is not taken as the mock switch here; the real router is wired instead.
  const std::string yes = serve_once(e, {{"KESTRUNE_LLM__MOCK", "yes"}});
  EXPECT_NE(yes.find("serve: LlmRouter wired providers="), std::string::npos) << yes;

  const std::string before = e.sql("SELECT endpoint FROM llm_providers WHERE id = 'ollama-local'");
  const std::string moved = serve_once(e, {{"OLLAMA_HOST", " http://127.0.0.1:1 \t"}});
  EXPECT_NE(moved.find("INFO kestrune_core: serve: OLLAMA_HOST override applied to ollama-local "
                       "endpoint=http://127.0.0.1:1\n"),
            std::string::npos)
      << moved;
  // The stored endpoint is unchanged, so the override applies to the running process only.
  EXPECT_EQ(e.sql("SELECT endpoint FROM llm_providers WHERE id = 'ollama-local'"), before);

  // With every provider removed, serve falls back to the mock and prints the banner.
  e.sql("DELETE FROM llm_providers");
  const std::string empty = serve_once(e);
  const std::string banner =
      "\n! No LLM providers are configured — replies will come from the built-in\n"
      "! deterministic mock until you pick one of these:\n!\n"
      "!   local (no API key):  install Ollama, then:  ollama pull qwen2.5-coder\n"
      "!   cloud provider:      kestrune init   (interactive key setup)\n!\n"
      "! Re-check anytime with:  kestrune doctor\n\n";
  EXPECT_NE(empty.find("serve: llm_providers table is empty — falling back to MockBackend."), std::string::npos);
  EXPECT_NE(empty.find(banner), std::string::npos) << empty;
  // The log line must come before the banner in standard error.
  EXPECT_LT(empty.find("table is empty"), empty.find(banner));

  // An explicit mock switch ("1") suppresses the banner even though the table is empty.
  const std::string suppressed = serve_once(e, {{"KESTRUNE_LLM__MOCK", "1"}});
  EXPECT_EQ(suppressed.find("No LLM providers are configured"), std::string::npos);
}

TEST(ServeSecrets, TheAuditChainNeedsASigningKeyFromTheEnvironment) {
  ServeEnv e;
  // audit.hmac_key plays no part in serve; the key comes from the variable
  // audit.signing_key_env names.
  auto env = e.env();
  // Set so the test can show that serve ignores it. Only the variable named by SIGNING_KEY_ENV
  // supplies the key.
  env["KESTRUNE_AUDIT__HMAC_KEY"] = "a-configured-key-that-serve-ignores";
  env["KESTRUNE_AUDIT__SIGNING_KEY_ENV"] = "MY_AUDIT_KEY";
  ServerProcess without({"serve", "--port", "0"}, env);
  ASSERT_TRUE(without.wait_for_output("running at")) << without.err();
  // port().value() needs the banner; the ASSERT above guarantees it was seen.
  auto unavailable = parse_response(http_request(without.port().value(), "GET", "/v1/admin/audit/verify"));
  // With no key in MY_AUDIT_KEY, the audit endpoints answer 503, as the log line below states.
  EXPECT_EQ(unavailable.status, 503);
  without.interrupt();
  EXPECT_EQ(without.wait(), 0);
  EXPECT_NE(without.err().find("serve: audit signing key not set — /v1/admin/audit, /v1/admin/audit/verify, and "
                               "/v1/audit/exports will return 503 env=MY_AUDIT_KEY"),
            std::string::npos)
      << without.err();

  // The key goes under the name that KESTRUNE_AUDIT__SIGNING_KEY_ENV points to.
  env["MY_AUDIT_KEY"] = "k3y-from-the-environment";
  ServerProcess with({"serve", "--port", "0"}, env);
  ASSERT_TRUE(with.wait_for_output("running at")) << with.err();
  auto verified = parse_response(http_request(with.port().value(), "GET", "/v1/admin/audit/verify"));
  EXPECT_EQ(verified.status, 200) << verified.body;
  with.interrupt();
  EXPECT_EQ(with.wait(), 0);
  EXPECT_NE(with.err().find("serve: audit reader+verifier+exporter wired (SqliteAuditSink) env=MY_AUDIT_KEY"),
            std::string::npos);
  // The key's value itself must never be written to standard error.
  EXPECT_EQ(with.err().find("k3y-from-the-environment"), std::string::npos);
}
