// `kestrune demo-seed` end to end through the program on a store under a
// temporary data directory, checked with the sqlite3 tool and the chain
// verifier; the audit trail's failure on its own store.
#include <gtest/gtest.h>

#include "audit/audit_bridge.h"
#include "audit/chain_fixture.h"
#include "cli/demo_seed.h"
#include "run_binary.h"

namespace kestrune::cli {
namespace {

using audit::testing::command_output;
using kestrune::testing::RunOptions;
using kestrune::testing::RunResult;
using kestrune::testing::run_kestrune;

constexpr std::string_view kDemoKey = "demo-seed-test-key";

// One temporary directory is both HOME and XDG_DATA_HOME; the program creates the store at
// kestrune/data.db.
class DemoStore {
 public:
  std::string db() const { return dir_.file("kestrune/data.db"); }
  // With with_key false, the signing variable is unset, so the run falls to the built-in key,
  // which seeding refuses.
  RunResult seed(std::vector<std::string> args, bool with_key) const {
    args.insert(args.begin(), "demo-seed");
    RunOptions o;
    o.env["XDG_DATA_HOME"] = dir_.path().string();
    o.env["HOME"] = dir_.path().string();
    if (with_key) o.env["KESTRUNE_AUDIT_SIGNING_KEY"] = std::string(kDemoKey);
    return run_kestrune(args, o);
  }
  // Fails the test if the sqlite3 tool exits non-zero, so a missing table shows up as a failure
  // and not as empty output.
  std::string sql(const std::string& statement) const {
    auto r = command_output("sqlite3 '" + db() + "' \"" + statement + "\"");
    EXPECT_EQ(r.status, 0) << statement;
    return r.out;
  }
  // Opens its own one-connection pool and verifies with kDemoKey, the key the seeding runs were
  // given.
  audit::ChainVerification verify() const {
    auto sink = std::make_shared<const audit::SqliteAuditSink>(std::string(kDemoKey), storage::open_store_blocking(db(), 1),
                                                               false);
    return storage::testing::run_async(audit::SqliteAuditBridge(sink).verify_audit_chain());
  }
  // Row counts of the demo tables, in one line.
  std::string demo_counts() const {
    return sql(
        "SELECT (SELECT count(*) FROM sessions WHERE id GLOB 'demo_sess_*') || ' ' || (SELECT count(*) FROM messages) "
        "|| ' ' || (SELECT count(*) FROM scheduled_jobs) || ' ' || (SELECT count(*) FROM token_usage) || ' ' || "
        "(SELECT count(*) FROM incidents) || ' ' || (SELECT count(*) FROM incident_rcas) || ' ' || (SELECT count(*) "
        "FROM personas WHERE name LIKE '[demo]%') || ' ' || (SELECT count(*) FROM expert_teams)");
  }

 private:
  storage::testing::TempDir dir_;
};

// The exact stdout of a successful seed, compared in full below.
const std::string kSummary =
    "✓ demo 数据已就绪（写入 serve 使用的同一个 SQLite 库）：\n"
    "  · 审计链       13 条（经真实 HMAC 链签名，verify 通过）\n"
    "  · 会话/消息     2 个会话 / 6 条消息\n"
    "  · 定时任务      2 个（cron 巡检 + webhook 冒烟）\n"
    "  · token 用量   15 条（基线 ~1000 + 末尾 spike ~8200，可触发 z-score 异常）\n"
    "  · 事件/RCA      1 个事件（含根因分析，状态 resolved）\n"
    "  · 专家团队      1 个团队 / 3 个 persona（指挥官 + SRE + 安全审计）\n"
    "\n"
    "现场看哪些 pane：\n"
    "  · 活动历史 / Activity   → 审计链 + 校验徽章（绿）；含 1 条 policy.deny（consult 拦截）\n"
    "  · 会话 / Today          → 两个示例对话（治理 / 运维）\n"
    "  · 定时任务 / Schedule   → 每日 dashboard 巡检 + 部署 webhook\n"
    "  · 异常监控 / Anomaly    → token 用量末尾 spike，fire-now / 回测可检出\n"
    "  · 事件 / Incidents      → checkout-api 错误率事件 + RCA\n"
    "  · 专家团队 / Experts    → [demo] 事件响应团队（指挥官领衔，可在对话页选用）\n"
    "  · 用量统计 / Stats      → `kestrune stats --by day` 可见 spike\n"
    "\n"
    "提示：审计链是 append-only，`--reset` 不会删除已签名的审计行（删除会破坏 HMAC 链）；\n"
    "      其余 demo 数据（会话/任务/用量/事件）会被 --reset 清除。\n";

TEST(DemoSeed, SeedsOnceSignsIntoTheChainAndResetKeepsUserRowsAndAuditRows) {
  DemoStore s;
  // Without a key: the store is created and migrated, nothing is seeded.
  auto refused = s.seed({}, false);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("refusing to sign the audit chain with the well-known dev key"), std::string::npos)
      << refused.err;
  EXPECT_EQ(s.demo_counts(), "0 0 0 0 0 0 0 0\n");

  // A user's sessions that a LIKE pattern would also match.
  s.sql("INSERT INTO sessions (id, user_id, model) VALUES ('demoXsessY', 'u', 'm'), ('DEMO_SESS_x', 'u', 'm')");

  auto first = s.seed({}, true);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, kSummary);
  // After seeding: 2 sessions, 6 messages, 2 jobs, 15 usage rows, 1 incident, 1 RCA, 3 personas
  // and 1 team.
  EXPECT_EQ(s.demo_counts(), "2 6 2 15 1 1 3 1\n");
  EXPECT_EQ(s.sql("SELECT group_concat(id, ' ') FROM (SELECT id FROM messages ORDER BY id)"),
            "demo_sess_governance_msg_00 demo_sess_governance_msg_01 demo_sess_governance_msg_02 "
            "demo_sess_governance_msg_03 demo_sess_ops_msg_00 demo_sess_ops_msg_01\n");
  EXPECT_EQ(s.sql("SELECT content FROM messages WHERE id = 'demo_sess_ops_msg_00'"),
            "[{\"type\":\"text\",\"text\":\"每天早上帮我巡检一下核心 dashboard，有异常就报警。\"}]\n");
  // Fourteen baseline totals between 960 and 1036, then the 8200 spike last in time order.
  EXPECT_EQ(s.sql("SELECT group_concat(total_tokens, ' ') FROM (SELECT total_tokens FROM token_usage ORDER BY ts)"),
            "960 997 1034 990 1027 983 1020 976 1013 969 1006 962 999 1036 8200\n");
  // 672 + 288 = 960, the first total. The bare "|" shows user_id is an empty string; a NULL would
  // have blanked the whole line.
  EXPECT_EQ(s.sql("SELECT prompt_tokens || '+' || completion_tokens || ' ' || user_id || '|' FROM token_usage "
                  "ORDER BY ts LIMIT 1"),
            "672+288 |\n");
  // Name-based ids: the incident and report as 16-byte blobs, personas and
  // team as text (values of Python's uuid.uuid5(uuid.NAMESPACE_OID, ...)).
  EXPECT_EQ(s.sql("SELECT typeof(id) || ' ' || hex(id) FROM incidents"), "blob BC735574C02C55E1A9076B8DB60E8C1B\n");
  EXPECT_EQ(s.sql("SELECT hex(id) || ' ' || hex(incident_id) FROM incident_rcas"),
            "B16143E059EF55D5A9DC5885EF273E89 BC735574C02C55E1A9076B8DB60E8C1B\n");
  EXPECT_EQ(s.sql("SELECT id || ' ' || member_persona_ids FROM expert_teams"),
            "db6f017f-3edd-520c-9e7c-43d310402fb5 "
            "[\"d3913b78-af14-56f0-9702-89300b0de373\",\"5ca9c8cb-3d0f-5ad9-9dc8-4f3c8776a0a1\","
            "\"f4bb4765-8fdc-50d6-8749-cfca2da6a1a0\"]\n");
  // 334 is a byte length, since the CAST to BLOB makes length() count bytes and not characters.
  EXPECT_EQ(s.sql("SELECT json_extract(action_items, '$[0].priority') || ' ' || json_array_length(action_items) || "
                  "' ' || length(CAST(raw_markdown AS BLOB)) FROM incident_rcas"),
            "P0 3 334\n");
  EXPECT_EQ(s.sql("SELECT retry_policy || ' ' || trigger FROM scheduled_jobs WHERE id = 'demo_job_dashboard'"),
            "{\"max_attempts\":3,\"initial_backoff_secs\":30,\"multiplier\":2.0,\"max_backoff_secs\":3600} "
            "{\"type\":\"cron\",\"expr\":\"0 0 9 * * *\"}\n");
  // The first trail row's resource is "user:" followed by the owner, which is empty in this run.
  EXPECT_EQ(s.sql("SELECT resource FROM audit_log WHERE id = 1"), "user:\n");
  EXPECT_EQ(s.sql("SELECT count(*) FROM audit_log WHERE actor = 'cli:demo-seed'"), "13\n");
  // The genesis prev_hmac is 32 zero bytes, printed as 64 hex zeros.
  EXPECT_EQ(s.sql("SELECT hex(prev_hmac) FROM audit_log WHERE id = 1"), std::string(64, '0') + "\n");
  EXPECT_EQ(s.verify(), (audit::ChainVerification{true, 13u, std::nullopt}));

  // A second seed leaves the demo counts unchanged but appends another 13 signed rows: 13 + 13 =
  // 26, still verifying.
  auto second = s.seed({}, true);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(s.demo_counts(), "2 6 2 15 1 1 3 1\n");
  EXPECT_EQ(s.verify(), (audit::ChainVerification{true, 26u, std::nullopt}));

  // Reset needs no key and signs nothing: the chain stays at 26 rows.
  auto reset = s.seed({"--reset"}, false);
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out, "✓ demo 数据已清除（审计链 append-only，未删除已签名的审计行）。\n");
  EXPECT_EQ(s.demo_counts(), "0 0 0 0 0 0 0 0\n");
  // Only the two user sessions remain, the ones the GLOB excluded.
  EXPECT_EQ(s.sql("SELECT group_concat(id, ' ') FROM (SELECT id FROM sessions ORDER BY id)"),
            "DEMO_SESS_x demoXsessY\n");
  EXPECT_EQ(s.verify(), (audit::ChainVerification{true, 26u, std::nullopt}));
  // A reset with nothing to clear succeeds the same way.
  EXPECT_EQ(s.seed({"--reset"}, false).out, reset.out);
}

TEST(DemoSeed, ATakenPersonaNameFailsTheTeamStepUnderItsContextsAndKeepsEarlierRows) {
  DemoStore s;
  // A reset on a fresh data directory exits 0 and leaves a migrated store, ready for the insert
  // below.
  ASSERT_EQ(s.seed({"--reset"}, false).status, 0);  // creates and migrates the store
  s.sql("INSERT INTO personas (id, name) VALUES ('mine', '[demo] SRE 值班专家')");
  auto r = s.seed({}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The contexts must appear in this order in stderr, outermost first, each searched from where
  // the previous one was found.
  const std::vector<std::string> chain = {"seed demo data", "seed expert team", "insert demo persona [demo] SRE 值班专家"};
  size_t at = 0;
  for (const auto& context : chain) {
    at = r.err.find(context, at);
    EXPECT_NE(at, std::string::npos) << context << " in " << r.err;
  }
  // The incident written before the team step stays. No audit row exists, because the run failed
  // before the trail was written.
  EXPECT_EQ(s.sql("SELECT count(*) FROM incidents"), "1\n");
  EXPECT_EQ(s.sql("SELECT count(*) FROM audit_log"), "0\n");
}

TEST(DemoSeed, TheAuditTrailStopsAtAShortHeadHmacWithTheRecordsAction) {
  audit::testing::AuditStore s;
  s.append_numbered(1);
  audit::testing::sqlite3_cli(s.path(), "UPDATE audit_log SET hmac = zeroblob(31)");
  try {
    // The first record, auth.login, fails on the 31-byte head, and the error is prefixed with that
    // record's action.
    storage::testing::run_async(seed_demo_audit_chain(*s.sink(), "owner", types::Timestamp::now()));
    ADD_FAILURE() << "seeded";
  } catch (const types::Error& e) {
    EXPECT_EQ(e.display(), "audit append auth.login: invalid hmac length");
  }
  // Only the original row is left; the failed trail added nothing.
  EXPECT_EQ(s.rows(), 1);
}

TEST(DemoSeed, TheTrailNamesTheOwnerAndKeepsItsActionsAndTimes) {
  // Noon on the seeding day; the trail's times fall earlier that same day.
  const auto now = *types::Timestamp::from_civil(2026, 6, 1, 12, 0, 0);
  auto entries = demo_audit_entries("alice", now);
  ASSERT_EQ(entries.size(), 13u);
  EXPECT_EQ(entries.front().resource, "user:alice");
  // With noon as now, the first record is at 08:30 and the last at 11:55.
  EXPECT_EQ(entries.front().ts, *types::Timestamp::from_civil(2026, 6, 1, 8, 30, 0));
  EXPECT_EQ(entries.back().ts, *types::Timestamp::from_civil(2026, 6, 1, 11, 55, 0));
  std::string actions;
  for (const auto& e : entries) actions += e.action + " ";
  EXPECT_EQ(actions,
            "auth.login session.create memory.recall tool.invoke session.create cost.charge code.edit git.commit "
            "policy.deny hotl.escalate hotl.decision data.export audit.verify ");
  // Entry 9 is hotl.escalate, whose details keep their key order and the amount written as 1.0.
  EXPECT_EQ(types::to_json_text(entries[9].details),
            R"({"session_id":"demo_sess_ops","amount":1.0,"escalate_to":"owner"})");
}

}  // namespace
}  // namespace kestrune::cli
