// Hostile input across the whole route table of `kestrune serve`: the
// router is built by serve's own start-up steps (store, audit chain, IM
// webhooks, provider administration, MCP endpoint) and every route it holds
// gets malformed bodies, malformed path captures and malformed queries. An
// answer is never a 5xx (but for the routes listed as unconfigured here),
// a refusal carries its text, and a refused request writes nothing: the
// whole store and the data directory are compared before and after.
//
// The route list comes from the router itself, so a route added later is
// walked as soon as it exists; one that answers bad input with a 5xx or a
// write fails here until it is mended or listed with its reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "async/runtime.h"
#include "core/env_guard.h"
#include "core/serve_steps.h"
#include "serve_e2e_support.h"
#include "types/base64.h"
#include "types/json.h"

using namespace kestrune;
using kestrune::testing::TempDir;

namespace bad_input_walk_test {

// Routes that answer 503 whatever the request, because the service behind
// them is not configured in this server, with the reason.
const std::map<std::string, std::string>& unconfigured_routes() {
  static const std::map<std::string, std::string> routes{
      {"/v1/workspaces", "serve wires no workspace store"},
      {"/v1/workspaces/{id}", "serve wires no workspace store"},
      {"/v1/anomaly/run", "live evaluation needs an outside time-series source"},
  };
  return routes;
}

// Routes (method and pattern) that take any body, with the reason; a
// malformed one is not refused, but it must still never fail.
const std::map<std::string, std::string>& any_body_routes() {
  static const std::map<std::string, std::string> routes{
      {"POST /v1/sessions/{id}/cancel", "reads no body"},
      {"POST /v1/admin/skills/rescan", "reads no body"},
      {"POST /v1/memories/import", "JSON lines: a line that does not read is counted in the report"},
  };
  return routes;
}

// Routes whose body members are all optional: a body of unknown members
// only is a valid request.
const std::set<std::string>& optional_member_routes() {
  static const std::set<std::string> routes{"POST /v1/sessions", "PATCH /v1/sessions/{id}", "PUT /v1/branding"};
  return routes;
}

// ---------------------------------------------------------------------------
// The server under test

const std::string kOwner = "owner";
const std::string kPassword = "walk-password";

std::string basic_auth() {
  return "Basic " + types::encode_base64(kOwner + ":" + kPassword, types::Base64Alphabet::Standard,
                                         types::Base64Padding::Canonical);
}

std::string walk_at_rest_key() {
  return types::encode_base64(std::string(32, '\x42'), types::Base64Alphabet::Url, types::Base64Padding::Forbidden);
}

// A digest of every row of every table, and of every file of the data
// directory but the store itself.
async::Task<std::string> fingerprint(storage::StorePool& pool, const std::string& dir) {
  std::string rows = co_await pool.run([](storage::Connection& c) {
    std::vector<std::string> tables;
    auto list = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (list.step()) tables.push_back(list.get_text(0));
    std::string out;
    for (const auto& t : tables) {
      out += "\x1dtable " + t;
      auto st = c.prepare("SELECT * FROM \"" + t + "\"");
      while (st.step()) {
        out += "\x1e";
        for (int i = 0; i < st.column_count(); ++i) {
          out += "\x1f";
          switch (st.column_type(i)) {
            case storage::ColumnType::Null: out += "NULL"; break;
            case storage::ColumnType::Integer: out += std::to_string(st.get_int(i)); break;
            case storage::ColumnType::Real: out += std::to_string(st.get_double(i)); break;
            case storage::ColumnType::Text: out += st.get_text(i); break;
            case storage::ColumnType::Blob: {
              auto blob = st.get_blob(i);
              out.append(blob.begin(), blob.end());
              break;
            }
          }
        }
      }
    }
    return out;
  });
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("data.db", 0) == 0) continue;
    rows += "\x1d" + entry.path().string();
    if (entry.is_regular_file()) rows += ":" + std::to_string(entry.file_size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(rows.data(), rows.size(), md, &len, EVP_sha256(), nullptr);
  co_return std::string(reinterpret_cast<char*>(md), len);
}

// ---------------------------------------------------------------------------
// The bad inputs

struct BodyCase {
  std::string name;
  std::string body;
  std::string content_type = "application/json";
  // Refused even by a route whose members are all optional.
  bool always_refused = true;
};

// The member names the API's request records use, each set to one value.
std::string every_member(const std::string& value) {
  static const char* const kNames[] = {
      "title",     "name",      "content",    "message",  "text",     "id",          "session_id", "enabled",
      "limit",     "offset",    "kind",       "scope",    "description", "prompt",   "model",      "query",
      "tags",      "cron",      "url",        "slug",     "decision", "reason",      "working_dir", "persona_id",
      "team_id",   "members",   "schedule",   "tool",     "pattern",  "action",      "value",      "days",
      "since",     "k",         "top_k",      "threshold", "data",    "config",      "payload",    "series",
      "cases",     "suite",     "role",       "goal",     "max_iterations", "fork_message_id", "source", "severity",
      "job_id",    "token",     "label",      "api_key",  "base_url", "provider",    "system_prompt", "expert_id",
      "policy",    "rule",      "status",     "priority", "window",   "points",      "memory",     "memories",
      "metric",    "host",      "path",       "command",  "args",     "env",         "approve",    "comment",
      "escalation_id", "loop_id", "steps",    "budget",   "interval", "until",       "timezone",   "webhook",
      "channel",   "format",    "version",    "entries",  "items",    "records",     "embedding",  "importance",
      "tool_calls", "messages", "instructions", "skills", "brand",    "logo",        "color",      "assistant_name"};
  std::string out = "{";
  for (const char* n : kNames) out += std::string(out.size() > 1 ? "," : "") + "\"" + n + "\":" + value;
  return out + "}";
}

std::vector<BodyCase> body_cases() {
  std::vector<BodyCase> cases = {
      {"malformed JSON", R"({"title": "x",)"},
      {"unterminated string", R"({"title":"x)"},
      {"trailing garbage", R"({"title":"x"} tail)"},
      {"invalid UTF-8 in a string", "{\"title\":\"\xff\xfe\",\"content\":\"\xc3\x28\",\"name\":\"\xed\xa0\x80\"}"},
      {"invalid UTF-8 in a key", "{\"\xc3\x28\":1}"},
      {"lone surrogate escape", R"({"title":"\ud800","content":"\udfff","name":"\ud800"})"},
      {"top-level array", "[]"},
      {"top-level string", "\"text\""},
      {"top-level number", "7"},
      {"top-level null", "null"},
      {"empty body", ""},
      {"repeated key", R"({"title":"a","title":"b"})"},
      {"not a JSON content type", "{}", "text/plain"},
      {"unknown members only", R"({"zz_unknown":{"nested":[1,2,{"x":null}]}})", "application/json", false},
      {"arrays for every member", every_member("[]")},
      {"objects for every member", every_member("{}")},
      {"numbers for every member", every_member("12345")},
      {"booleans for every member", every_member("true")},
      {"integers beyond 64 bits", every_member("18446744073709551616000")},
      {"integers below the 64-bit range", every_member("-9223372036854775809")},
      {"doubles beyond range", every_member("1e400")},
      {"negative numbers", every_member("-1")},
  };
  cases.push_back({"deeply nested arrays", std::string(100000, '[') + std::string(100000, ']')});
  std::string nested;
  for (int i = 0; i < 50000; ++i) nested += "{\"a\":";
  nested += "1" + std::string(50000, '}');
  cases.push_back({"deeply nested objects", nested});
  cases.push_back({"deeply nested member", "{\"title\":" + std::string(100000, '[') + std::string(100000, ']') + "}"});
  return cases;
}

const std::vector<std::string> kBadCaptures = {
    "%FF%FE",      // not UTF-8
    "%ZZ",         // a broken escape
    "%00",         // NUL
    "a%2Fb",       // an encoded slash
    "..",          // a parent directory
    "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
    "%E2%80%AE",   // a direction override
    "-1",
    "99999999999999999999999999",
    std::string(4096, 'a'),
};

const std::vector<std::string> kBadQueries = {
    "limit=-1",   "limit=abc",        "limit=99999999999999999999999", "offset=-5&limit=0",
    "since=not-a-time&until=%FF",      "%FF=%FE",  "a=%ZZ&b=%",      "limit=1&limit=2",
    "days=-1&k=abc&window=1e400",      "status=%00&kind=%00",          std::string(8192, 'q') + "=1",
};

struct Finding {
  std::string request;
  std::string what;
};

class Walk {
 public:
  Walk(const web::Router& router, storage::StorePool& pool, std::string dir)
      : router_(router), pool_(pool), dir_(std::move(dir)) {}

  // Sends one request; records a 5xx (but for an unconfigured route), a
  // refusal without text, and a write done by a refused request. `expect_4xx`:
  // anything but a refusal is a finding too.
  async::Task<void> send(const web::RouteInfo& route, std::string method, std::string path, std::string query,
                         const BodyCase* body, bool expect_4xx) {
    const std::string& pattern = route.pattern;
    web::Request r;
    r.method = method;
    r.path = path;
    r.query = query;
    r.headers.add("host", "127.0.0.1:7600");
    r.headers.add("authorization", basic_auth());
    if (body) {
      r.headers.add("content-type", body->content_type);
      r.body = body->body;
    }
    std::string label = method + " " + path.substr(0, 120) + (query.empty() ? "" : "?" + query.substr(0, 60)) +
                        (body ? " [" + body->name + "]" : "");
    std::string before = co_await fingerprint(pool_, dir_);
    web::Response res = co_await router_.handle(std::move(r));
    const int status = res.status;
    ++statuses_[status];
    if (status >= 500) {
      if (!(status == 503 && unconfigured_routes().count(pattern))) {
        findings_.push_back({label, std::to_string(status) + " " + res.body.substr(0, 300)});
      }
      co_return;
    }
    if (status < 400) {
      if (expect_4xx) findings_.push_back({label, "accepted: " + std::to_string(status) + " " + res.body.substr(0, 200)});
      co_return;
    }
    // Webhooks refuse an unsigned delivery without saying why.
    const bool silent_ok = status == 404 || status == 405 || (status == 401 && route.self_guarded);
    if (res.body.empty() && !silent_ok) findings_.push_back({label, std::to_string(status) + " without text"});
    const std::string after = co_await fingerprint(pool_, dir_);
    if (after != before) findings_.push_back({label, std::to_string(status) + " but the store changed"});
  }

  const std::vector<Finding>& findings() const { return findings_; }
  const std::map<int, size_t>& statuses() const { return statuses_; }

 private:
  const web::Router& router_;
  storage::StorePool& pool_;
  std::string dir_;
  std::vector<Finding> findings_;
  std::map<int, size_t> statuses_;
};

// The path of a pattern with every capture replaced by `value`; a rest
// capture ("{*rest}") gets "a/b" unless `bad`.
std::string fill_captures(const std::string& pattern, const std::string& value, bool bad) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      size_t close = pattern.find('}', i);
      bool rest = pattern[i + 1] == '*';
      out += bad ? value : (rest ? "a/b" : value);
      i = close + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

bool has_body(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

TEST(BadInputWalk, EveryRouteRefusesMalformedInputWithoutFailingOrWriting) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  std::filesystem::create_directories(data);
  settings::Settings s;
  s.database.url = data + "/data.db";
  s.auth.username = kOwner;
  s.auth.password = kPassword;
  s.scheduler.enabled = true;
  s.eval.suites_dir = data + "/eval-suites";
  std::map<std::string, std::string> vars{
      {"HOME", data},
      {"KESTRUNE_SKILLS_DIR", data + "/skills"},
      {"KESTRUNE_AT_REST_KEY", walk_at_rest_key()},
      {"KESTRUNE_AUDIT_SIGNING_KEY", "walk-audit-key"},
      {"KESTRUNE_LLM__MOCK", "1"},
      {"KESTRUNE_IM_FEISHU__VERIFICATION_TOKEN", "walk-feishu-token"},
      {"KESTRUNE_IM_DINGTALK__APP_SECRET", "walk-dingtalk-secret"},
      {"KESTRUNE_IM_WECOM__TOKEN", "walk-wecom-token"},
  };
  types::EnvLookup env = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };

  // The MCP endpoint's switch is read from the process environment.
  core::testing::EnvGuard process_env;
  process_env.set("KESTRUNE_MCP__PUBLISH", "1");

  std::vector<Finding> findings;
  std::set<std::string> walked;
  std::map<int, size_t> statuses;
  async::Runtime rt({2, 2});
  rt.run([&]() -> async::Task<void> {
    core::ServeContext ctx(s, co_await asio::this_coro::executor, env);
    using Step = async::Task<void> (*)(core::ServeContext&);
    for (Step step : {core::open_store_step, core::require_mcp_oauth_keyring_step, core::open_provider_table_step,
                      core::seal_clear_provider_keys_step, core::list_providers_step, core::choose_llm_backend_step,
                      core::owner_auth_step, core::audit_step, core::coding_tools_step, core::demo_tools_step,
                      core::hotl_and_agent_step, core::session_repositories_step, core::scheduler_step,
                      core::remaining_services_step, core::assemble_state_step, core::seed_personas_step,
                      core::activate_pack_teams_step, core::replay_loops_step, core::reconcile_incidents_step,
                      core::im_history_step, core::admin_routes_step, core::im_routes_step,
                      core::assemble_routes_step}) {
      co_await step(ctx);
    }
    const web::Router& router = *ctx.router;

    // One real session: routes under /v1/sessions/{id} read their bodies
    // for a session that exists.
    web::Request create;
    create.method = "POST";
    create.path = "/v1/sessions";
    create.headers.add("host", "127.0.0.1:7600");
    create.headers.add("authorization", basic_auth());
    create.headers.add("content-type", "application/json");
    create.body = "{}";
    const std::string empty_store = co_await fingerprint(*ctx.pool, data);
    web::Response created = co_await router.handle(std::move(create));
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string with_session = co_await fingerprint(*ctx.pool, data);
    EXPECT_NE(with_session, empty_store) << "the fingerprint sees a new row";
    const std::string session_id = types::parse_json(created.body)["id"].get<std::string>();

    Walk walk(router, *ctx.pool, data);
    const auto cases = body_cases();
    for (const auto& route : router.routes()) {
      const std::string& pattern = route.pattern;
      walked.insert(pattern);
      const std::string path = fill_captures(pattern, session_id, false);
      const std::string no_query;
      for (const auto& method : route.methods) {
        const std::string key = method + " " + pattern;
        if (has_body(method)) {
          const bool reads_body = !any_body_routes().count(key);
          for (const auto& c : cases) {
            const bool refused = reads_body && (c.always_refused || !optional_member_routes().count(key));
            co_await walk.send(route, method, path, no_query, &c, refused);
          }
        }
        if (pattern.find('{') != std::string::npos) {
          static const BodyCase kEmptyObject{"{}", "{}"};
          const BodyCase* body = has_body(method) ? &kEmptyObject : nullptr;
          for (const auto& capture : kBadCaptures) {
            std::string bad_path = fill_captures(pattern, capture, true);
            co_await walk.send(route, method, std::move(bad_path), no_query, body, false);
          }
        }
        for (const auto& query : kBadQueries) {
          co_await walk.send(route, method, path, query, nullptr, false);
        }
      }
    }
    findings = walk.findings();
    statuses = walk.statuses();
    for (auto& work : ctx.on_shutdown) co_await work();
  }());

  for (const auto& f : findings) ADD_FAILURE() << f.request << ": " << f.what;
  // The walk reached every family, the webhooks and the endpoints serve adds.
  for (const char* pattern : {"/v1/sessions/{id}/messages", "/v1/memories/import", "/v1/admin/providers",
                              "/v1/im/feishu/webhook", "/v1/im/dingtalk/webhook", "/v1/im/wecom/webhook",
                              "/v1/mcp/serve", "/v1/scheduler/webhooks/{route_id}"}) {
    EXPECT_TRUE(walked.count(pattern)) << pattern;
  }
  for (const auto& [pattern, why] : unconfigured_routes()) EXPECT_TRUE(walked.count(pattern)) << pattern;
  for (const auto& [key, why] : any_body_routes()) EXPECT_TRUE(walked.count(key.substr(key.find(' ') + 1))) << key;
  // The refusals came from the routes' own readers, not from a guard in
  // front of them.
  for (int status : {400, 404, 415, 422}) EXPECT_GT(statuses[status], 20u) << status;
  std::string tally;
  for (const auto& [status, n] : statuses) tally += " " + std::to_string(status) + ":" + std::to_string(n);
  std::cout << "answers by status:" << tally << "\n";
}

// The same bodies over the wire to the running program (its own HTTP
// framing in front of the router) on a few routes of different families:
// each is refused, and the server is still up and stops cleanly.
TEST(BadInputWalk, TheRunningServerRefusesTheSameBodiesOnTheWire) {
  kestrune::testing::ServeEnv e;
  auto env = e.env();
  env["KESTRUNE_LLM__MOCK"] = "1";
  env["KESTRUNE_SCHEDULER__ENABLED"] = "true";
  kestrune::testing::ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value();
  auto created = kestrune::testing::parse_response(kestrune::testing::post_json(port, "/v1/sessions", R"({"user_id":"me"})"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string session = types::parse_json(created.body)["id"];
  const std::string before = e.sql(".dump");

  for (const std::string& target : {"/v1/sessions/" + session + "/messages", std::string("/v1/memories"),
                                   std::string("/v1/hotl/policies"), std::string("/v1/personas"),
                                   std::string("/v1/admin/providers"), std::string("/v1/admin/scheduler/jobs")}) {
    for (const auto& c : body_cases()) {
      if (!c.always_refused) continue;
      const std::string request = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: " +
                                  c.content_type + "\r\nContent-Length: " + std::to_string(c.body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + c.body;
      auto res = kestrune::testing::parse_response(kestrune::testing::raw_http("127.0.0.1", port, request));
      EXPECT_GE(res.status, 400) << target << " [" << c.name << "] " << res.body;
      EXPECT_LT(res.status, 500) << target << " [" << c.name << "] " << res.body;
      EXPECT_FALSE(res.body.empty()) << target << " [" << c.name << "]";
    }
  }
  EXPECT_EQ(kestrune::testing::parse_response(kestrune::testing::http_request(port, "GET", "/healthz")).body, "ok");
  EXPECT_EQ(e.sql(".dump"), before);
  p.interrupt();
  EXPECT_EQ(p.wait(), 0) << p.err();
}

}  // namespace bad_input_walk_test
