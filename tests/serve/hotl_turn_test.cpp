// A suspended tool call end to end, in process: an agent turn whose model
// calls write_file (high-risk, no policy) under the server's suspending
// gate, the operator's decision through the API router, and the audit
// chain both write.
#include <gtest/gtest.h>

#include <mutex>

#include "api/app_state.h"
#include "api/routes.h"
#include "api/services/audit_util.h"
#include "async/runtime.h"
#include "audit/audit_bridge.h"
#include "audit/sqlite_sink.h"
#include "hotl/decision_registry.h"
#include "hotl/decision_store.h"
#include "hotl/enforcer.h"
#include "hotl/gates.h"
#include "llm/mock.h"
#include "log/log.h"
#include "repositories/support_repo7.h"
#include "runtime/agent_runtime.h"
#include "storage/repositories/hotl_redaction_policies.h"
#include "web/router.h"

using namespace kestrune;
using types::Json;

namespace hotl_turn_test {

// One-tool client that only records calls. call_tool stores the arguments as JSON text under the
// mutex, since the runtime runs on more than one thread; the returned result reads "written".
class WriteFileTool final : public agent::McpClient {
 public:
  asio::awaitable<agent::ToolSourceIdentity> connect() override { co_return agent::ToolSourceIdentity{"fs", "1"}; }
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override {
    co_return std::vector<agent::ToolDescriptor>{{"write_file", std::nullopt, Json::object(), true}};
  }
  asio::awaitable<agent::CallToolResult> call_tool(std::string name, Json arguments) override {
    std::lock_guard lk(mu);
    calls.push_back(types::to_json_text(arguments));
    co_return agent::CallToolResult{"written", {}, false};
  }
  asio::awaitable<void> shutdown() override { co_return; }
  std::mutex mu;
  std::vector<std::string> calls;
};

// The target is split at '?' into path and query; the content type is added only when there is a
// body, matching what the JSON routes read.
web::Request request(std::string method, std::string target, std::string body) {
  web::Request r;
  r.method = std::move(method);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.headers.add("host", "127.0.0.1");
  if (!body.empty()) r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// Members initialise in declaration order: the store comes first because the audit sink and the
// constructor use its pool.
struct Server {
  storage::testing::MigratedStore store;
  async::Runtime rt{async::RuntimeOptions{2, 2}};
  std::shared_ptr<const audit::SqliteAuditSink> sink =
      std::make_shared<const audit::SqliteAuditSink>("test-signing-key", store.pool(), true);
  std::shared_ptr<hotl::DecisionRegistry> registry;
  std::shared_ptr<WriteFileTool> tool = std::make_shared<WriteFileTool>();
  std::optional<api::AppState> state;
  std::optional<web::Router> router;

  // Wires the gate from the policy store, enforcer, decision registry and redaction repo. The mock
  // script makes the model call write_file once with an email in its content, then answer "done".
  // State fields are filled before the router is built from them.
  Server() {
    auto pool = store.pool();
    auto policies = std::make_shared<hotl::SqliteHotlPolicyStore>(pool);
    auto enforcer = std::make_shared<hotl::SqliteHotlEnforcer>(pool, policies);
    registry = hotl::DecisionRegistry::create(rt.executor(),
                                              std::make_shared<storage::SqliteHotlEscalationRepository>(pool));
    auto appender = std::make_shared<audit::SqliteHotlAuditSink>(sink);
    auto gate = hotl::build_hotl_gate(true, enforcer, registry, {},
                                      std::make_shared<storage::SqliteHotlRedactionRepo>(pool), false, appender);
    llm::MockTurn call{"", {{"call_1", "write_file", R"({"path":"notes.md","content":"mail bob@example.com"})"}}};
    llm::MockTurn reply{"done", {}};
    std::vector<llm::MockTurn> script{call, reply};
    auto toolbox = std::make_shared<agent::Toolbox>();
    toolbox->register_tool({"write_file", std::nullopt, Json::object(), true}, tool);
    agent::AgentSettings settings;
    settings.model = "mock";
    settings.gate = gate;
    agent::AgentConfig config(settings, llm::MockBackend::with_script(script), toolbox);
    state.emplace(std::make_shared<storage::SqliteSessionRepository>(pool),
                  std::make_shared<storage::SqliteMessageRepository>(pool), config.backend, toolbox, config);
    state->hotl_policies = policies;
    state->hotl_enforcer = enforcer;
    state->hotl_decisions = std::make_shared<hotl::SqliteHotlDecisionStore>(pool);
    state->decision_registry = registry;
    state->hotl_audit = appender;
    log::set_filter("error");
    router.emplace(api::build_api_router(*state));
  }
  // Shuts the registry down while the runtime it runs on is still alive; members are destroyed
  // after this body.
  ~Server() { registry->shutdown(); }

  web::Response call(std::string method, std::string target, std::string body = {}) {
    auto req = request(std::move(method), std::move(target), std::move(body));
    // Runs the router handler on the runtime and blocks until it returns the response.
    return rt.run(router->handle(std::move(req)));
  }
};

// Runs a turn until it reports its suspension; the escalation id (and the
// expiry the event announced, as the API writes it, into `expires_at`).
std::string until_pending(Server& s, runtime::AgentTurn& turn, std::string* expires_at = nullptr) {
  // Reads events until the suspension event, checking that the email in the arguments arrives
  // masked. Returns an empty id if the stream ends without one.
  return s.rt.run([&]() -> asio::awaitable<std::string> {
    while (auto ev = co_await turn.events.recv()) {
      if (const auto* p = ev->get_if<agent::AgentEvent::HotlPending>()) {
        EXPECT_EQ(p->tool, "write_file");
        EXPECT_EQ(p->scope, "tool_call.write_file");
        EXPECT_EQ(types::to_json_text(p->args_redacted), R"({"path":"notes.md","content":"mail [redacted-email]"})");
        // Formatted as the API formats it, so it compares as a string with the pending list's
        // expires_at.
        if (expires_at) *expires_at = api::api_timestamp(p->expires_at);
        co_return p->escalation_id;
      }
    }
    co_return std::string();
  }());
}

// The rest of the turn's events as their stream names, and its outcome.
std::pair<std::vector<std::string>, runtime::TurnOutcome> finish(Server& s, runtime::AgentTurn& turn) {
  // Drains the remaining events as type names, then joins the turn task for its outcome.
  return s.rt.run([&]() -> asio::awaitable<std::pair<std::vector<std::string>, runtime::TurnOutcome>> {
    std::vector<std::string> names;
    while (auto ev = co_await turn.events.recv()) names.emplace_back(ev->type());
    auto outcome = co_await turn.task.join();
    co_return std::make_pair(std::move(names), std::move(outcome));
  }());
}

// A fresh one-message history and a default cancellation token.
runtime::AgentTurn start_turn(Server& s) {
  std::vector<types::Message> history{types::Message::user("write my notes")};
  return runtime::spawn_agent_turn(s.rt.executor(), s.state->agent_config, std::move(history),
                                   async::CancellationToken());
}

TEST(HotlEndToEnd, ASuspendedWriteRunsOnceTheOwnerAllowsIt) {
  Server s;
  auto turn = start_turn(s);
  std::string announced_expiry;
  const std::string id = until_pending(s, turn, &announced_expiry);
  ASSERT_FALSE(id.empty());

  auto pending = types::parse_json(s.call("GET", "/v1/hotl/pending").body);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["escalation_id"], id);
  // The event and the list show the one expiry the gate stored.
  EXPECT_EQ(pending[0]["expires_at"], announced_expiry);
  // The test expects the session id in the list to equal the escalation id.
  EXPECT_EQ(pending[0]["session_id"], id);
  EXPECT_EQ(pending[0]["tool"], "tool_call.write_file");
  EXPECT_EQ(pending[0]["args_redacted"]["content"], "mail [redacted-email]");
  // The write waits for the decision, so no call has reached the tool yet.
  EXPECT_TRUE(s.tool->calls.empty()) << "nothing runs while suspended";

  auto decided = s.call("POST", "/v1/hotl/decisions",
                        R"({"escalation_id":")" + id + R"(","verdict":"allow","decided_by":"me"})");
  ASSERT_EQ(decided.status, 201) << decided.body;
  // An allow on a waiting escalation reports that the suspended turn resumed.
  EXPECT_EQ(types::parse_json(decided.body)["resumed"], true);

  auto [names, outcome] = finish(s, turn);
  EXPECT_NE(std::find(names.begin(), names.end(), "hotl_resolved"), names.end());
  EXPECT_EQ(outcome.final_text, "done");
  EXPECT_EQ(s.tool->calls, (std::vector<std::string>{R"({"path":"notes.md","content":"mail bob@example.com"})"}))
      << "the tool gets the model's arguments, not the masked ones";

  auto repeat = s.call("POST", "/v1/hotl/decisions",
                       R"({"escalation_id":")" + id + R"(","verdict":"allow","decided_by":"me"})");
  // A second decision on the same escalation is refused with 409 and names when it was resolved.
  EXPECT_EQ(repeat.status, 409);
  EXPECT_NE(repeat.body.find("was already resolved at "), std::string::npos) << repeat.body;

  // Both entries are in the chain, which verifies.
  EXPECT_EQ(s.store.text("SELECT actor || ' ' || resource FROM audit_log WHERE action = 'hotl.escalation'"),
            "system escalation:" + id);
  EXPECT_EQ(s.store.text("SELECT actor || ' ' || json_extract(details, '$.decided_by') FROM audit_log "
                         "WHERE action = 'hotl.decision'"),
            "owner me");
  audit::SqliteAuditBridge bridge(s.sink);
  // Verification covers exactly the escalation and decision entries, two in all.
  auto verified = s.rt.run(bridge.verify_audit_chain());
  EXPECT_TRUE(verified.ok);
  EXPECT_EQ(verified.verified_count, 2u);
}

TEST(HotlEndToEnd, AnInvalidRaisedPolicyLeavesTheEscalationDecidable) {
  Server s;
  auto turn = start_turn(s);
  const std::string id = until_pending(s, turn);
  auto refused = s.call("POST", "/v1/hotl/decisions",
                        R"({"escalation_id":")" + id +
                            R"(","verdict":"deny","decided_by":"me","raise_policy":{"scope":"tool_call.write_file","window_seconds":60,"max_count":0}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"code":"invalid_request","message":"invalid request: max_count must be > 0"})");
  // A raise_policy with max_count 0 is rejected before any decision row is written, so the
  // escalation stays open.
  EXPECT_EQ(s.store.count("SELECT COUNT(*) FROM hotl_decisions"), 0);

  auto denied = s.call("POST", "/v1/hotl/decisions",
                       R"({"escalation_id":")" + id + R"(","verdict":"deny","decided_by":"me"})");
  // The plain deny that follows still succeeds, proving the refused request left nothing behind.
  ASSERT_EQ(denied.status, 201) << denied.body;
  auto [names, outcome] = finish(s, turn);
  EXPECT_TRUE(s.tool->calls.empty()) << "a denied call never runs";
  // The turn still ends with the scripted "done", since the second scripted reply follows the
  // denied call.
  EXPECT_EQ(outcome.final_text, "done");
}

}  // namespace hotl_turn_test
