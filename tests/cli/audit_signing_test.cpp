// The signing key of local commands and their audit appender, on migrated
// stores: which key is chosen and when it is refused, and that appends go
// into the same verifying chain as another process's.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "audit/chain_fixture.h"
#include "cli/audit_signing.h"
#include "log/log_capture.h"
#include "scheduler/sink_audit_appender.h"
#include "test_paths.h"

namespace kestrune::cli {
namespace {

using audit::testing::AuditStore;
using audit::testing::at_second;
using audit::testing::entry;
using audit::testing::sqlite3_cli;
using storage::testing::run_async;

// The map is moved into the lambda, so the lookup stays valid after the caller's map is gone. A
// name not in the map reads as unset (nullopt), which differs from a present empty value.
types::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Precedence: a usable variable wins silently. Otherwise the configured hmac_key is used with a
// warning, and the configured key is refused when it is the built-in development key or empty.
TEST(AuditSigningKey, ChoosesTheVariableThenAConfiguredKeyAndRefusesTheBuiltInOne) {
  // The `{}` is filled with the variable name through fmt::runtime at the comparison below.
  const std::string refusal =
      "refusing to sign the audit chain with the well-known dev key: set a real key in env `{}` (or override "
      "`audit.hmac_key` in config). A chain signed with the published dev key can be forged and would not verify "
      "against the server's chain.";
  const std::string dev(settings::kDevelopmentHmacKey);
  struct Case {
    std::string name;
    std::optional<std::string> variable;  // value of the signing variable
    std::string hmac_key;
    std::optional<std::string> key;  // nullopt: refused
    bool warns;
  };
  // Traces: " env key " comes back with its spaces, so nothing is trimmed. An empty variable
  // counts as unset and falls to the built-in key, which is refused. "\xff\xfe" is not UTF-8, so
  // it is ignored and "config-key" is used with a warning. dev + "x" is accepted, so the built-in
  // key is matched exactly, not by prefix.
  const std::vector<Case> cases = {
      {"variable wins over the built-in key", " env key ", dev, " env key ", false},
      {"variable wins over a configured key", "env-key", "config-key", "env-key", false},
      {"empty variable, built-in key", "", dev, std::nullopt, false},
      {"unset variable, empty key", std::nullopt, "", std::nullopt, false},
      {"non-UTF-8 variable falls back", std::string("\xff\xfe"), "config-key", "config-key", true},
      {"unset variable, configured key", std::nullopt, "config-key", "config-key", true},
      {"built-in key with one more byte is not the built-in key", std::nullopt, dev + "x", dev + "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::AuditSettings audit;
    audit.hmac_key = c.hmac_key;
    audit.signing_key_env = "KR_TEST_SIGNING";
    std::map<std::string, std::string> vars;
    if (c.variable) vars["KR_TEST_SIGNING"] = *c.variable;
    // A fresh capture per case, so warnings from one case never count toward the next.
    testing_log::LogCapture log("warn");
    if (c.key) {
      EXPECT_EQ(resolve_audit_signing_key(audit, env_of(vars)), *c.key);
    } else {
      try {
        resolve_audit_signing_key(audit, env_of(vars));
        ADD_FAILURE() << "not refused";
      } catch (const types::Error& e) {
        EXPECT_EQ(e.display(), fmt::format(fmt::runtime(refusal), "KR_TEST_SIGNING"));
      }
    }
    // The warning names the variable and must appear exactly once, only in the cases where the key
    // came from config.
    auto warnings = log.matching("audit chain signing with config-provided `audit.hmac_key` (env KR_TEST_SIGNING "
                                 "unset) — prefer the env var for production");
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u);
    // Each warning carries the kestrune_cli::commands target, checked so it stays attributed to
    // the command layer.
    for (auto& w : warnings) EXPECT_NE(w.find("kestrune_cli::commands"), std::string::npos) << w;
  }
}

// Entry i has its own resource, details and timestamp at second i, so rows from different calls
// stay distinguishable.
audit::AuditEntry schedule_entry(int i) {
  return entry("cli:owner", "schedule.create", "job:" + std::to_string(i), types::Json{{"i", i}}, at_second(i));
}

TEST(CliAuditAppender, ChainsFromTheGenesisAndWritesOnlyWhenAwaited) {
  AuditStore s;
  // The appender writes through the store's own pool and signs with the fixture key, which
  // s.verify() also uses.
  CliAuditAppender appender(local_audit_sink(s.store().pool(), std::string(audit::testing::kKey)));
  {
    // Built and dropped without being awaited.
    auto unawaited = appender.append(schedule_entry(0));
  }
  EXPECT_EQ(s.rows(), 0);

  run_async(appender.append(schedule_entry(1)));
  run_async(appender.append(schedule_entry(2)));
  EXPECT_EQ(s.rows(), 2);
  // The genesis row chains from 32 zero bytes, and row 2's prev_hmac equals row 1's hmac.
  EXPECT_EQ(s.store().count("SELECT count(*) FROM audit_log WHERE id = 1 AND prev_hmac = zeroblob(32)"), 1);
  EXPECT_EQ(s.store().count("SELECT count(*) FROM audit_log a JOIN audit_log b ON b.id = 1 "
                            "WHERE a.id = 2 AND a.prev_hmac = b.hmac"),
            1);
  // Redaction is off: the owner's text is stored as written.
  run_async(appender.append(entry("cli:owner", "schedule.create", "job:mail",
                                  types::Json{{"to", "owner@example.com"}}, at_second(3))));
  // The email survives verbatim in details, confirming that no redaction runs on this path.
  EXPECT_EQ(s.store().count("SELECT count(*) FROM audit_log WHERE details LIKE '%owner@example.com%'"), 1);
  EXPECT_TRUE(s.verify().ok);
}

TEST(CliAuditAppender, AHeadRowWithAShortHmacFailsEveryAppendAndAddsNothing) {
  AuditStore s;
  s.append_numbered(2);
  // Corrupts the head row through the sqlite3 tool, outside the pool: 31 bytes where 32 are
  // expected.
  sqlite3_cli(s.path(), "UPDATE audit_log SET hmac = zeroblob(31) WHERE id = 2");
  CliAuditAppender appender(local_audit_sink(s.store().pool(), std::string(audit::testing::kKey)));
  // Two attempts: each append reads the bad head again and fails the same way, and neither one
  // adds a row.
  for (int i = 0; i < 2; ++i) {
    try {
      run_async(appender.append(schedule_entry(10 + i)));
      ADD_FAILURE() << "append succeeded";
    } catch (const scheduler::AuditAppendError& e) {
      EXPECT_EQ(e.display(), "invalid hmac length");
    }
  }
  EXPECT_EQ(s.rows(), 2);
}

TEST(CliAuditAppender, AppendsBesideASecondProcessIntoOneVerifyingChain) {
  constexpr int kMine = 150, kOther = 150;
  AuditStore s;
  CliAuditAppender appender(local_audit_sink(s.store().pool(), std::string(audit::testing::kKey)));
  // The helper takes the store path, the same key and a row count. Path and key are single-quoted
  // for the shell.
  std::string command = kestrune::testing::build_path(KESTRUNE_AUDIT_APPEND_TOOL) + " '" + s.path() + "' '" +
                        std::string(audit::testing::kKey) + "' " + std::to_string(kOther);
  // popen starts the helper at once, so its 150 appends race with the 150 from the loop below on
  // the same file.
  FILE* other = ::popen(command.c_str(), "r");
  ASSERT_NE(other, nullptr);
  for (int i = 0; i < kMine; ++i) run_async(appender.append(schedule_entry(i)));
  // pclose yields the helper's exit status; 0 means all of its appends succeeded.
  EXPECT_EQ(::pclose(other), 0);
  EXPECT_EQ(s.rows(), kMine + kOther);
  // 300 rows that verify with no failing id, so the interleaved writers never forked or broke the
  // chain.
  EXPECT_EQ(s.verify(), (audit::ChainVerification{true, static_cast<uint64_t>(kMine + kOther), std::nullopt}));
}

}  // namespace
}  // namespace kestrune::cli
