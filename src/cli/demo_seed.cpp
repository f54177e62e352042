/*
 * Fills the SQLite store with a fixed set of demonstration rows and can remove them again: two
 * chat sessions with their messages, two scheduled jobs, a token usage series that ends in a
 * spike, one incident with its root cause analysis, three personas with a team, and a run of
 * signed audit entries. run_demo_seed opens the store and applies migrations, then either clears
 * the demo rows or calls seed_demo_data. seed_demo_data first clears earlier demo rows, then runs
 * each seeder in turn, and each one fills part of a DemoSeedSummary that print_demo_seed_summary
 * renders. Every row carries a fixed id, a name-based UUID or a marker value, and clear_demo_data
 * uses these to find the rows again. Audit entries are never deleted. All timestamps are offsets
 * from the one `now` passed down.
 */
#include "cli/demo_seed.h"

#include <array>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "cli/audit_signing.h"
#include "cli/process.h"
#include "core/in_context.h"
#include "storage/migrate.h"
#include "types/ids.h"
#include "types/json.h"

namespace kestrune::cli {

namespace {

using types::Json;
using Uuid = std::array<uint8_t, 16>;

// Model id written into sessions, personas, token usage rows and the cost.charge audit entry.
constexpr std::string_view kModel = "MiniMax-Text-01";
// Both session ids start with "demo_sess_". clear_demo_data matches that prefix with GLOB, so a
// session renamed away from the prefix would survive a reset.
constexpr std::string_view kOpsSession = "demo_sess_ops";
constexpr std::string_view kGovernanceSession = "demo_sess_governance";

// Version-5 UUIDs are derived from the name alone, so the same name gives the same id on every
// run. This lets clear_demo_data rebuild persona and team ids without reading them back from the
// store.
Uuid demo_uuid(std::string_view name) { return types::uuid_v5(types::kUuidNamespaceOid, name); }
std::string demo_uuid_text(std::string_view name) { return types::uuid_to_string(demo_uuid(name)); }

// uuid_name seeds the persona id through demo_uuid_text. role_tag goes into the persona's tags
// array next to "demo-seed".
struct DemoPersona {
  std::string_view uuid_name;
  std::string_view name;
  std::string_view system_prompt;
  std::string_view role_tag;
};

// Order matters: seed_team makes the first persona the team lead through ids.front().
constexpr std::array<DemoPersona, 3> kPersonas = {{
    {"kestrune-demo-persona-lead", "[demo] 事件指挥官",
     "你是事件响应的总指挥（lead）。负责拉起团队、统一时间线、协调 SRE 与安全专家，并在 HotL "
     "审批后下达回滚/止血指令。输出要点清晰、可执行。",
     "role/planner"},
    {"kestrune-demo-persona-sre", "[demo] SRE 值班专家",
     "你是 SRE 值班工程师。负责定位故障根因：查指标、看日志、判断容量与依赖抖动，给出止血与恢复方案，并标注影响面与回"
     "滚风险。",
     "role/worker"},
    {"kestrune-demo-persona-security", "[demo] 安全审计专家",
     "你是安全与合规审计专家。负责复核处置是否越权、是否需要在 consult "
     "模式下拦截写操作，并确认审计链（HMAC）完整、证据可导出。",
     "role/critic"},
}};
constexpr std::string_view kTeamUuidName = "kestrune-demo-team-incident-response";

// minutes_before counts back from now. For example, 92 gives a created_at 92 minutes before the
// seeding time.
struct DemoMessage {
  std::string_view role;
  int minutes_before;
  std::string_view text;
};
// A vector holds the messages because the sessions have different message counts (four and two).
struct DemoSession {
  std::string_view id;
  std::string_view title;
  std::vector<DemoMessage> messages;
};

// Built once on the first call as a function-local static. Callers get a reference that stays
// valid for the whole program.
const std::vector<DemoSession>& demo_sessions() {
  static const std::vector<DemoSession> sessions = {
      {kGovernanceSession,
       "审计与合规：导出 SOC2 证据包",
       {
           {"user", 92, "帮我把过去 24 小时的审计链导出成 SOC2 证据包。"},
           {"assistant", 91,
            "已校验审计链完整（HMAC 链未断裂），正在按时间窗渲染 SOC2 "
            "bundle。导出包含会话创建、工具调用、HotL 升级与成本计费等条目。"},
           {"user", 90, "顺便确认一下有没有被拒绝的写操作。"},
           {"assistant", 89, "有 1 条 `consult.denied`：只读（consult）模式下，一次写工具调用被网关拦截，已记入审计链。"},
       }},
      {kOpsSession,
       "自动化运维：dashboard 巡检",
       {
           {"user", 40, "每天早上帮我巡检一下核心 dashboard，有异常就报警。"},
           {"assistant", 39,
            "已安排一个每天 09:00 的定时巡检任务，并配了 token 用量的 z-score 异常监控；异常会推送到飞书。"},
       }},
  };
  return sessions;
}

// Negates `minutes` and adds it, so 210 gives a Timestamp 210 minutes before now. Audit entries
// need a Timestamp rather than the text that time_text produces.
types::Timestamp minutes_before(types::Timestamp now, int64_t minutes) {
  return *now.plus(std::chrono::minutes(-minutes));
}
// "%Y-%m-%dT%H:%M:%SZ", whole seconds.
std::string time_text(types::Timestamp now, int64_t minutes_from_now) {
  // A positive offset moves forward and a negative one moves back. For example, 8 * 60 gives a
  // time eight hours after now.
  return types::format_rfc3339(*now.plus(std::chrono::minutes(minutes_from_now)));
}

// Runs one statement on the pool under `context`; `bind` binds its values.
async::Task<void> run_statement(const storage::StorePool& pool, std::string context, std::string sql,
                                std::function<void(storage::Statement&)> bind) {
  // Captured by reference: they live in this frame until the job is done
  // (g++ 12 mishandles init-captures of a coroutine's parameters).
  co_await core::in_context(std::move(context), pool.run([&sql, &bind](storage::Connection& c) {
    // Prepare, bind and execute all run inside one pool job, on the connection that job was given.
    auto st = c.prepare(sql);
    bind(st);
    st.execute();
  }));
}

// Binds `value` as text to ?1, the only placeholder in every statement clear_demo_data passes in.
async::Task<void> delete_where(const storage::StorePool& pool, std::string context, std::string sql,
                               std::string value) {
  co_await run_statement(pool, std::move(context), std::move(sql),
                         [&value](storage::Statement& st) { st.bind_text(1, value); });
}

// Retry settings shared by both demo jobs and stored as JSON text in retry_policy.
Json retry_policy() {
  return Json{{"max_attempts", 3}, {"initial_backoff_secs", 30}, {"multiplier", 2.0}, {"max_backoff_secs", 3600}};
}

// Returns the pair (sessions, messages). With the shown data that is (2, 6).
async::Task<std::pair<uint64_t, uint64_t>> seed_sessions(const storage::StorePool& pool, const std::string& owner,
                                                         types::Timestamp now) {
  uint64_t sessions = 0, messages = 0;
  for (const auto& session : demo_sessions()) {
    // Copies into strings that live across the co_await, because the bind lambda captures them by
    // reference.
    std::string id(session.id), title(session.title);
    co_await run_statement(
        pool, "insert demo session " + id,
        "INSERT INTO sessions (id, user_id, title, model, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
        "'active', ?5, ?6)",
        [&](storage::Statement& st) {
          // Every session is created 95 minutes ago and updated 39 minutes ago. These times
          // bracket its messages, which fall between 92 and 39 minutes back.
          st.bind_all(id, owner, title, kModel, time_text(now, -95), time_text(now, -39));
        });
    ++sessions;
    for (size_t i = 0; i < session.messages.size(); ++i) {
      const DemoMessage& m = session.messages[i];
      // Two-digit, zero-padded index. For example, "demo_sess_ops_msg_01" is the ops session's
      // second message.
      std::string message_id = fmt::format("{}_msg_{:02}", id, i);
      // The content is a JSON array with one text block, e.g. [{"type":"text","text":"..."}].
      std::string content = types::to_json_text(Json::array({Json{{"type", "text"}, {"text", m.text}}}));
      co_await run_statement(
          pool, "insert demo message " + message_id,
          "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
          [&](storage::Statement& st) {
            st.bind_all(message_id, id, m.role, content, time_text(now, -m.minutes_before));
          });
      ++messages;
    }
  }
  co_return std::pair{sessions, messages};
}

// Inserts one cron job and one webhook job, and always reports 2.
async::Task<uint64_t> seed_jobs(const storage::StorePool& pool, types::Timestamp now) {
  const std::string retry = types::to_json_text(retry_policy());
  co_await run_statement(
      pool, "insert demo cron job",
      "INSERT INTO scheduled_jobs (id, name, description, trigger, payload, retry_policy, sinks, enabled, "
      "next_fire_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?9, ?9)",
      [&](storage::Statement& st) {
        // The cron job's next_fire_at is eight hours ahead and its creation time is twenty hours
        // back. ?9 fills both created_at and updated_at.
        st.bind_all("demo_job_dashboard", "每日 dashboard 巡检", "每天 09:00（UTC）检查核心 dashboard，异常推送飞书。",
                    types::to_json_text(Json{{"type", "cron"}, {"expr", "0 0 9 * * *"}}),
                    types::to_json_text(Json{
                        {"prompt", "巡检核心运维 dashboard：拉取关键指标，若有红色告警则汇总根因并升级给值班人。"}}),
                    retry, types::json_string_array_text({"feishu:ops-room"}), time_text(now, 8 * 60),
                    time_text(now, -20 * 60));
      });
  // The webhook job has no next fire time (NULL). ?8 fills both of its timestamps.
  co_await run_statement(
      pool, "insert demo webhook job",
      "INSERT INTO scheduled_jobs (id, name, description, trigger, payload, retry_policy, sinks, enabled, "
      "next_fire_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, NULL, ?8, ?8)",
      [&](storage::Statement& st) {
        st.bind_all(
            "demo_job_deploy_hook", "部署完成回调冒烟",
            "外部系统 POST /webhooks/demo-deploy-hook 时触发，跑冒烟并回贴结果。",
            types::to_json_text(Json{{"type", "webhook"}, {"route_id", "demo-deploy-hook"}}),
            types::to_json_text(
                Json{{"prompt", "收到部署完成的 webhook：核对发布版本、跑一次冒烟检查，把结果回贴到发布频道。"}}),
            retry, types::json_string_array_text({"inbox:owner"}), time_text(now, -18 * 60));
      });
  co_return 2;
}

// Writes fourteen baseline rows plus one spike row, all tied to the ops session.
async::Task<uint64_t> seed_token_usage(const storage::StorePool& pool, const std::string& owner,
                                       types::Timestamp now) {
  uint64_t rows = 0;
  for (int64_t i = 0; i < 14; ++i) {
    // total = 960 + (37·i) mod 81, which stays between 960 and 1040. For example, i = 0 gives 960,
    // i = 1 gives 997 and i = 3 gives 990.
    const int64_t total = 960 + (37 * i) % 81;
    // Prompt tokens are 70% of the total, with integer division. For example, 960 gives 672 prompt
    // tokens and 288 completion tokens.
    const int64_t prompt = 7 * total / 10;
    // Rows are 30 minutes apart: i = 0 lands 450 minutes before now and i = 13 lands 60 minutes
    // before now.
    co_await insert_demo_token_usage(pool, time_text(now, -30 * (15 - i)), owner, std::string(kOpsSession), prompt,
                                     total - prompt, total);
    ++rows;
  }
  // A final row 2 minutes ago with 8200 total tokens, about eight times the baseline.
  co_await insert_demo_token_usage(pool, time_text(now, -2), owner, std::string(kOpsSession), 5740, 2460, 8200);
  // Fourteen baseline rows plus the spike, so 15.
  co_return rows + 1;
}

// The incident id comes from a fixed name. The 'demo' source bound below is the marker
// clear_demo_data deletes by.
async::Task<uint64_t> seed_incident(const storage::StorePool& pool, types::Timestamp now) {
  const Uuid incident = demo_uuid("kestrune-demo-incident-001");
  co_await run_statement(
      pool, "insert demo incident",
      "INSERT INTO incidents (id, source, external_id, title, severity, project, environment, occurred_at, "
      "raw_payload, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'high', 'checkout-api', 'prod', ?5, ?6, "
      "'resolved', ?7, ?8)",
      [&](storage::Statement& st) {
        // The incident occurred and was created 180 minutes ago, and was updated 120 minutes ago.
        st.bind_all(incident, "demo", "demo:checkout-error-rate", "checkout-api 错误率突增至 13.7%（阈值 2%）",
                    time_text(now, -180),
                    types::to_json_text(Json{{"alert", "HighErrorRate"},
                                             {"service", "checkout-api"},
                                             {"env", "prod"},
                                             {"error_rate", 0.137},
                                             {"threshold", 0.02},
                                             {"window", "5m"},
                                             {"note", "demo-seed synthetic incident"}}),
                    time_text(now, -180), time_text(now, -120));
      });
  // The shape the incident store reads: {"assignee", "action", "priority"}.
  auto item = [](std::string_view assignee, std::string_view action, std::string_view priority) {
    // Builds one action item in the assignee/action/priority shape.
    return Json{{"assignee", assignee}, {"action", action}, {"priority", priority}};
  };
  const Json action_items = Json::array({
      item("sre-oncall", "回滚 checkout-api 至上一个稳定版本（已通过 HotL 审批执行）", "P0"),
      item("checkout-api", "为下游支付超时增加熔断与降级", "P1"),
      item("sre-oncall", "补一条 token/错误率联合的 z-score 异常监控", "P2"),
  });
  // Stored as raw_markdown next to the structured summary and root cause.
  const std::string markdown =
      "## 根因分析\n\n"
      "上线的 checkout-api v2026.6.27 引入了对支付网关的同步调用，在支付网关 P99 抖动时线程池被占满，导致 5 "
      "分钟窗口内错误率从基线 1% 飙升到 13.7%。\n\n"
      "## 处置\n\n"
      "已在 consult 模式完成根因定位，再经 HotL 审批后在 execute 模式回滚，错误率恢复正常。";
  co_await run_statement(
      pool, "insert demo incident RCA",
      "INSERT INTO incident_rcas (id, incident_id, session_id, summary, root_cause, confidence, action_items, "
      "raw_markdown, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      [&](storage::Statement& st) {
        // Links the analysis to the incident and to the ops session. The confidence is 0.86 and
        // the creation time matches the incident's update time, 120 minutes back.
        st.bind_all(demo_uuid("kestrune-demo-rca-001"), incident, kOpsSession,
                    "新版本对支付网关的同步调用在其抖动时耗尽线程池，引发错误率突增；回滚后恢复。",
                    "checkout-api v2026.6.27 同步调用支付网关 + 网关 P99 抖动 → 线程池耗尽", 0.86,
                    types::to_json_text(action_items), markdown, time_text(now, -120));
      });
  co_return 1;
}

// Returns (personas, team), which is (3, 1) for the shown data.
async::Task<std::pair<uint64_t, uint64_t>> seed_team(const storage::StorePool& pool, types::Timestamp now) {
  // All personas and the team share one creation time, six hours back.
  const std::string created = time_text(now, -6 * 60);
  std::vector<std::string> ids;
  for (const auto& p : kPersonas) {
    // The id is pushed before the insert, so ids.back() in the bind lambda is the current persona.
    // The full list later feeds the team row.
    ids.push_back(demo_uuid_text(p.uuid_name));
    co_await run_statement(
        pool, "insert demo persona " + std::string(p.name),
        "INSERT INTO personas (id, name, system_prompt, default_model, tool_allowlist, escalation_tier, created_at, "
        "archived, tags) VALUES (?1, ?2, ?3, ?4, NULL, NULL, ?5, 0, ?6)",
        [&](storage::Statement& st) {
          st.bind_all(ids.back(), p.name, p.system_prompt, kModel, created,
                      types::json_string_array_text({"demo-seed", std::string(p.role_tag)}));
        });
  }
  co_await run_statement(
      pool, "insert demo expert team",
      "INSERT INTO expert_teams (id, name, description, lead_persona_id, member_persona_ids, recommended_pack_slugs, "
      "glossary_md, created_at, archived) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0)",
      [&](storage::Statement& st) {
        // The lead is the first persona's id, and the member list holds all three ids, the lead
        // included.
        st.bind_all(demo_uuid_text(kTeamUuidName), "[demo] 事件响应团队",
                    "演示用专家团队：指挥官 + SRE + 安全审计，一句话即可让团队介入线上事件。", ids.front(),
                    types::json_string_array_text(ids),
                    types::json_string_array_text({"demo-seed", "observability-starter"}),
                    "术语表：P99=99 分位延迟；HotL=人在回路审批；consult=只读模式（写工具被拦截）。", created);
      });
  co_return std::pair<uint64_t, uint64_t>{kPersonas.size(), 1};
}

// Every demo audit entry carries the same actor. Its time is `minutes` before now, kept as a
// Timestamp.
audit::AuditEntry demo_entry(types::Timestamp now, int minutes, std::string action, std::string resource,
                             Json details) {
  audit::AuditEntry e;
  e.actor = "cli:demo-seed";
  e.action = std::move(action);
  e.resource = std::move(resource);
  e.details = std::move(details);
  e.ts = minutes_before(now, minutes);
  return e;
}

}  // namespace

// Deletes rows that refer to another table before the rows they refer to: analyses before
// incidents, session links before the team and the personas, job runs before jobs, and messages
// before sessions. Audit rows are left untouched.
async::Task<void> clear_demo_data(const storage::StorePool& pool) {
  // Rebuilt from the same name seed_team used, so no lookup is needed.
  const std::string team = demo_uuid_text(kTeamUuidName);
  co_await delete_where(pool, "delete demo incident_rcas",
                        "DELETE FROM incident_rcas WHERE incident_id IN (SELECT id FROM incidents WHERE source = ?1)",
                        "demo");
  co_await delete_where(pool, "delete demo incidents", "DELETE FROM incidents WHERE source = ?1", "demo");
  co_await delete_where(pool, "delete demo session_teams", "DELETE FROM session_teams WHERE team_id = ?1", team);
  co_await delete_where(pool, "delete demo expert_team", "DELETE FROM expert_teams WHERE id = ?1", team);
  for (const auto& p : kPersonas) {
    co_await delete_where(pool, "delete demo session_personas", "DELETE FROM session_personas WHERE persona_id = ?1",
                          demo_uuid_text(p.uuid_name));
  }
  for (const auto& p : kPersonas) {
    co_await delete_where(pool, "delete demo persona", "DELETE FROM personas WHERE id = ?1",
                          demo_uuid_text(p.uuid_name));
  }
  // Matches every token_usage row whose request_id is "demo-seed", the value
  // insert_demo_token_usage always writes.
  co_await delete_where(pool, "delete demo token_usage", "DELETE FROM token_usage WHERE request_id = ?1",
                        "demo-seed");
  // GLOB: the literal, case-sensitive prefix ("_" is no wildcard there).
  co_await delete_where(pool, "delete demo scheduled_job_runs",
                        "DELETE FROM scheduled_job_runs WHERE job_id GLOB ?1", "demo_job_*");
  // The same literal prefix match as the job-run delete, applied to the job ids themselves.
  co_await delete_where(pool, "delete demo scheduled_jobs", "DELETE FROM scheduled_jobs WHERE id GLOB ?1",
                        "demo_job_*");
  // Messages are matched by their session's id prefix, not by their own ids.
  co_await delete_where(pool, "delete demo messages", "DELETE FROM messages WHERE session_id GLOB ?1",
                        "demo_sess_*");
  co_await delete_where(pool, "delete demo sessions", "DELETE FROM sessions WHERE id GLOB ?1", "demo_sess_*");
}

// The provider, model and request_id are fixed. Only the timestamp, owner, session and counts vary
// per call.
async::Task<void> insert_demo_token_usage(const storage::StorePool& pool, std::string ts, std::string owner,
                                          std::string session_id, int64_t prompt_tokens, int64_t completion_tokens,
                                          int64_t total_tokens) {
  co_await run_statement(
      pool, "insert demo token_usage row",
      "INSERT INTO token_usage (ts, user_id, session_id, provider_id, model, prompt_tokens, completion_tokens, "
      "total_tokens, request_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      [&](storage::Statement& st) {
        st.bind_all(ts, owner, session_id, "minimax-system", kModel, prompt_tokens, completion_tokens, total_tokens,
                    "demo-seed");
      });
}

// Thirteen entries, oldest first (210 down to 5 minutes before now), so the chain is appended in
// time order.
std::vector<audit::AuditEntry> demo_audit_entries(const std::string& owner, types::Timestamp now) {
  const std::string governance(kGovernanceSession), ops(kOpsSession);
  std::vector<audit::AuditEntry> out;
  out.push_back(demo_entry(now, 210, "auth.login", "user:" + owner, Json{{"method", "owner-basic"}, {"ip", "127.0.0.1"}}));
  out.push_back(demo_entry(now, 208, "session.create", governance, Json{{"title", "审计与合规：导出 SOC2 证据包"}}));
  out.push_back(demo_entry(now, 205, "memory.recall", governance,
                           Json{{"query", "上次的合规导出窗口"}, {"hits", 3u}}));
  // tool_name as every tool.invoke record carries it.
  out.push_back(demo_entry(now, 200, "tool.invoke", "tool:read_audit_window",
                           Json{{"session_id", governance}, {"mutation", "read"}, {"tool_name", "read_audit_window"}}));
  out.push_back(demo_entry(now, 160, "session.create", ops, Json{{"title", "自动化运维：dashboard 巡检"}}));
  out.push_back(demo_entry(now, 150, "cost.charge", "provider:minimax",
                           Json{{"session_id", ops}, {"model", kModel}, {"usd", 0.0123}, {"total_tokens", 1024u}}));
  out.push_back(demo_entry(now, 140, "code.edit", "workspace:demo-checkout",
                           Json{{"checkpoint", "a1b2c3d"}, {"summary", "checkout.rs (+2 -1)"}}));
  out.push_back(demo_entry(now, 138, "git.commit", "workspace:demo-checkout",
                           Json{{"checkpoint", "a1b2c3d"}, {"message", "fix: guard payment timeout"}}));
  out.push_back(demo_entry(now, 95, "policy.deny", "tool:delete_records",
                           Json{{"scope", "tool_call.delete_records"}, {"reason", "consult mode: write tools are disabled"}}));
  out.push_back(demo_entry(now, 60, "hotl.escalate", "scope:deploy",
                           Json{{"session_id", ops}, {"amount", 1.0}, {"escalate_to", "owner"}}));
  out.push_back(demo_entry(now, 58, "hotl.decision", "scope:deploy",
                           Json{{"decision", "approve"}, {"decided_by", "owner"}}));
  out.push_back(demo_entry(now, 30, "data.export", "audit:soc2",
                           Json{{"framework", "soc2"}, {"rows", 11u}, {"window_hours", 24u}}));
  out.push_back(demo_entry(now, 5, "audit.verify", "chain:owner", Json{{"result", "ok"}, {"rows_checked", 11u}}));
  return out;
}

// Wraps an audit failure in types::Error, with the failing action in the message.
types::Error audit_append_error(const std::string& action, const audit::AuditError& error) {
  return types::Error(fmt::format("audit append {}: {}", action, error.display()));
}

// Appends each entry in order and returns how many were appended. Entries already appended stay in
// place if a later append fails.
async::Task<uint64_t> seed_demo_audit_chain(const audit::SqliteAuditSink& sink, const std::string& owner,
                                            types::Timestamp now) {
  uint64_t appended = 0;
  // The loop variable is a mutable reference into the temporary vector, which lives until the loop
  // ends. This is what allows the entry to be moved into the append.
  for (audit::AuditEntry& entry : demo_audit_entries(owner, now)) {
    // Copied before the move, so the error message can still name the action.
    std::string action = entry.action;
    std::optional<types::Error> failure;
    try {
      (void)co_await sink.append_audit_entry(std::move(entry));
    } catch (const audit::AuditError& e) {
      failure = audit_append_error(action, e);
    }
    // The failure is recorded inside the handler and thrown only after it.
    if (failure) throw *failure;
    ++appended;
  }
  co_return appended;
}

// Clearing first makes a rerun replace the demo rows rather than duplicate them. The audit chain
// is not cleared, so each run adds another thirteen entries.
async::Task<DemoSeedSummary> seed_demo_data(const storage::StorePool& pool,
                                            std::shared_ptr<const audit::SqliteAuditSink> sink, std::string owner,
                                            types::Timestamp now) {
  DemoSeedSummary s;
  co_await core::in_context("clear prior demo data", clear_demo_data(pool));
  // std::tie unpacks the returned pair into the two summary counts.
  std::tie(s.sessions, s.messages) = co_await core::in_context("seed sessions", seed_sessions(pool, owner, now));
  s.jobs = co_await core::in_context("seed scheduled jobs", seed_jobs(pool, now));
  s.token_usage = co_await core::in_context("seed token_usage", seed_token_usage(pool, owner, now));
  s.incidents = co_await core::in_context("seed incident", seed_incident(pool, now));
  std::tie(s.personas, s.teams) = co_await core::in_context("seed expert team", seed_team(pool, now));
  // Dereferences the shared sink, and the shared_ptr stays alive in this frame until the append
  // finishes.
  s.audit_records = co_await core::in_context("seed audit chain", seed_demo_audit_chain(*sink, owner, now));
  co_return s;
}

std::string print_demo_seed_summary(const DemoSeedSummary& s) {
  std::string out;
  auto line = [&out](std::string text) { out += text + "\n"; };
  line("✓ demo 数据已就绪（写入 serve 使用的同一个 SQLite 库）：");
  line(fmt::format("  · 审计链      {:>3} 条（经真实 HMAC 链签名，verify 通过）", s.audit_records));
  line(fmt::format("  · 会话/消息   {:>3} 个会话 / {} 条消息", s.sessions, s.messages));
  line(fmt::format("  · 定时任务    {:>3} 个（cron 巡检 + webhook 冒烟）", s.jobs));
  line(fmt::format("  · token 用量  {:>3} 条（基线 ~{} + 末尾 spike ~{}，可触发 z-score 异常）", s.token_usage,
                   s.baseline, s.spike));
  line(fmt::format("  · 事件/RCA    {:>3} 个事件（含根因分析，状态 resolved）", s.incidents));
  line(fmt::format("  · 专家团队    {:>3} 个团队 / {} 个 persona（指挥官 + SRE + 安全审计）", s.teams, s.personas));
  line("");
  line("现场看哪些 pane：");
  line("  · 活动历史 / Activity   → 审计链 + 校验徽章（绿）；含 1 条 policy.deny（consult 拦截）");
  line("  · 会话 / Today          → 两个示例对话（治理 / 运维）");
  line("  · 定时任务 / Schedule   → 每日 dashboard 巡检 + 部署 webhook");
  line("  · 异常监控 / Anomaly    → token 用量末尾 spike，fire-now / 回测可检出");
  line("  · 事件 / Incidents      → checkout-api 错误率事件 + RCA");
  line("  · 专家团队 / Experts    → [demo] 事件响应团队（指挥官领衔，可在对话页选用）");
  line("  · 用量统计 / Stats      → `kestrune stats --by day` 可见 spike");
  line("");
  line("提示：审计链是 append-only，`--reset` 不会删除已签名的审计行（删除会破坏 HMAC 链）；");
  line("      其余 demo 数据（会话/任务/用量/事件）会被 --reset 清除。");
  return out;
}

// With `reset`, the function returns before any signing key is resolved, because only seeding
// appends audit entries.
async::Task<void> run_demo_seed(settings::Settings settings, bool reset, const types::EnvLookup& env) {
  storage::StorePool pool = co_await core::in_context(
      "open SQLite store", storage::open_store(settings.database.url, settings.database.max_connections));
  co_await core::in_context("apply migrations", storage::run_migrations(pool));
  if (reset) {
    co_await clear_demo_data(pool);
    write_stdout("✓ demo 数据已清除（审计链 append-only，未删除已签名的审计行）。\n");
    co_return;
  }
  // The signing key comes from the audit settings and the environment lookup. The sink below signs
  // every entry with it.
  std::string key = resolve_audit_signing_key(settings.audit, env);
  auto sink = local_audit_sink(pool, std::move(key));
  // One timestamp is taken here, so every offset in the seeded data is measured from the same
  // moment.
  const types::Timestamp now = types::Timestamp::now();
  DemoSeedSummary summary =
      co_await core::in_context("seed demo data", seed_demo_data(pool, std::move(sink), settings.auth.username, now));
  write_stdout(print_demo_seed_summary(summary));
}

}  // namespace kestrune::cli
